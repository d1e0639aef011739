// Settings, Troubleshooting: the repairs the owner may run when the self-check or a message sends
// them here, each saying what it does before it is pressed: the install's repair (this device's
// identity, made again when it is missing), the check of the saved chats against the newest daily
// copy, and the daily copies themselves, each of which can bring back the chats it holds.
import { invoke } from '../invoke.js';
import { onSettingsSection } from '../settings.js';
import { text, button, errorLine, statusLine, setText, attempt, askOnce, when } from './controls.js';

const panel = document.getElementById('settings-troubleshooting');

function group(title, explanation) {
  const element = document.createElement('section');
  element.className = 'settings-group';
  element.append(text('h3', '', title), text('p', 'muted', explanation));
  panel.appendChild(element);
  return element;
}

panel.appendChild(text('h2', '', 'Troubleshooting'));

// --- Repair install ---------------------------------------------------------------------------
const install = group('Repair install', 'The assistant takes requests only with this device\'s identity. Repair makes '
  + 'the identity when it is missing; an identity that is there is never replaced, and your chats, settings and keys '
  + 'are not touched.');
const installState = statusLine();
const repair = button('Repair install', 'primary');
const installError = errorLine();
const installActions = document.createElement('div');
installActions.className = 'actions';
installActions.appendChild(repair);
install.append(installState, installActions, installError);

const stageWords = {
  ready: 'Ready: this device\'s identity is in place.',
  error: 'Not ready: this device\'s identity could not be read or made.',
  idle: 'Not checked yet since the program started.',
};

async function loadInstall() {
  const state = await attempt([], installError, 'The install could not be checked: ', () => invoke('bootstrap_status'));
  if (state === undefined) return;
  let line = stageWords[state.stage] || 'State: ' + state.stage;
  if (state.stage !== 'idle' && Number.isFinite(state.updatedAtMs)) line += ' (' + when(state.updatedAtMs) + ')';
  setText(installState, line);
}

repair.addEventListener('click', async () => {
  setText(installState, 'Repairing…');
  const done = await attempt([repair], installError, 'The repair did not succeed: ', () => invoke('bootstrap_repair'));
  if (done === undefined) {
    await loadInstall();
    return;
  }
  setText(installState, 'Repaired: this device\'s identity is in place.');
});

// --- Chats ------------------------------------------------------------------------------------
const chats = group('Check the chats', 'Counts the chats saved on this computer and compares them with the newest '
  + 'daily copy, to find chats that went missing. It changes nothing.');
const integrity = button('Check the chats');
const integrityActions = document.createElement('div');
integrityActions.className = 'actions';
integrityActions.appendChild(integrity);
const integrityState = statusLine();
const integrityError = errorLine();
chats.append(integrityActions, integrityState, integrityError);

function plural(count, one, many) { return count === 1 ? '1 ' + one : count + ' ' + many; }

integrity.addEventListener('click', async () => {
  integrityState.textContent = '';
  const report = await attempt([integrity], integrityError, 'The chats could not be checked: ',
    () => invoke('chats_integrity_check'));
  if (report === undefined) return;
  let line = plural(report.liveChatCount, 'chat', 'chats') + ' with '
    + plural(report.liveMessageCount, 'message', 'messages') + ' are saved.';
  const copy = report.latestSnapshot;
  if (!copy) {
    line += ' There is no daily copy yet to compare them with.';
  } else if (report.potentialDataLoss === true) {
    line += ' ' + plural(report.missingChatCount, 'chat is', 'chats are') + ' missing since the daily copy of '
      + copy.date + ': restore that copy below to bring them back.';
  } else {
    line += ' None is missing since the daily copy of ' + copy.date + '.';
  }
  setText(integrityState, line);
});

// --- Daily copies -----------------------------------------------------------------------------
const copies = group('Daily copies of the chats', 'Once a day the chats and projects are copied aside. Restoring a copy '
  + 'brings back the chats and projects it holds that are missing now; a chat that is still here is left as it is, '
  + 'with its newer messages.');
const copyList = document.createElement('ul');
copyList.className = 'snapshots';
const copyStatus = statusLine();
const copyError = errorLine();
copies.append(copyList, copyStatus, copyError);

function kilobytes(bytes) { return Math.max(1, Math.round(Number(bytes) / 1024)) + ' KB'; }

async function restoreCopy(copy, control) {
  copyStatus.textContent = '';
  const result = await attempt([control.trigger], copyError, 'Nothing was restored: ',
    () => invoke('chats_history_restore', { args: { date: copy.date } }));
  if (result === undefined) return;
  setText(copyStatus, 'From the copy of ' + copy.date + ': ' + plural(result.chatsRestored, 'chat', 'chats') + ' and '
    + plural(result.projectsRestored, 'project', 'projects') + ' brought back; '
    + plural(result.chatsSkipped, 'chat was', 'chats were') + ' still here.');
}

function renderCopy(copy) {
  const item = document.createElement('li');
  item.dataset.date = copy.date;
  item.appendChild(text('p', 'name', copy.date));
  item.appendChild(text('p', 'muted', plural(copy.chatCount, 'chat', 'chats') + ', '
    + plural(copy.messageCount, 'message', 'messages') + ', ' + plural(copy.projectCount, 'project', 'projects')
    + ', ' + kilobytes(copy.fileSizeBytes) + '; saved ' + when(copy.savedAt)));
  const control = askOnce('Restore', 'Bring back the chats and projects of ' + copy.date + ' that are missing now?',
    'Restore this copy', () => restoreCopy(copy, control));
  control.trigger.setAttribute('aria-label', 'Restore the copy of ' + copy.date);
  item.appendChild(control.element);
  return item;
}

async function loadCopies() {
  const listed = await attempt([], copyError, 'The daily copies could not be read: ',
    () => invoke('chats_history_snapshots'));
  if (!Array.isArray(listed)) return;
  copyList.replaceChildren(...listed.map(renderCopy));
  if (!listed.length) setText(copyStatus, 'No daily copy has been made yet.');
}

onSettingsSection('settings-troubleshooting', (shown) => {
  if (!shown) return;
  loadInstall();
  loadCopies();
});
