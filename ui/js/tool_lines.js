// What the assistant did in a turn, one line per tool call in the owner's words ("Wrote
// Documents/list.txt (1.2 KiB)", "Refused: read .ssh/id_rsa: ..."), from the steps the turn's
// result carries. The wording is pure, so that it can be checked without a page; the line's
// element opens to the call's arguments and result as the step recorded them.
import { visibleText } from './visible_text.js';

// A path as the owner knows it: under the home folder without its prefix.
function shortPath(value) {
  return String(value).replace(/^~\//, '').replace(/^\/home\/[^/]+\//, '').replace(/^\/root\//, '');
}

// A member of a preview: the preview is JSON, but cut at its bound, so a member that no longer
// parses is looked for in the text itself.
export function previewField(preview, key) {
  if (typeof preview !== 'string' || !preview) return undefined;
  try {
    const value = JSON.parse(preview);
    if (value && typeof value === 'object' && key in value) return value[key];
  } catch (error) {
    const text = new RegExp('"' + key + '"\\s*:\\s*"((?:[^"\\\\]|\\\\.)*)"').exec(preview);
    if (text) {
      try { return JSON.parse('"' + text[1] + '"'); } catch (e) { return text[1]; }
    }
    const number = new RegExp('"' + key + '"\\s*:\\s*(-?\\d+(?:\\.\\d+)?)').exec(preview);
    if (number) return Number(number[1]);
  }
  return undefined;
}

export function sizeText(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '';
  if (bytes < 1024) return bytes === 1 ? '1 byte' : bytes + ' bytes';
  const units = ['KiB', 'MiB', 'GiB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit += 1; }
  return (value >= 10 ? Math.round(value) : Math.round(value * 10) / 10) + ' ' + units[unit];
}

const path = (key) => (args) => {
  const value = args(key);
  return typeof value === 'string' && value ? shortPath(value) : '';
};
const text = (key) => (args) => {
  const value = args(key);
  return typeof value === 'string' ? value : '';
};
const fromTo = (args) => {
  const from = path('from')(args);
  const to = path('to')(args);
  return from && to ? from + ' to ' + to : from || to;
};

// For each tool: what it does (past, present and plain forms) and the target it names.
const actions = {
  'files.read': ['Read', 'Reading', 'read', path('path')],
  'files.list': ['Listed', 'Listing', 'list', path('path')],
  'files.search': ['Searched', 'Searching', 'search', path('path')],
  'files.write': ['Wrote', 'Writing', 'write', path('path')],
  'files.edit': ['Edited', 'Editing', 'edit', path('path')],
  'files.copy': ['Copied', 'Copying', 'copy', fromTo],
  'files.move': ['Moved', 'Moving', 'move', fromTo],
  'files.mkdir': ['Made the folder', 'Making the folder', 'make the folder', path('path')],
  'files.trash': ['Moved to the trash', 'Moving to the trash', 'move to the trash', path('path')],
  'files.delete': ['Deleted', 'Deleting', 'delete', path('path')],
  'files.deletePermanent': ['Deleted for good', 'Deleting for good', 'delete for good', path('path')],
  'documents.read': ['Read', 'Reading', 'read', path('path')],
  'documents.write': ['Wrote', 'Writing', 'write', path('outputPath')],
  'documents.replace': ['Wrote', 'Writing', 'write', path('outputPath')],
  'documents.append': ['Added to', 'Adding to', 'add to', path('path')],
  'shell.run': ['Ran', 'Running', 'run', text('command')],
  'web.fetch': ['Fetched', 'Fetching', 'fetch', text('url')],
  'browser.open': ['Opened', 'Opening', 'open', text('url')],
  'browser.navigate': ['Opened', 'Opening', 'open', text('url')],
  'apps.launch': ['Opened', 'Opening', 'open', text('appId')],
  'git.commit': ['Committed in', 'Committing in', 'commit in', path('repoPath')],
  'git.push': ['Pushed from', 'Pushing from', 'push from', path('repoPath')],
  'git.status': ['Checked the changes in', 'Checking the changes in', 'check the changes in', path('repoPath')],
  'git.diff': ['Compared the changes in', 'Comparing the changes in', 'compare the changes in', path('repoPath')],
  'memory.read': ['Read my notes about you', 'Reading my notes about you', 'read my notes about you', () => ''],
  'memory.append': ['Noted about you', 'Noting about you', 'note about you', () => ''],
  'jobs.create': ['Started the job', 'Starting the job', 'start the job', text('goal')],
  'mail.send': ['Sent the mail to', 'Sending the mail to', 'send the mail to', text('to')],
  'mail.draft': ['Drafted a mail', 'Drafting a mail', 'draft a mail', () => ''],
  'calendar.create': ['Added to the calendar', 'Adding to the calendar', 'add to the calendar', text('title')],
  'keyboard.type': ['Typed', 'Typing', 'type', () => 'text'],
  'screen.capture': ['Looked at the screen', 'Looking at the screen', 'look at the screen', () => ''],
  'time.now': ['Checked the time', 'Checking the time', 'check the time', () => ''],
  'image.create': ['Made an image', 'Making an image', 'make an image', () => ''],
};
const otherAction = ['Did a step', 'Doing a step', 'do a step', () => ''];

function wordsFor(step) {
  const [done, doing, plain, targetOf] = actions[step.tool] || otherAction;
  const target = targetOf((key) => previewField(step.argsPreview, key));
  return { done, doing, plain, target };
}

function joined(verb, target) { return target ? verb + ' ' + target : verb; }

// With full control off, every action on this computer is refused with one of these two texts,
// meant for the assistant; the step carries them as they are. The owner is told how to turn it on.
const fullControlOffTexts = new Set([
  'Full computer control is disabled. Re-enable the installed operator mandate to run effects.',
  'The standing operator grant does not include routine local work.',
]);
const fullControlWay = 'Settings (the gear button) \u25b8 Full control';

export function refusedForFullControl(step) {
  return !!step && step.status === 'needs_setup' && fullControlOffTexts.has(step.error);
}

// The note under an answer whose turn had calls refused so: what did not happen and how to allow it.
export function fullControlNote(steps) {
  if (!Array.isArray(steps) || !steps.some(refusedForFullControl)) return '';
  return 'Full control is off, so Quillmere did not act on this computer. To let it, turn on '
    + '\u201cAllow full control of this computer\u201d in ' + fullControlWay + ', then ask again.';
}

// The line for one step: {text, kind}, kind one of "done", "running", "waiting", "refused",
// "denied" and "failed".
export function toolLine(step) {
  const words = wordsFor(step);
  const reason = typeof step.error === 'string' && step.error ? ': ' + step.error : '';
  switch (step.status) {
    case 'completed': {
      let size = '';
      if (step.tool === 'files.write' || step.tool === 'documents.write') {
        size = sizeText(previewField(step.outputPreview, 'bytes'));
      }
      return { text: joined(words.done, words.target) + (size ? ' (' + size + ')' : ''), kind: 'done' };
    }
    case 'running':
      return { text: joined(words.doing, words.target) + '\u2026', kind: 'running' };
    case 'awaiting_approval':
      return { text: 'Waiting for your approval to ' + joined(words.plain, words.target), kind: 'waiting' };
    case 'denied':
      // A refusal by a rule carries its reason; the owner's own Deny has none.
      if (!reason) return { text: 'Not done, as you decided: ' + joined(words.plain, words.target), kind: 'denied' };
      return { text: 'Refused: ' + joined(words.plain, words.target) + reason, kind: 'refused' };
    case 'needs_setup':
      if (refusedForFullControl(step)) {
        return { text: 'Not done: ' + joined(words.plain, words.target) + '. Full control is off: turn it on in '
          + 'Settings \u25b8 Full control', kind: 'refused' };
      }
    // falls through
    case 'rejected':
    case 'blocked':
      return { text: 'Refused: ' + joined(words.plain, words.target) + reason, kind: 'refused' };
    default:
      return { text: 'Could not ' + joined(words.plain, words.target) + reason, kind: 'failed' };
  }
}

function detail(label, value) {
  const block = document.createElement('div');
  block.className = 'tool-detail';
  const name = document.createElement('span');
  name.className = 'tool-detail-label';
  name.textContent = label;
  const body = document.createElement('pre');
  body.textContent = visibleText(value);
  block.append(name, body);
  return block;
}

// The line as an element: its words, opening to the call's arguments and result.
export function toolLineElement(step) {
  const line = toolLine(step);
  const item = document.createElement('details');
  item.className = 'tool-line ' + line.kind + (refusedForFullControl(step) ? ' full-control-off' : '');
  const summary = document.createElement('summary');
  summary.textContent = visibleText(line.text);
  item.appendChild(summary);
  if (typeof step.argsPreview === 'string') item.appendChild(detail('What it was given', step.argsPreview));
  if (typeof step.outputPreview === 'string') item.appendChild(detail('What came back', step.outputPreview));
  if (typeof step.error === 'string' && step.error) item.appendChild(detail('Why', step.error));
  return item;
}
