// Settings, MCP servers: the servers the assistant may use tools from, as the registry holds
// them (address, whether this device signed the entry, whether a credential goes with it), each
// server's tools, the registration of a server that runs on this computer, and the sign-in that a
// public server publishes. A public server is added by the assistant, from the owner's own words
// in the conversation, and never from this page: the registry entry it writes is shown to the
// owner on the approval card first.
// An entry's credential reference may hold the credential itself; the page says only where it is
// kept and never shows the reference.
import { invoke, errorText } from '../invoke.js';
import { onSettingsSection } from '../settings.js';
import { text, button, field, errorLine, statusLine, setText, attempt, when } from './controls.js';

const panel = document.getElementById('settings-mcp');

const form = document.createElement('form');
form.noValidate = true;
form.className = 'mcp-register';
const name = field('Name');
name.input.autocomplete = 'off';
name.input.spellcheck = false;
const address = field('Address on this computer (for example http://127.0.0.1:8931/mcp)');
address.input.autocomplete = 'off';
address.input.spellcheck = false;
const description = field('What it is for (optional)');
const add = text('button', 'primary', 'Add this server');
add.type = 'submit';
const formActions = document.createElement('div');
formActions.className = 'actions';
formActions.appendChild(add);
const formStatus = statusLine();
const formError = errorLine();
form.append(name.label, name.input, address.label, address.input, description.label, description.input, formActions,
  formStatus, formError);

const list = document.createElement('ul');
list.className = 'mcp-servers';
const listStatus = statusLine();
const listError = errorLine();

panel.append(
  text('h2', '', 'MCP servers'),
  text('p', 'muted', 'Tool servers the assistant can use. A server that runs on this computer is added here, and this '
    + 'device signs its entry so that no other program can point it elsewhere. To add a public server, ask the '
    + 'assistant in your own words, for example "add the tool server at https://example.com/mcp": it shows you what it '
    + 'will add and waits for your approval.'),
  form, text('h3', '', 'Servers'), listStatus, list, listError);

// Where an entry's credential is kept, from the start of its reference.
function credentialWords(auth) {
  if (!auth || typeof auth !== 'object') return 'No credential is sent to it.';
  const ref = typeof auth.value_ref === 'string' ? auth.value_ref : '';
  if (ref.startsWith('keychain:')) return 'Its credential is kept in the system keyring.';
  if (ref.startsWith('env:')) return 'Its credential is read from an environment variable.';
  if (ref.startsWith('literal:')) return 'Its credential is written in the servers file.';
  return 'A credential is named for it.';
}

function placeWords(server) {
  if (server.transport === 'loopback_http') return 'On this computer';
  if (server.transport === 'http') return 'On the internet';
  return 'Reached another way';
}

function signedWords(server) {
  const binding = server.loopback;
  if (binding && typeof binding === 'object') {
    return 'Signed by this device' + (Number.isFinite(binding.registeredAtMs)
      ? ' on ' + when(binding.registeredAtMs) : '') + '.';
  }
  return server.transport === 'loopback_http' ? 'Not signed: it is not used until it is added again.' : 'Not signed.';
}

// The address rules, as the registration states them, said in the owner's words.
const addressRules = [
  ['never a name', 'write the numeric address 127.0.0.1 (or [::1]) in place of a name such as localhost.'],
  ['is privileged', 'the port must be 1024 or higher.'],
  ['explicit fixed port', 'the address must end in its port, for example http://127.0.0.1:8931/mcp.'],
  ['is not a loopback address', 'that address is not on this computer. A public server is added by asking the assistant.'],
  ['plain http://', 'a server on this computer is reached with http:// and its numeric address. A public server is '
    + 'added by asking the assistant.'],
];

function registrationRefusal(failure) {
  const why = errorText(failure);
  const rule = addressRules.find(([words]) => why.includes(words));
  return rule ? rule[1] : why;
}

function renderTools(target, listing) {
  const tools = Array.isArray(listing.tools) ? listing.tools : [];
  if (!tools.length) {
    target.replaceChildren(text('li', 'muted', 'It offers no tools.'));
    return;
  }
  target.replaceChildren(...tools.map((tool) => {
    const item = document.createElement('li');
    item.dataset.tool = tool.name;
    item.appendChild(text('span', 'name', tool.name));
    if (typeof tool.description === 'string' && tool.description) {
      item.appendChild(text('span', 'muted', ' — ' + tool.description));
    }
    return item;
  }));
}

function signInLines(metadata) {
  const lines = ['Signs in with ' + metadata.issuer + '.', 'Sign-in page: ' + metadata.authorization_endpoint];
  if (Array.isArray(metadata.scopes_supported) && metadata.scopes_supported.length) {
    lines.push('It can grant: ' + metadata.scopes_supported.join(', '));
  }
  lines.push(metadata.registration_endpoint ? 'This program can register itself there.'
    : 'It does not let programs register themselves: its owner gives you an application id.');
  return lines;
}

function renderServer(server) {
  const item = document.createElement('li');
  item.dataset.server = server.name;
  item.appendChild(text('p', 'name', server.name));
  if (typeof server.description === 'string' && server.description) item.appendChild(text('p', '', server.description));
  const facts = document.createElement('ul');
  facts.className = 'facts';
  for (const line of [placeWords(server) + ': ' + server.url, signedWords(server), credentialWords(server.auth)]) {
    facts.appendChild(text('li', 'muted', line));
  }
  item.appendChild(facts);
  const actions = document.createElement('div');
  actions.className = 'actions';
  const toolsButton = button('Show its tools');
  toolsButton.setAttribute('aria-label', 'Show the tools of ' + server.name);
  toolsButton.setAttribute('aria-expanded', 'false');
  const tools = document.createElement('ul');
  tools.className = 'facts mcp-tools';
  tools.hidden = true;
  const status = statusLine();
  const error = errorLine();
  toolsButton.addEventListener('click', async () => {
    if (!tools.hidden) {
      tools.hidden = true;
      toolsButton.textContent = 'Show its tools';
      toolsButton.setAttribute('aria-expanded', 'false');
      return;
    }
    setText(status, 'Asking ' + server.name + ' for its tools…');
    const listing = await attempt([toolsButton], error, 'Its tools could not be read: ',
      () => invoke('mcp_list_tools', { server: server.name }));
    status.textContent = '';
    if (listing === undefined) return;
    renderTools(tools, listing);
    tools.hidden = false;
    toolsButton.textContent = 'Hide its tools';
    toolsButton.setAttribute('aria-expanded', 'true');
  });
  actions.appendChild(toolsButton);
  const signIn = document.createElement('ul');
  signIn.className = 'facts';
  if (server.transport === 'http') {
    const discover = button('Check how it signs in');
    discover.setAttribute('aria-label', 'Check how ' + server.name + ' signs in');
    discover.addEventListener('click', async () => {
      signIn.replaceChildren();
      const metadata = await attempt([discover], error, 'No sign-in was found for it: ',
        () => invoke('oauth_discover', { serverUrl: server.url }));
      if (metadata !== undefined) signIn.replaceChildren(...signInLines(metadata).map((l) => text('li', '', l)));
    });
    actions.appendChild(discover);
  }
  item.append(actions, status, tools, signIn, error);
  return item;
}

async function load() {
  const listing = await attempt([], listError, 'The servers could not be read: ', () => invoke('mcp_list_servers'));
  if (listing === undefined) return;
  const servers = Array.isArray(listing.servers) ? listing.servers : [];
  list.replaceChildren(...servers.map(renderServer));
  setText(listStatus, servers.length ? '' : 'No server has been added yet.');
}

form.addEventListener('submit', async (e) => {
  e.preventDefault();
  formStatus.textContent = '';
  const wanted = name.input.value.trim();
  if (!wanted || !address.input.value.trim()) {
    setText(formError, 'Give the server a name and its address.');
    return;
  }
  const args = { name: wanted, url: address.input.value.trim() };
  if (description.input.value.trim()) args.description = description.input.value.trim();
  const added = await attempt([add], formError, 'The server was not added: ',
    () => invoke('mcp_register_loopback_server', args).catch((e) => { throw registrationRefusal(e); }));
  if (added === undefined) return;
  for (const f of [name, address, description]) f.input.value = '';
  setText(formStatus, 'Added ' + added.name + '. Its tools are listed below.');
  await load();
  const shown = list.querySelector('li[data-server="' + CSS.escape(added.name) + '"] button');
  if (shown) shown.click();
});

onSettingsSection('settings-mcp', (shown) => { if (shown) load(); });
