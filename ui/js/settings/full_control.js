// Settings, Full control: the owner's consent as a switch. Turning it on issues (or re-enables) the
// signed standing grant, turning it off revokes it; either way the switch then shows the consent
// as read back from the stored profile, never merely the position it was moved to.
import { invoke } from '../invoke.js';
import { onSettingsSection } from '../settings.js';
import { text, switchControl, errorLine, statusLine, setText, showError } from './controls.js';

const panel = document.getElementById('settings-full-control');
const explanation = [
  'Quillmere can work on this computer for you without asking first each time: open and change your files, '
    + 'run programs and commands, and use the apps you have here, as you could yourself. Sending mail, pushing '
    + 'code and other actions that reach outside this computer still need your own words in each request, and '
    + 'material actions still wait for your approval.',
  // What the broker does with the consent withdrawn: every action but a few checks of its own
  // health is refused, with no card to approve it from.
  'With full control off, Quillmere only talks with you: it does not open or change your files, run commands '
    + 'or use your apps, and it tells you so when a request needs that.',
];
const consent = switchControl('Allow full control of this computer', explanation[0]);
const status = statusLine();
const error = errorLine();
panel.append(text('h2', '', 'Full control'), consent.row, text('p', 'muted', explanation[1]), status, error);

function describe(granted) {
  setText(status, granted ? 'Full control is on.'
    : 'Full control is off: Quillmere answers, but does nothing on this computer until you turn it on here.');
}

// The consent as stored: true only when the profile says so.
async function readBack() {
  const profile = await invoke('profile_load');
  const granted = !!profile && profile.fullControlGranted === true;
  consent.input.checked = granted;
  describe(granted);
}

async function load() {
  error.textContent = '';
  consent.input.disabled = true;
  try {
    await readBack();
  } catch (e) {
    showError(error, 'The consent could not be read: ', e);
  } finally {
    consent.input.disabled = false;
  }
}

consent.input.addEventListener('change', async () => {
  const wanted = consent.input.checked;
  // Until the back end answers, the switch stays where it was.
  consent.input.checked = !wanted;
  consent.input.disabled = true;
  error.textContent = '';
  setText(status, wanted ? 'Turning full control on…' : 'Turning full control off…');
  try {
    await invoke('set_full_control_consent', { granted: wanted });
  } catch (e) {
    showError(error, 'Your answer was not saved: ', e);
  }
  try {
    await readBack();
  } catch (e) {
    if (!error.textContent) showError(error, 'The consent could not be read back: ', e);
  } finally {
    consent.input.disabled = false;
    consent.input.focus();
  }
});

onSettingsSection('settings-full-control', (shown) => { if (shown) load(); });
