// Files that go with the owner's next message. A file chosen with "Attach file" or dropped on the
// composer or the conversation is stored at once by the back end under the attachments folder,
// in the folder of the turn that will carry it, and shows as a chip that can be removed until
// the message is sent. The message then names the stored paths to the assistant in the
// attachments block that opens the turn's text; the assistant reads a text file back with
// attachments.read.
import { invoke, errorText } from './invoke.js';
import { visibleText } from './visible_text.js';

// The store refuses anything larger, so a larger file is refused here before it is read.
const maxFileBytes = 26214400;
// The engine takes at most this many files with one message.
const maxFiles = 8;
const openMarker = '[Quillmere attachments]';
const closeMarker = '[/Quillmere attachments]';

const chips = document.getElementById('composer-files');
const errorLine = document.getElementById('composer-error');
const picker = document.getElementById('composer-file');
const composer = document.getElementById('composer');

// The files of the message being written, in the order they were added:
// {file, chip, saved: {path, displayPath, size, kind} once stored}.
let entries = [];
let turnIdFor = () => null;
const changeHandlers = [];

function changed() {
  chips.hidden = entries.length === 0;
  for (const handler of changeHandlers) handler();
}

function showError(text) {
  errorLine.textContent = errorLine.textContent ? errorLine.textContent + '\n' + text : text;
}

// The same words the store answers with, for a file refused before it is read.
function tooLargeText(size) {
  return 'attachment is ' + size + ' bytes (max ' + maxFileBytes + ' bytes / '
    + Math.floor(maxFileBytes / 1048576) + ' MiB). Trim it down or share the file via path instead.';
}

function nameOf(path) { return path.slice(path.lastIndexOf('/') + 1); }

function readAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      const comma = url.indexOf(',');
      resolve(comma >= 0 ? url.slice(comma + 1) : '');
    };
    reader.onerror = () => reject(reader.error ? reader.error.message : 'the file could not be read');
    reader.readAsDataURL(file);
  });
}

function removeEntry(entry, focusNext) {
  const at = entries.indexOf(entry);
  if (at < 0) return;
  entries.splice(at, 1);
  entry.chip.remove();
  changed();
  if (!focusNext) return;
  // The keyboard stays in the chips, or goes back to the message once none is left.
  const next = entries[Math.min(at, entries.length - 1)];
  (next ? next.chip.querySelector('button') : document.getElementById('composer-input')).focus();
}

function chipFor(entry) {
  const chip = document.createElement('li');
  chip.className = 'attachment-chip saving';
  const name = document.createElement('span');
  name.className = 'name';
  name.textContent = visibleText(entry.file.name);
  const state = document.createElement('span');
  state.className = 'state';
  state.textContent = 'saving…';
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'remove';
  remove.textContent = '×';
  remove.setAttribute('aria-label', visibleText('Remove ' + entry.file.name));
  remove.addEventListener('click', () => removeEntry(entry, true));
  chip.append(name, state, remove);
  return chip;
}

async function save(entry) {
  try {
    const dataB64 = await readAsBase64(entry.file);
    const saved = await invoke('attach_save_file', { args: {
      turnId: turnIdFor(), filename: entry.file.name, mime: entry.file.type || null, dataB64 } });
    if (!saved || typeof saved.path !== 'string') throw 'the store answered no path';
    entry.saved = saved;
    entry.chip.classList.replace('saving', 'saved');
    entry.chip.querySelector('.state').textContent = '';
    entry.chip.title = visibleText(typeof saved.displayPath === 'string' ? saved.displayPath : saved.path);
  } catch (error) {
    showError(visibleText(entry.file.name + ': ' + errorText(error)));
    removeEntry(entry, false);
  }
  changed();
}

// Takes the files the owner chose or dropped: each is refused with its reason beside the
// composer, or shown as a chip and stored.
export function addFiles(files) {
  errorLine.textContent = '';
  for (const file of Array.from(files || [])) {
    if (entries.length >= maxFiles) {
      showError(visibleText(file.name + ': at most ' + maxFiles + ' files can go with one message.'));
      continue;
    }
    if (file.size > maxFileBytes) {
      showError(visibleText(file.name + ': ' + tooLargeText(file.size)));
      continue;
    }
    const entry = { file, chip: null, saved: null };
    entry.chip = chipFor(entry);
    entries.push(entry);
    chips.appendChild(entry.chip);
    save(entry);
  }
  changed();
}

// Whether a file is still being stored: the message waits for it.
export function saving() { return entries.some((e) => !e.saved); }
export function hasAttachments() { return entries.some((e) => e.saved); }

// Takes the stored files for the message being sent and empties the composer's list.
export function takeAttachments() {
  const taken = entries.filter((e) => e.saved).map((e) => ({ id: nameOf(e.saved.path), path: e.saved.path }));
  entries = [];
  chips.replaceChildren();
  errorLine.textContent = '';
  changed();
  return taken;
}

// The turn's text: the attachments block naming each stored file by its name and path, then the
// owner's message.
export function promptWithAttachments(message, attachments) {
  if (attachments.length === 0) return message;
  const lines = attachments.map((a) => '- id: ' + a.id + '\n  path: ' + a.path);
  return openMarker + '\n' + lines.join('\n') + '\n' + closeMarker + '\n\n' + message;
}

// The owner's message and the names of its files from a turn's text built above.
export function splitAttachments(prompt) {
  if (!prompt.startsWith(openMarker + '\n')) return { message: prompt, names: [] };
  const close = prompt.indexOf(closeMarker);
  if (close < 0) return { message: prompt, names: [] };
  const names = prompt.slice(openMarker.length, close).split('\n')
    .map((line) => line.trim()).filter((line) => line.startsWith('- id:'))
    .map((line) => line.slice(5).trim());
  return { message: prompt.slice(close + closeMarker.length).replace(/^\n\n?/, ''), names };
}

// The files of a sent message as chips under its text.
export function showAttachedNames(messageElement, names) {
  if (names.length === 0) return;
  const list = document.createElement('ul');
  list.className = 'attachment-chips sent';
  list.setAttribute('aria-label', 'Attached files');
  for (const name of names) {
    const chip = document.createElement('li');
    chip.className = 'attachment-chip';
    chip.textContent = visibleText(name);
    list.appendChild(chip);
  }
  messageElement.appendChild(list);
}

// `turnId()` names the turn the files are stored for; `onChange` hears every change of the list.
export function setUpAttachments(turnId, onChange) {
  turnIdFor = turnId;
  if (onChange) changeHandlers.push(onChange);
  document.getElementById('attach-file').addEventListener('click', () => picker.click());
  picker.addEventListener('change', () => {
    addFiles(picker.files);
    picker.value = '';
  });
  const carriesFiles = (e) => !!e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
  // A file dropped anywhere else must not replace the page with the file; dragged text keeps
  // its usual way into the message.
  for (const type of ['dragover', 'drop']) {
    document.addEventListener(type, (e) => { if (carriesFiles(e)) e.preventDefault(); });
  }
  for (const target of [composer, document.getElementById('conversation')]) {
    target.addEventListener('dragover', (e) => {
      if (!carriesFiles(e)) return;
      e.dataTransfer.dropEffect = 'copy';
      composer.classList.add('drop-target');
    });
    target.addEventListener('dragleave', () => composer.classList.remove('drop-target'));
    target.addEventListener('drop', (e) => {
      composer.classList.remove('drop-target');
      if (carriesFiles(e)) addFiles(e.dataTransfer.files);
    });
  }
  changed();
}
