// The assistant window: conversation, composer, emergency stop, turn progress.
// Text from the model or from outside is shown as text, never as markup.
import { invoke, errorText } from './invoke.js';
import { listen } from './listen.js';

const conversation = document.getElementById('conversation');
const input = document.getElementById('composer-input');
const status = document.getElementById('status');
const banner = document.getElementById('halted-banner');
const reasonText = document.getElementById('halted-reason');
const progressText = document.getElementById('turn-progress-text');
const ptt = document.getElementById('ptt');
const sessionId = 'desktop-' + Date.now().toString(36);
// The conversation keeps the latest messages only: the oldest go once there are more, so a long
// session or a flood of sends cannot grow the page without end.
const maxMessages = 300;

function addMessage(kind, from, text) {
  const item = document.createElement('div');
  item.className = 'message ' + kind;
  if (from) {
    const label = document.createElement('span');
    label.className = 'from';
    label.textContent = from;
    item.appendChild(label);
  }
  item.appendChild(document.createTextNode(String(text)));
  conversation.appendChild(item);
  while (conversation.childElementCount > maxMessages) conversation.firstElementChild.remove();
  conversation.scrollTop = conversation.scrollHeight;
  return item;
}

function note(text) { addMessage('note', '', text); }

function showHalt(state) {
  const halted = state === true || (state && state.halted === true);
  banner.classList.toggle('shown', halted);
  reasonText.textContent = state && typeof state.reason === 'string' ? state.reason : '';
  document.getElementById('release-halt').disabled = !!(state && state.releaseBlocked);
  status.textContent = halted ? 'Halted' : '';
}

function replyText(result) {
  if (typeof result === 'string') return result;
  if (result && typeof result.reply === 'string') return result.reply;
  if (result && typeof result.text === 'string') return result.text;
  return JSON.stringify(result);
}

async function sendTurn(prompt) {
  addMessage('user', 'You', prompt);
  progressText.textContent = 'Working…';
  try {
    const result = await invoke('agent_send_turn', { prompt, ownerMessage: prompt, sessionId, opts: {} });
    addMessage('assistant', 'Quillmere', replyText(result));
  } catch (error) {
    note('The message was not sent: ' + errorText(error));
  } finally {
    progressText.textContent = 'No turn is running.';
  }
}

document.getElementById('composer').addEventListener('submit', (e) => {
  e.preventDefault();
  const prompt = input.value.trim();
  if (!prompt) return;
  input.value = '';
  sendTurn(prompt);
});
input.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.shiftKey) {
    e.preventDefault();
    document.getElementById('composer').requestSubmit();
  }
});

document.getElementById('stop-all').addEventListener('click', async () => {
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

listen('zorvik:deep-link-send', async (payload) => {
  if (!payload || typeof payload.text !== 'string') return;
  const from = payload.source === 'local-ipc' ? 'From the command line' : 'From a link';
  addMessage('external', from, payload.text);
  try {
    const result = await invoke('agent_send_external_turn', {
      text: payload.text, source: payload.source || 'deep-link', ownerAuthenticated: payload.ownerAuthenticated === true,
    });
    addMessage('assistant', 'Quillmere', replyText(result));
  } catch (error) {
    note('Not handed to the assistant: ' + errorText(error));
  }
});

listen('zorvik:deep-link-unknown', (payload) => {
  if (payload && typeof payload.route === 'string') note('Unknown link route: ' + payload.route);
});
listen('zorvik:hotkey-summon', () => input.focus());
listen('zorvik:voice-pth', (payload) => {
  ptt.classList.toggle('shown', !!payload && payload.phase === 'pressed');
});
listen('zorvik:turn-progress', (payload) => {
  if (payload && typeof payload.text === 'string') progressText.textContent = payload.text;
});

invoke('input_halt_status').then(showHalt, (error) => {
  status.textContent = 'Emergency stop status unavailable';
  status.title = errorText(error);
});
input.focus();
