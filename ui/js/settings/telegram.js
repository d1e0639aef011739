// Settings, Messaging, Telegram: a bot of the owner's own, made with @BotFather. The bot token is
// typed into a password field, taken out of it as it is sent and kept only in the system keyring;
// the page keeps the bot's name and the pairing code it asked for, and reads the rest back from
// the channel's status. A pairing code stays on screen until the owner's chat has sent it.
import { invoke } from '../invoke.js';
import {
  text, field, errorLine, statusLine, setText, attempt, askOnce, button, switchControl, when,
} from './controls.js';
import { messagingPart, serviceTrouble } from './messaging.js';

const part = messagingPart('telegram', 'Telegram');
const facts = document.createElement('ul');
facts.className = 'facts';
facts.setAttribute('aria-live', 'polite');

const tokenForm = document.createElement('form');
tokenForm.noValidate = true;
const token = field('Bot token from @BotFather', 'password');
token.input.autocomplete = 'off';
token.input.spellcheck = false;
const connect = text('button', 'primary', 'Connect');
connect.type = 'submit';
const tokenActions = document.createElement('div');
tokenActions.className = 'actions';
tokenActions.appendChild(connect);
tokenForm.append(text('p', 'muted', 'In Telegram, write /newbot to @BotFather and paste the token it answers. '
  + 'It goes to the system keyring and is not shown here again.'), token.label, token.input, tokenActions);

const pairing = document.createElement('div');
pairing.className = 'pairing';
const code = text('p', 'pairing-code', '');
code.setAttribute('aria-live', 'polite');
const pair = button('Get a pairing code');
const enabled = switchControl('Answer messages from Telegram');
const disconnect = askOnce('Disconnect', 'Disconnect the bot? Its token is removed from the keyring and your '
  + 'Telegram chat is unpaired.', 'Disconnect', () => forget());
const actions = document.createElement('div');
actions.className = 'actions';
actions.append(pair, disconnect.element);
pairing.append(code, actions, enabled.row);

const status = statusLine();
const error = errorLine();
part.element.append(facts, tokenForm, pairing, status, error);

let bot = '';
let shownCode = '';
let poll = null;

function stopPolling() {
  clearInterval(poll);
  poll = null;
}

function show(state) {
  bot = typeof state.botUsername === 'string' ? state.botUsername : '';
  const lines = [];
  tokenForm.hidden = !!bot;
  pairing.hidden = !bot;
  disconnect.element.hidden = !bot;
  if (!bot) {
    lines.push('No bot is connected.');
    if (state.legacyTokenRejected) lines.push('The bot token of an earlier setup was refused; connect the bot again.');
    shownCode = '';
  } else {
    lines.push('Bot: @' + bot);
    if (state.paired) lines.push('Paired with your Telegram chat.');
    else if (state.awaitingPairingCode) lines.push('Waiting for the pairing code from your Telegram chat.');
    else lines.push('Not paired yet: get a pairing code and send it to the bot.');
    if (state.enabled) {
      lines.push('On: Quillmere answers your Telegram chat.');
    } else {
      let off = 'Off: Quillmere does not read the bot\'s messages';
      if (typeof state.disabledReason === 'string' && state.disabledReason) off += ' (' + state.disabledReason + ')';
      if (Number.isInteger(state.disabledAtSecs)) off += ' since ' + when(state.disabledAtSecs * 1000);
      lines.push(off + '.');
    }
    if (state.competingReaderDetected) {
      lines.push('Another program reads this bot\'s messages too, so some never reach Quillmere. Stop it, or '
        + 'connect a bot of its own.');
    }
  }
  facts.replaceChildren(...lines.map((l) => text('li', '', l)));
  enabled.input.checked = state.enabled === true;
  if (state.paired || !state.awaitingPairingCode) shownCode = '';
  if (shownCode) {
    setText(code, 'Send this code to @' + bot + ' in Telegram: ' + shownCode + '. It works for 10 minutes.');
  } else if (state.awaitingPairingCode && !state.paired) {
    setText(code, 'A pairing code is waiting to be sent. If you do not have it any more, get a new one.');
  } else {
    code.textContent = '';
  }
  pair.textContent = state.paired ? 'Pair another chat' : 'Get a pairing code';
  if (!(state.awaitingPairingCode && !state.paired)) stopPolling();
}

async function load() {
  try {
    show(await invoke('telegram_status'));
  } catch (e) {
    setText(error, 'The Telegram status could not be read: ' + serviceTrouble('Telegram', e));
  }
}

// Until the chat has sent the code, the status is read again every two seconds.
function pollForPairing() {
  if (poll === null) poll = setInterval(load, 2000);
}

tokenForm.addEventListener('submit', async (e) => {
  e.preventDefault();
  status.textContent = '';
  error.textContent = '';
  if (!token.input.value.trim()) {
    setText(error, 'Paste the bot token first.');
    return;
  }
  // Sent once: the field is emptied before the call, whatever its outcome.
  const args = { args: { bot_token: token.input.value } };
  token.input.value = '';
  connect.disabled = true;
  try {
    const state = await invoke('telegram_connect', args);
    show(state);
    setText(status, 'Connected to @' + bot + '. Now get a pairing code and send it to the bot.');
  } catch (e2) {
    setText(error, 'The bot was not connected: ' + serviceTrouble('Telegram', e2));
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
    shownCode = await invoke('telegram_generate_pairing_code');
  } catch (e) {
    setText(error, 'No pairing code was made: ' + serviceTrouble('Telegram', e));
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
    () => invoke('telegram_set_enabled', { args: { enabled: wanted } }));
  if (set !== undefined) setText(status, wanted ? 'Switched on.' : 'Switched off.');
  await load();
});

async function forget() {
  status.textContent = '';
  const done = await attempt([pair], error, 'The bot was not disconnected: ', () => invoke('telegram_disconnect'));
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
