// Settings, Microsoft account: the application (client) id the sign-in presents to Microsoft, the
// connection itself (Connect opens Microsoft's sign-in page in the system browser, which comes
// back to Quillmere on this computer), the account it holds and what rides on it: mail and
// calendar, Teams and e-mail-in. The tokens stay in the system keyring; this page never sees them.
import { invoke, errorText } from '../invoke.js';
import { onSettingsSection } from '../settings.js';
import {
  text, button, field, errorLine, statusLine, setText, attempt, askOnce, when, settingsGroup,
} from './controls.js';

const panel = document.getElementById('settings-microsoft');

const group = (title) => settingsGroup(panel, title);

panel.append(text('h2', '', 'Microsoft account'),
  text('p', 'muted', 'Mail, calendar, Teams and e-mail-in work through your Microsoft account. Connect opens '
    + 'Microsoft\'s sign-in page in your browser.'));

// --- Connection -------------------------------------------------------------------------------
const connection = group('Connection');
const accountFacts = document.createElement('ul');
accountFacts.className = 'facts';
accountFacts.setAttribute('aria-live', 'polite');
const connect = text('button', 'primary', 'Connect');
connect.type = 'button';
const disconnect = askOnce('Disconnect', 'Disconnect the Microsoft account? Mail, calendar, Teams and e-mail-in '
  + 'stop until you connect it again.', 'Disconnect', () => forget());
const connectionActions = document.createElement('div');
connectionActions.className = 'actions';
connectionActions.append(connect, disconnect.element);
const connectionStatus = statusLine();
const connectionError = errorLine();
connection.append(accountFacts, connectionActions, connectionStatus, connectionError);

// --- Application (client) id ------------------------------------------------------------------
const application = group('Application (client) id');
const clientIdFacts = text('p', '', '');
clientIdFacts.setAttribute('aria-live', 'polite');
const clientIdForm = document.createElement('form');
clientIdForm.noValidate = true;
const clientId = field('Application (client) ID of your app registration');
clientId.input.autocomplete = 'off';
clientId.input.spellcheck = false;
clientId.input.placeholder = 'xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx';
const clientIdSave = text('button', '', 'Save id');
clientIdSave.type = 'submit';
const clientIdClear = button('Forget the saved id');
const clientIdActions = document.createElement('div');
clientIdActions.className = 'actions';
clientIdActions.append(clientIdSave, clientIdClear);
const clientIdStatus = statusLine();
const clientIdError = errorLine();
clientIdForm.append(clientId.label, clientId.input, clientIdActions, clientIdStatus, clientIdError);
application.append(clientIdFacts, clientIdForm);

// Whether the sign-in can start: an application id of the right shape is in effect.
let signInPossible = true;
let connected = false;

function showClientId(status) {
  const preview = typeof status.clientIdPreview === 'string' ? status.clientIdPreview : '';
  let sentence;
  if (status.source === 'env') {
    sentence = 'The id set in this program\'s environment (ZORVIK_MICROSOFT_CLIENT_ID, ' + preview + ') is used; '
      + 'it wins over an id saved here.';
  } else if (status.source === 'file') {
    sentence = 'The id you saved is used (' + preview + ').';
  } else if (status.configured) {
    sentence = 'The id that came with Quillmere is used (' + preview + ').';
  } else {
    sentence = 'No application id is set yet. Register an app with Microsoft (Microsoft Entra → App registrations), '
      + 'then enter its Application (client) ID here before you connect.';
  }
  if (status.source !== 'bundled' && !status.configured) {
    sentence += ' It is not in the form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, so the sign-in cannot start.';
  }
  setText(clientIdFacts, sentence);
  clientIdClear.hidden = status.source !== 'file';
  signInPossible = status.configured === true;
  connect.disabled = !signInPossible;
  // Without a usable id the id comes first: it is what the owner has to do before connecting.
  if (signInPossible) connection.after(application);
  else connection.before(application);
}

// A line the owner must read is brought into the panel's view.
function reveal(line) { if (line.textContent) line.scrollIntoView({ block: 'nearest' }); }

async function loadClientId() {
  const status = await attempt([clientIdSave, clientIdClear], clientIdError, 'The application id could not be read: ',
    () => invoke('microsoft_client_id_status'));
  if (status !== undefined) showClientId(status);
}

clientIdForm.addEventListener('submit', async (e) => {
  e.preventDefault();
  clientIdStatus.textContent = '';
  const typed = clientId.input.value.trim();
  if (!typed) {
    setText(clientIdError, 'Enter the Application (client) ID first.');
    return;
  }
  const status = await attempt([clientIdSave, clientIdClear], clientIdError, 'The id was not saved: ',
    () => invoke('microsoft_set_client_id', { args: { client_id: typed } }));
  if (status === undefined) {
    reveal(clientIdError);
    return;
  }
  clientId.input.value = '';
  showClientId(status);
  setText(clientIdStatus, status.source === 'env'
    ? 'Saved. The id in the environment is still the one used while it is set.' : 'Saved.');
});

clientIdClear.addEventListener('click', async () => {
  clientIdStatus.textContent = '';
  const status = await attempt([clientIdSave, clientIdClear], clientIdError, 'The saved id was not forgotten: ',
    () => invoke('microsoft_clear_client_id'));
  if (status === undefined) return;
  showClientId(status);
  setText(clientIdStatus, 'The saved id was forgotten.');
});

// --- Connection -------------------------------------------------------------------------------
// What rides on the account, as the channels report it.
async function readiness() {
  const lines = ['Mail and calendar: ready.'];
  try {
    const teams = await invoke('teams_status');
    if (teams.enabled) lines.push('Teams: on, answering in your notes-to-self chat.');
    else if (teams.scopeGranted) lines.push('Teams: allowed, not switched on (see Messaging).');
    else lines.push('Teams: not set up; setting it up asks Microsoft for permission to use your chats.');
  } catch (e) {
    lines.push('Teams: its state could not be read.');
  }
  try {
    const mail = await invoke('email_in_status');
    lines.push(mail.enabled ? 'E-mail-in: on.' : 'E-mail-in: off (see Messaging).');
  } catch (e) {
    lines.push('E-mail-in: its state could not be read.');
  }
  return lines;
}

async function showAccount(status) {
  connected = status.connected === true;
  // A refresh keeps an open question; only a connection that went away withdraws it.
  if (!connected) disconnect.reset();
  disconnect.element.hidden = !connected;
  connect.textContent = connected ? 'Connect again' : 'Connect';
  if (!connected) {
    accountFacts.replaceChildren(text('li', '', 'Not connected.'));
    return;
  }
  const who = [status.accountName, status.accountEmail].filter((v) => typeof v === 'string' && v);
  const facts = ['Connected as ' + (who.length === 2 ? who[0] + ' (' + who[1] + ')' : who[0] || 'an account '
    + 'without a name') + '.'];
  if (Number.isInteger(status.expiresAt)) {
    facts.push('Access renews by itself; the current one runs until ' + when(status.expiresAt * 1000) + '.');
  }
  facts.push(...await readiness());
  accountFacts.replaceChildren(...facts.map((f) => text('li', '', f)));
}

async function loadAccount() {
  const status = await attempt([connect], connectionError, 'The connection could not be read: ',
    () => invoke('microsoft_status'));
  if (status !== undefined) await showAccount(status);
  connect.disabled = !signInPossible;
}

// Why a sign-in ended without an account, in the owner's words with Microsoft's own after them.
function signInTrouble(error) {
  const kind = error && typeof error === 'object' ? error.kind : undefined;
  const said = errorText(error);
  if (kind === 'timeout') return 'the sign-in was not finished within five minutes. Press Connect to try again.';
  if (said.startsWith('access_denied')) return 'the sign-in was declined at Microsoft (' + said + ').';
  if (kind === 'auth') {
    return 'Microsoft did not accept the sign-in (' + said + '). Press Connect to try again; if it keeps failing, '
      + 'check the application id.';
  }
  return said;
}

connect.addEventListener('click', async () => {
  connectionError.textContent = '';
  setText(connectionStatus, 'Microsoft\'s sign-in page was opened in your browser. Sign in there; this page '
    + 'updates when you are done (it waits five minutes).');
  connect.disabled = true;
  let status;
  try {
    status = await invoke('microsoft_connect');
  } catch (e) {
    setText(connectionError, 'The account was not connected: ' + signInTrouble(e));
  }
  connectionStatus.textContent = '';
  if (status === undefined) {
    connect.disabled = !signInPossible;
    reveal(connectionError);
    return;
  }
  connect.disabled = false;
  await showAccount(status);
  setText(connectionStatus, 'Connected.');
});

async function forget() {
  connectionStatus.textContent = '';
  const done = await attempt([connect], connectionError, 'The account was not disconnected: ',
    () => invoke('microsoft_disconnect'));
  if (done !== undefined) setText(connectionStatus, 'Disconnected. The tokens were removed from the keyring.');
  await loadAccount();
}

onSettingsSection('settings-microsoft', async (shown) => {
  if (!shown) return;
  await loadClientId();
  await loadAccount();
});
