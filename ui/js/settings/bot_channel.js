// One messaging channel reached through a bot token of the owner's own (Telegram, Slack): the
// token is typed into a password field, taken out of it as it is sent and kept only in the system
// keyring; the page keeps the pairing code it asked for and reads the rest back from the
// channel's status. A pairing code stays on screen until the owner has sent it. Each channel
// gives its command prefix, its words and what its status says (`channel` below).
import { invoke } from '../invoke.js';
import {
  text, field, errorLine, statusLine, setText, attempt, askOnce, button, switchControl,
} from './controls.js';
import { messagingPart, serviceTrouble } from './messaging.js';

// channel: { id, name, tokenLabel, tokenHelp, switchLabel, disconnectQuestion, emptyToken,
//   connectFailure, disconnectFailure, pairAgain, connected(state) -> true when a bot or workspace
//   is connected, facts(state, connected) -> the status lines, codeText(state, code),
//   connectedText(state) }
export function botChannel(channel) {
  const part = messagingPart(channel.id, channel.name);
  const facts = document.createElement('ul');
  facts.className = 'facts';
  facts.setAttribute('aria-live', 'polite');

  const tokenForm = document.createElement('form');
  tokenForm.noValidate = true;
  const token = field(channel.tokenLabel, 'password');
  token.input.autocomplete = 'off';
  token.input.spellcheck = false;
  const connect = text('button', 'primary', 'Connect');
  connect.type = 'submit';
  const tokenActions = document.createElement('div');
  tokenActions.className = 'actions';
  tokenActions.appendChild(connect);
  tokenForm.append(text('p', 'muted', channel.tokenHelp), token.label, token.input, tokenActions);

  const pairing = document.createElement('div');
  pairing.className = 'pairing';
  const code = text('p', 'pairing-code', '');
  code.setAttribute('aria-live', 'polite');
  const pair = button('Get a pairing code');
  const enabled = switchControl(channel.switchLabel);
  const disconnect = askOnce('Disconnect', channel.disconnectQuestion, 'Disconnect', () => forget());
  const actions = document.createElement('div');
  actions.className = 'actions';
  actions.append(pair, disconnect.element);
  pairing.append(code, actions, enabled.row);

  const status = statusLine();
  const error = errorLine();
  part.element.append(facts, tokenForm, pairing, status, error);

  let last = {};
  let shownCode = '';
  let poll = null;
  const command = (verb, args) => invoke(channel.id + '_' + verb, args);
  const trouble = (e) => serviceTrouble(channel.name, e);

  function stopPolling() {
    clearInterval(poll);
    poll = null;
  }

  function show(state) {
    last = state;
    const connected = channel.connected(state);
    tokenForm.hidden = connected;
    pairing.hidden = !connected;
    disconnect.element.hidden = !connected;
    if (!connected) shownCode = '';
    facts.replaceChildren(...channel.facts(state, connected).map((l) => text('li', '', l)));
    enabled.input.checked = state.enabled === true;
    if (state.paired || !state.awaitingPairingCode) shownCode = '';
    if (shownCode) {
      setText(code, channel.codeText(state, shownCode));
    } else if (state.awaitingPairingCode && !state.paired) {
      setText(code, 'A pairing code is waiting to be sent. If you do not have it any more, get a new one.');
    } else {
      code.textContent = '';
    }
    pair.textContent = state.paired ? channel.pairAgain : 'Get a pairing code';
    if (!(state.awaitingPairingCode && !state.paired)) stopPolling();
  }

  async function load() {
    try {
      show(await command('status'));
    } catch (e) {
      setText(error, 'The ' + channel.name + ' status could not be read: ' + trouble(e));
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
      setText(error, channel.emptyToken);
      return;
    }
    // Sent once: the field is emptied before the call, whatever its outcome.
    const args = { args: { bot_token: token.input.value } };
    token.input.value = '';
    connect.disabled = true;
    try {
      show(await command('connect', args));
      setText(status, channel.connectedText(last));
    } catch (e2) {
      setText(error, channel.connectFailure + trouble(e2));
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
      shownCode = await command('generate_pairing_code');
    } catch (e) {
      setText(error, 'No pairing code was made: ' + trouble(e));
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
      () => command('set_enabled', { args: { enabled: wanted } }));
    if (set !== undefined) setText(status, wanted ? 'Switched on.' : 'Switched off.');
    await load();
  });

  async function forget() {
    status.textContent = '';
    const done = await attempt([pair], error, channel.disconnectFailure, () => command('disconnect'));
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
}
