// Settings, Messaging, E-mail: the owner writes to their own Microsoft mailbox with a marker and a
// secret word in the subject, and Quillmere answers on the same thread. Switching it on makes the
// secret word, which the back end gives once: the page shows it then, with the subject to write
// and a copy button, and keeps it nowhere after the part is left.
import { invoke, errorText } from '../invoke.js';
import { openSettings } from '../settings.js';
import { text, button, errorLine, statusLine, setText, askOnce } from './controls.js';
import { messagingPart } from './messaging.js';

const marker = '@quillmere';

const part = messagingPart('email', 'E-mail');
const facts = document.createElement('ul');
facts.className = 'facts';
facts.setAttribute('aria-live', 'polite');

const enable = text('button', 'primary', 'Switch e-mail on');
enable.type = 'button';
const openAccount = button('Open Microsoft account');
const disable = askOnce('Switch e-mail off', 'Switch e-mail off? The secret word stops working and the e-mail '
  + 'conversations Quillmere kept are deleted. Switching it on again makes a new secret word.', 'Switch off',
() => off());
const actions = document.createElement('div');
actions.className = 'actions';
actions.append(enable, openAccount, disable.element);

const once = document.createElement('div');
once.className = 'once';
once.hidden = true;
const onceText = text('p', '', '');
const subjectLabel = text('label', '', 'Subject to write (then what you want)');
const subject = document.createElement('input');
subject.type = 'text';
subject.readOnly = true;
subject.id = 'email-in-subject';
subjectLabel.htmlFor = subject.id;
const copy = button('Copy the subject');
const onceActions = document.createElement('div');
onceActions.className = 'actions';
onceActions.appendChild(copy);
once.append(onceText, subjectLabel, subject, onceActions,
  text('p', 'muted', 'The secret word is shown only now: keep the subject somewhere safe.'));

const status = statusLine();
const error = errorLine();
part.element.append(facts, actions, once, status, error);

function show(state) {
  const address = typeof state.ownerAddress === 'string' && state.ownerAddress ? state.ownerAddress : '';
  const lines = [];
  if (state.enabled) {
    lines.push('On: Quillmere reads the mail you send yourself at ' + address + ' with the secret word in its subject.');
  } else if (state.hasToken) {
    lines.push('Stopped when the Microsoft account was disconnected. Switching it on again makes a new secret word.');
  } else if (address) {
    lines.push('Off for ' + address + '. Switching it on again makes a new secret word.');
  } else {
    lines.push('Off.');
  }
  if (!state.microsoftConnected) lines.push('E-mail works through your Microsoft account, which is not connected.');
  facts.replaceChildren(...lines.map((l) => text('li', '', l)));
  enable.hidden = state.enabled;
  enable.disabled = !state.microsoftConnected;
  openAccount.hidden = state.microsoftConnected;
  if (!(state.enabled || state.hasToken)) disable.reset();
  disable.element.hidden = !(state.enabled || state.hasToken);
  return address;
}

async function load() {
  try {
    return show(await invoke('email_in_status'));
  } catch (e) {
    setText(error, 'The e-mail status could not be read: ' + errorText(e));
    return '';
  }
}

// The back end's refusals name the assistant's own steps; the owner gets what to do instead.
function enableTrouble(e) {
  const said = errorText(e);
  if (said.includes('Settings → Microsoft account')) {
    return 'Connect your Microsoft account first, in Microsoft account; then switch e-mail on here.';
  }
  if (said.includes('already configured')) return 'E-mail is on already.';
  return said;
}

enable.addEventListener('click', async () => {
  status.textContent = '';
  error.textContent = '';
  enable.disabled = true;
  let secret;
  try {
    secret = await invoke('email_in_enable');
  } catch (e) {
    setText(error, 'E-mail was not switched on: ' + enableTrouble(e));
  }
  const address = await load();
  if (typeof secret !== 'string') return;
  setText(onceText, 'E-mail is on. Write from ' + address + ' to ' + address + ' with this subject, followed by '
    + 'your request; Quillmere answers on the same thread.');
  subject.value = marker + ' ' + secret + ' ';
  once.hidden = false;
  copy.focus();
});

copy.addEventListener('click', async () => {
  try {
    await navigator.clipboard.writeText(subject.value);
  } catch (e) {
    subject.select();
    document.execCommand('copy');
  }
  setText(status, 'The subject was copied.');
});

async function off() {
  status.textContent = '';
  error.textContent = '';
  try {
    await invoke('email_in_disable');
    setText(status, 'E-mail is off.');
  } catch (e) {
    setText(error, 'E-mail was not switched off: ' + errorText(e));
  }
  await load();
}

openAccount.addEventListener('click', () => openSettings('settings-microsoft'));

part.onShown((shown) => {
  if (shown) {
    load();
    return;
  }
  // The secret word is shown once: leaving the part forgets it.
  once.hidden = true;
  subject.value = '';
  onceText.textContent = '';
});
