// The assistant window: conversation, composer, emergency stop, turn progress.
// Text from the model or from outside is shown as text, never as markup, and with its
// bidirectional controls made visible.
import { invoke, errorText } from './invoke.js';
import { listen, emit } from './listen.js';
import { visibleText } from './visible_text.js';
import { addMessage, note, addTurnEnding, externalFrom, markTurn, followEnd } from './conversation.js';
import { progressWords } from './progress_words.js';
import { chatForExchange, chatsChanged, paneToken, paneShows, restored, startedFromSavedChat, shownChat } from './chats.js';
import {
  setUpAttachments, saving, hasAttachments, takeAttachments, promptWithAttachments, splitAttachments,
  showAttachedNames,
} from './attachments.js';

const input = document.getElementById('composer-input');
const send = document.getElementById('send');
const status = document.getElementById('status');
const banner = document.getElementById('halted-banner');
const reasonText = document.getElementById('halted-reason');
const progressText = document.getElementById('turn-progress-text');
const progressSteps = document.getElementById('turn-progress-steps');
const stopTurn = document.getElementById('stop-turn');
const sessionId = 'desktop-' + Date.now().toString(36);
function showHalt(state) {
  const halted = state === true || (state && state.halted === true);
  banner.classList.toggle('shown', halted);
  reasonText.textContent = state && typeof state.reason === 'string' ? visibleText(state.reason) : '';
  document.getElementById('release-halt').disabled = !!(state && state.releaseBlocked);
  status.textContent = halted ? 'Halted' : '';
}

// Turns of this window that have not answered yet, by turn id.
const running = new Set();
let progressTimer = 0;
let turnCounter = 0;

function newTurnId() {
  turnCounter += 1;
  return 'ui-' + Date.now().toString(36) + '-' + turnCounter;
}

// The turn the message being written will start: its files are stored in that turn's folder.
let draftTurnId = null;
function draftTurn() {
  if (!draftTurnId) draftTurnId = newTurnId();
  return draftTurnId;
}

// One line of what the turn is doing now; the answer itself lists every step it took.
function showProgress(progress) {
  if (!progress) return;
  progressText.textContent = visibleText(progressWords(progress));
  progressSteps.replaceChildren();
}

async function pollProgress() {
  progressTimer = 0;
  const ids = [...running];
  if (ids.length === 0) return;
  try {
    showProgress(await invoke('agent_turn_progress', { args: { turn_id: ids[ids.length - 1] } }));
  } catch (error) {
    // The next poll tries again; the turn's own answer ends the wait.
  }
  if (running.size > 0) progressTimer = setTimeout(pollProgress, 500);
}

function turnStarted(turnId) {
  running.add(turnId);
  stopTurn.hidden = false;
  progressText.textContent = progressWords(null);
  if (!progressTimer) progressTimer = setTimeout(pollProgress, 200);
}

function turnEnded(turnId) {
  running.delete(turnId);
  if (running.size > 0) return;
  stopTurn.hidden = true;
  progressText.textContent = 'No turn is running.';
  progressSteps.replaceChildren();
  followEnd();
}

async function cancelRunningTurns() {
  await Promise.all([...running].map((turnId) =>
    invoke('agent_cancel_active', { args: { turn_id: turnId } }).catch(() => undefined)));
}

// Turns this page started: their answers come with the command's reply.
const ownTurns = new Set();

const ownerFailure = 'The assistant could not answer: ';
const externalFailure = 'Not handed to the assistant: ';

// A turn's ending as the conversation shows it and the chat keeps it.
function endingOf(result) {
  return {
    text: result && typeof result.text === 'string' ? result.text : '',
    terminalState: result && typeof result.terminal_state === 'string' ? result.terminal_state : undefined,
    steps: result && Array.isArray(result.steps) ? result.steps : [],
  };
}

// Runs one turn command in the chat the pane shows (created for it when the pane is a new chat)
// and shows its answer, or the turn's own error text, while the pane still shows that chat. The
// back end keeps the request and its ending in the chat file, whatever becomes of this page.
async function runTurn(command, args, failurePrefix, turnId = newTurnId()) {
  ownTurns.add(turnId);
  turnStarted(turnId);
  const pane = paneToken();
  let chatId = null;
  try {
    chatId = await chatForExchange();
    const result = await invoke(command, { ...args, sessionId, opts: {}, turnId, ...(chatId ? { chatId } : {}) });
    if (paneShows(pane)) addTurnEnding(endingOf(result));
    return result;
  } catch (error) {
    if (paneShows(pane)) note(failurePrefix + errorText(error));
    return null;
  } finally {
    turnEnded(turnId);
    if (chatId) chatsChanged();
  }
}

// A request the owner spoke, as the voice session heard it: the voice road of a turn, shown as a
// typed one is (voice.js). The back end keeps it in the chat as it keeps a typed turn.
export function runVoiceTurn(prompt) {
  return runTurn('agent_send_voice_turn', { prompt }, ownerFailure);
}

function showOwnerMessage(message, names, turnId) {
  const item = addMessage('user', 'You', message);
  showAttachedNames(item, names);
  if (turnId) markTurn(turnId, item);
  return item;
}

function sendTurn(message) {
  const attachments = takeAttachments();
  const turnId = draftTurnId || newTurnId();
  draftTurnId = null;
  showOwnerMessage(message, attachments.map((a) => a.id), turnId);
  // The owner's words are captured apart from the prompt, which also names the attached files:
  // the engine compares the two.
  const prompt = promptWithAttachments(message, attachments);
  return runTurn('agent_send_turn', { prompt, ownerMessage: message }, ownerFailure, turnId);
}

// The message as the engine reads it: its white space at either end trimmed, U+0085 included.
function trimmedMessage(text) { return text.replace(/^[\s\u0085]+|[\s\u0085]+$/g, ''); }

stopTurn.addEventListener('click', () => { cancelRunningTurns(); });

document.getElementById('composer').addEventListener('submit', (e) => {
  e.preventDefault();
  // A file still being stored holds the message back; Send is disabled meanwhile.
  if (saving()) return;
  const message = trimmedMessage(input.value);
  if (!message && !hasAttachments()) return;
  input.value = '';
  sendTurn(message);
});
setUpAttachments(draftTurn, () => { send.disabled = saving(); });
input.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.shiftKey) {
    e.preventDefault();
    document.getElementById('composer').requestSubmit();
  }
});

document.getElementById('stop-all').addEventListener('click', async () => {
  cancelRunningTurns();
  try {
    showHalt(await invoke('input_halt_engage'));
  } catch (error) {
    note('STOP ALL failed: ' + errorText(error));
  }
});
document.getElementById('release-halt').addEventListener('click', async () => {
  try {
    showHalt(await invoke('input_halt_release'));
  } catch (error) {
    note('Release failed: ' + errorText(error));
  }
});

listen('zorvik:input-halted', (halted) => {
  if (halted === true) invoke('input_halt_status').then(showHalt, () => showHalt(true));
  else showHalt(false);
});

listen('zorvik:deep-link-send', (payload) => {
  if (!payload || typeof payload.text !== 'string') return;
  // A text from outside never carries the owner's authority: it goes out as an external turn
  // that names where it came from.
  const source = payload.source === 'local-ipc' ? 'local_ipc' : 'deep_link';
  const turnId = newTurnId();
  markTurn(turnId, addMessage('external', externalFrom(source), payload.text));
  runTurn('agent_send_external_turn', { prompt: payload.text, source }, externalFailure, turnId);
});

// The back end's record of this window's turns. A page that replaced one whose web process
// ended shows the conversation again: a turn asked in a saved chat is in that chat's file, its
// request from the start and its ending once it has one, so the chat shown holds it; what this
// page adds is the ending of a turn still running when it loaded, once it comes. A turn kept in
// no chat is shown from the record itself. Turns this page started are shown from their replies.
const recorded = new Map();  // turn id -> whether its ending is shown

function showRecordedTurn(turn) {
  if (!turn || typeof turn.turnId !== 'string' || typeof turn.prompt !== 'string') return;
  if (ownTurns.has(turn.turnId)) return;
  const inChat = typeof turn.chatId === 'string' && turn.chatId !== '';
  if (!recorded.has(turn.turnId)) {
    if (inChat && (turn.state !== 'running' || turn.chatId !== shownChat())) {
      // Shown with its chat already, or in a chat the pane does not show.
      recorded.set(turn.turnId, true);
      return;
    }
    if (!inChat && turn.kind !== 'external' && turn.state !== 'running' && startedFromSavedChat()) {
      recorded.set(turn.turnId, true);
      return;
    }
    if (!inChat) {
      if (turn.kind === 'external') markTurn(turn.turnId, addMessage('external', externalFrom(turn.source), turn.prompt));
      else {
        const sent = splitAttachments(turn.prompt);
        showOwnerMessage(sent.message, sent.names, turn.turnId);
      }
    }
    recorded.set(turn.turnId, false);
    if (turn.state === 'running') turnStarted(turn.turnId);
  }
  if (recorded.get(turn.turnId) || turn.state === 'running') return;
  recorded.set(turn.turnId, true);
  turnEnded(turn.turnId);
  if (inChat && turn.chatId !== shownChat()) return;
  if (turn.state === 'answered') addTurnEnding({ text: typeof turn.text === 'string' ? turn.text : '', steps: turn.steps });
  else note((turn.kind === 'external' ? externalFailure : ownerFailure) + errorText(turn.error));
}

listen('zorvik:overlay-conversation', (payload) => {
  if (payload && Array.isArray(payload.turns)) payload.turns.forEach(showRecordedTurn);
});
// Asked once the saved chat is shown, so that what the back end remembers follows it.
restored.finally(() => emit('zorvik:overlay-conversation-request', null).catch(() => undefined));

listen('zorvik:deep-link-unknown', (payload) => {
  if (payload && typeof payload.route === 'string') note('Unknown link route: ' + payload.route);
});
listen('zorvik:hotkey-summon', () => input.focus());

// A release is offered only once its signed manifest verified; the back end checks again before
// it installs anything.
const updateBanner = document.getElementById('update-banner');
const updateText = document.getElementById('update-text');
const updateError = document.getElementById('update-error');
const updateInstall = document.getElementById('update-install');
function showUpdate(version) {
  if (typeof version !== 'string' || !version) return;
  updateText.textContent = 'Version ' + visibleText(version) + ' is available';
  updateError.textContent = '';
  updateInstall.disabled = false;
  updateBanner.classList.add('shown');
}
updateInstall.addEventListener('click', async () => {
  updateInstall.disabled = true;
  updateError.textContent = 'Installing\u2026';
  try {
    await invoke('updater_install');
  } catch (error) {
    updateError.textContent = errorText(error);
    updateInstall.disabled = false;
  }
});
listen('update.check.found', (payload) => showUpdate(payload && payload.available));
invoke('updater_check').then((result) => {
  if (result && result.updateAvailable) showUpdate(result.availableVersion);
}, () => undefined);

invoke('input_halt_status').then(showHalt, (error) => {
  status.textContent = 'Emergency stop status unavailable';
  status.title = errorText(error);
});
input.focus();
