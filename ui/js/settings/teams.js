// Settings, Messaging, Teams: the owner's Teams chat with themselves, reached through their
// Microsoft account. Setting it up widens what the account may do, so it is the assistant's
// approved step, not a button here; this part says how to ask for it, shows the outcome as the
// channel reports it, and switches the channel off.
import { invoke } from '../invoke.js';
import { openSettings } from '../settings.js';
import { text, button, errorLine, statusLine, setText, attempt, askOnce } from './controls.js';
import { messagingPart } from './messaging.js';

const part = messagingPart('teams', 'Teams');
const facts = document.createElement('ul');
facts.className = 'facts';
facts.setAttribute('aria-live', 'polite');
const howTo = text('p', '', 'To set Teams up, ask Quillmere in the conversation, for example: "Set up Teams so I '
  + 'can write to you from my chat with myself." It shows an approval card; when you approve, Microsoft asks in your '
  + 'browser for permission to use your chats. Send yourself any message in Teams first, so that the chat exists.');
const openAccount = button('Open Microsoft account');
const refresh = button('Check again');
const switchOff = askOnce('Switch Teams off', 'Switch Teams off? Quillmere stops reading your chat with yourself; '
  + 'setting it up again asks for your approval once more.', 'Switch off', () => disable());
const actions = document.createElement('div');
actions.className = 'actions';
actions.append(refresh, openAccount, switchOff.element);
const status = statusLine();
const error = errorLine();
part.element.append(facts, howTo, actions, status, error);

function show(state) {
  const lines = [];
  if (state.enabled && state.paired) lines.push('On: Quillmere answers what you write in your Teams chat with yourself.');
  else if (state.paired) lines.push('Off: your chat with yourself stays bound, but Quillmere does not read it.');
  else lines.push('Not set up.');
  if (!state.microsoftConnected) {
    lines.push('Not ready: your Microsoft account is not connected. Connect it first in Microsoft account.');
  } else if (!state.scopeGranted) {
    lines.push(state.paired ? 'Not ready: Microsoft no longer allows Quillmere to use your chats.'
      : 'Microsoft has not yet allowed Quillmere to use your chats; setting Teams up asks for it.');
  }
  facts.replaceChildren(...lines.map((l) => text('li', '', l)));
  howTo.hidden = state.paired;
  openAccount.hidden = state.microsoftConnected;
  if (!state.enabled) switchOff.reset();
  switchOff.element.hidden = !state.enabled;
}

async function load() {
  const state = await attempt([refresh], error, 'The Teams status could not be read: ', () => invoke('teams_status'));
  if (state !== undefined) show(state);
}

async function disable() {
  status.textContent = '';
  const done = await attempt([refresh], error, 'Teams was not switched off: ', () => invoke('teams_disable'));
  if (done !== undefined) setText(status, 'Teams is off.');
  await load();
}

refresh.addEventListener('click', () => {
  status.textContent = '';
  load();
});
openAccount.addEventListener('click', () => openSettings('settings-microsoft'));

part.onShown((shown) => { if (shown) load(); });
