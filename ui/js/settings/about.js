// Settings, About: the application's version, where it keeps its data, and the setup wizard
// opened again (it starts at the profile step; the account stays signed in).
import { invoke } from '../invoke.js';
import { emit } from '../listen.js';
import { onSettingsSection } from '../settings.js';
import { text, button, errorLine, setText, attempt } from './controls.js';

const panel = document.getElementById('settings-about');
const facts = document.createElement('ul');
facts.className = 'facts';
const version = text('li', '', 'Version: …');
// The data folder's name is fixed; the page is not told the home folder it lies in.
const folder = text('li', '', 'Data folder: .zorvik-studio in your home folder (~/.zorvik-studio)');
facts.append(version, folder);
const reopen = button('Open the setup again');
const error = errorLine();
panel.append(text('h2', '', 'About'), facts, reopen, error);

async function load() {
  const shown = await attempt([], error, 'The version could not be read: ', () => invoke('plugin:app|version'));
  if (typeof shown === 'string') setText(version, 'Version: ' + shown);
}

reopen.addEventListener('click', () => attempt([reopen], error, 'The setup was not opened: ',
  () => emit('zorvik:reopen-wizard', { route: 'personalize' })));

onSettingsSection('settings-about', (shown) => { if (shown) load(); });
