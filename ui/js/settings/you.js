// Settings, You: the owner's name and pronouns and the assistant's name, as the wizard asked
// them. Saved on "Save"; the back end trims and checks the texts and names the assistant when
// its name is left empty. The stored style, which this form does not show, is sent back as it is.
import { invoke } from '../invoke.js';
import { onSettingsSection } from '../settings.js';
import { text, field, errorLine, statusLine, setText, attempt } from './controls.js';

const panel = document.getElementById('settings-you');
const form = document.createElement('form');
const name = field('Your name');
const pronouns = field('Pronouns (optional)');
const agentName = field("Assistant's name");
const save = text('button', 'primary', 'Save');
save.type = 'submit';
const status = statusLine();
const error = errorLine();
name.input.setAttribute('aria-required', 'true');
name.input.autocomplete = 'name';
const actions = document.createElement('div');
actions.className = 'actions';
actions.appendChild(save);
form.append(name.label, name.input, pronouns.label, pronouns.input, agentName.label, agentName.input, actions, status, error);
panel.append(text('h2', '', 'You'), form);

let storedStyle = '';

function fill(profile) {
  const user = (profile && profile.user) || {};
  const agent = (profile && profile.agent) || {};
  name.input.value = typeof user.name === 'string' ? user.name : '';
  pronouns.input.value = typeof user.pronouns === 'string' ? user.pronouns : '';
  agentName.input.value = typeof agent.name === 'string' ? agent.name : '';
  storedStyle = typeof agent.style === 'string' ? agent.style : '';
}

async function load() {
  status.textContent = '';
  const profile = await attempt([save], error, 'Your profile could not be read: ', () => invoke('profile_load'));
  if (profile !== undefined) fill(profile);
}

form.addEventListener('submit', async (e) => {
  e.preventDefault();
  status.textContent = '';
  const saved = await attempt([save], error, 'The profile was not saved: ', () => invoke('profile_save', {
    args: {
      userName: name.input.value,
      pronouns: pronouns.input.value,
      agentName: agentName.input.value,
      style: storedStyle,
    },
  }));
  if (saved === undefined) return;
  fill(saved);
  setText(status, 'Saved.');
});

onSettingsSection('settings-you', (shown) => { if (shown) load(); });
