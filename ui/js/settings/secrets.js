// Settings, Secrets: the credentials stored in the vault, by name, label, tags and the kinds of
// secret each holds. The vault's list never carries a secret value, and this page asks for none.
import { invoke } from '../invoke.js';
import { onSettingsSection } from '../settings.js';
import { text, field, errorLine, statusLine, setText, attempt, when } from './controls.js';

const panel = document.getElementById('settings-secrets');
const filter = document.createElement('form');
filter.setAttribute('role', 'search');
const tag = field('Show only the entries with this tag');
const apply = text('button', '', 'Filter');
apply.type = 'submit';
const actions = document.createElement('div');
actions.className = 'actions';
actions.appendChild(apply);
filter.append(tag.label, tag.input, actions);
const status = statusLine();
const list = document.createElement('ul');
list.className = 'vault-entries';
const error = errorLine();
panel.append(
  text('h2', '', 'Secrets'),
  text('p', 'muted', 'Passwords, one-time codes and notes that Quillmere keeps sealed for you. Only the assistant '
    + 'reads a value, and only with your approval. The vault forgets its key after five minutes unused; locking it '
    + 'at once is one of the assistant\'s own tools and cannot be done from this page in this build.'),
  filter, status, list, error);

function kinds(entry) {
  const held = [];
  if (entry.hasPassword) held.push('password');
  if (entry.hasTotp) held.push('one-time code');
  if (entry.hasNotes) held.push('notes');
  return held.length ? held.join(', ') : 'nothing sealed';
}

function renderEntry(entry) {
  const item = document.createElement('li');
  item.dataset.name = entry.name;
  const title = entry.label ? entry.label + ' (' + entry.name + ')' : entry.name;
  item.appendChild(text('p', 'name', title));
  item.appendChild(text('p', '', 'Holds: ' + kinds(entry)));
  const tags = Array.isArray(entry.tags) ? entry.tags : [];
  if (tags.length) item.appendChild(text('p', 'muted', 'Tags: ' + tags.join(', ')));
  item.appendChild(text('p', 'muted', entry.lastUsedAt ? 'Last used ' + when(entry.lastUsedAt * 1000)
    : 'Never used'));
  return item;
}

async function load() {
  const wanted = tag.input.value.trim();
  const args = wanted ? { tagFilter: wanted } : {};
  const entries = await attempt([apply], error, 'The vault could not be read: ', () => invoke('vault_list', args));
  if (!Array.isArray(entries)) return;
  list.replaceChildren(...entries.map(renderEntry));
  if (entries.length) setText(status, entries.length === 1 ? 'One entry.' : entries.length + ' entries.');
  else setText(status, wanted ? 'No entry has that tag.' : 'The vault is empty.');
}

filter.addEventListener('submit', (e) => {
  e.preventDefault();
  load();
});

onSettingsSection('settings-secrets', (shown) => { if (shown) load(); });
