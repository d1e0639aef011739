// Settings, Messaging, Slack: a Slack app of the owner's own, installed in their workspace. Its bot
// token is typed into a password field, taken out of it as it is sent and kept only in the system
// keyring; the page keeps the pairing code it asked for and reads the rest back from the
// channel's status. A pairing code stays on screen until the owner has sent it to the app.
import { invoke } from '../invoke.js';
import {
  text, field, errorLine, statusLine, setText, attempt, askOnce, button, switchControl,
} from './controls.js';
import { messagingPart, serviceTrouble } from './messaging.js';

const part = messagingPart('slack', 'Slack');
const facts = document.createElement('ul');
facts.className = 'facts';
facts.setAttribute('aria-live', 'polite');

const tokenForm = document.createElement('form');
tokenForm.noValidate = true;
const token = field('Bot User OAuth Token (starts with xoxb-)', 'password');
token.input.autocomplete = 'off';
token.input.spellcheck = false;
const connect = text('button', 'primary', 'Connect');
connect.type = 'submit';
const tokenActions = document.createElement('div');
tokenActions.className = 'actions';
tokenActions.appendChild(connect);
tokenForm.append(text('p', 'muted', 'Install your Slack app in the workspace, then copy the token from its '
  + 'OAuth & Permissions page. It goes to the system keyring and is not shown here again.'),
token.label, token.input, tokenActions);

const pairing = document.createElement('div');
pairing.className = 'pairing';
const code = text('p', 'pairing-code', '');
code.setAttribute('aria-live', 'polite');
const pair = button('Get a pairing code');
const enabled = switchControl('Answer messages from Slack');
const disconnect = askOnce('Disconnect', 'Disconnect Slack? Its token is removed from the keyring and you are '
  + 'unpaired.', 'Disconnect', () => forget());
const actions = document.createElement('div');
actions.className = 'actions';
actions.append(pair, disconnect.element);
pairing.append(code, actions, enabled.row);

const status = statusLine();
const error = errorLine();
part.element.append(facts, tokenForm, pairing, status, error);

let shownCode = '';
let poll = null;

function stopPolling() {
  clearInterval(poll);
  poll = null;
}

function show(state) {
  const connected = typeof state.teamId === 'string' && !!state.teamId;
  const workspace = typeof state.teamName === 'string' && state.teamName ? state.teamName : state.teamId;
  tokenForm.hidden = connected;
  pairing.hidden = !connected;
  disconnect.element.hidden = !connected;
  const lines = [];
  if (!connected) {
    lines.push('No workspace is connected.');
    shownCode = '';
  } else {
    lines.push('Workspace: ' + workspace);
    if (state.paired) {
      lines.push('Paired with your Slack account' + (state.ownerUserId ? ' (' + state.ownerUserId + ')' : '') + '.');
    } else if (state.awaitingPairingCode) {
      lines.push('Waiting for the pairing code in a direct message to the app.');
    } else {
      lines.push('Not paired yet: get a pairing code and send it to the app.');
    }
    lines.push(state.enabled ? 'On: Quillmere answers your direct messages to the app.'
      : 'Off: Quillmere does not read the app\'s messages.');
  }
  facts.replaceChildren(...lines.map((l) => text('li', '', l)));
  enabled.input.checked = state.enabled === true;
  if (state.paired || !state.awaitingPairingCode) shownCode = '';
  if (shownCode) {
    setText(code, 'Send this code to the app in a direct message in Slack: ' + shownCode
      + '. It works for 10 minutes.');
  } else if (state.awaitingPairingCode && !state.paired) {
    setText(code, 'A pairing code is waiting to be sent. If you do not have it any more, get a new one.');
  } else {
    code.textContent = '';
  }
  pair.textContent = state.paired ? 'Pair again' : 'Get a pairing code';
  if (!(state.awaitingPairingCode && !state.paired)) stopPolling();
}

async function load() {
  try {
    show(await invoke('slack_status'));
  } catch (e) {
    setText(error, 'The Slack status could not be read: ' + serviceTrouble('Slack', e));
  }
}

// Until the code has been sent, the status is read again every two seconds.
function pollForPairing() {
  if (poll === null) poll = setInterval(load, 2000);
}

tokenForm.addEventListener('submit', async (e) => {
  e.preventDefault();
  status.textContent = '';
  error.textContent = '';
  if (!token.input.value.trim()) {
    setText(error, 'Paste the token first.');
    return;
  }
  // Sent once: the field is emptied before the call, whatever its outcome.
  const args = { args: { bot_token: token.input.value } };
  token.input.value = '';
  connect.disabled = true;
  try {
    show(await invoke('slack_connect', args));
    setText(status, 'Connected. Now get a pairing code and send it to the app.');
  } catch (e2) {
    setText(error, 'Slack was not connected: ' + serviceTrouble('Slack', e2));
  } finally {
    args.args.bot_token = '';
    connect.disabled = false;
  }
});

pair.addEventListener('click', async () => {
  status.textContent = '';
  error.textContent = '';
  pair.disabled = true;
  try {
    shownCode = await invoke('slack_generate_pairing_code');
  } catch (e) {
    setText(error, 'No pairing code was made: ' + serviceTrouble('Slack', e));
  } finally {
    pair.disabled = false;
  }
  await load();
  if (shownCode) pollForPairing();
});

enabled.input.addEventListener('change', async () => {
  const wanted = enabled.input.checked;
  enabled.input.checked = !wanted;
  const set = await attempt([enabled.input], error, 'The change was not saved: ',
    () => invoke('slack_set_enabled', { args: { enabled: wanted } }));
  if (set !== undefined) setText(status, wanted ? 'Switched on.' : 'Switched off.');
  await load();
});

async function forget() {
  status.textContent = '';
  const done = await attempt([pair], error, 'Slack was not disconnected: ', () => invoke('slack_disconnect'));
  if (done !== undefined) setText(status, 'Disconnected.');
  shownCode = '';
  await load();
}

part.onShown((shown) => {
  if (!shown) {
    stopPolling();
    return;
  }
  error.textContent = '';
  load().then(() => { if (shownCode) pollForPairing(); });
});
