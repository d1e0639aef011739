// Settings, Updates: the running version, a check of the release feed on demand, the release it
// offers with its notes, and its install. Only a release whose signed manifest verified is
// offered, and the install checks it again before anything is replaced; on success the program
// starts again as the new version. A copy built without the maker's release key has nothing to
// verify releases with and never updates itself: it is updated through the package it came from.
import { invoke, errorText } from '../invoke.js';
import { onSettingsSection } from '../settings.js';
import { text, button, errorLine, statusLine, setText } from './controls.js';

const panel = document.getElementById('settings-updates');
const version = text('p', '', 'Running version: …');
const check = button('Check now', 'primary');
const install = button('Install and restart');
install.hidden = true;
const actions = document.createElement('div');
actions.className = 'actions';
actions.append(check, install);
const status = statusLine();
const offered = document.createElement('div');
offered.className = 'update-offer';
const error = errorLine();
panel.append(text('h2', '', 'Updates'), version, actions, status, offered, error);

// The updater's refusal when the build holds no key to verify releases with.
const noKeyText = 'no release signing key is built into this program';

function showVersion(value) {
  if (typeof value === 'string' && value) setText(version, 'Running version: ' + value);
}

async function loadVersion() {
  showVersion(await invoke('plugin:app|version').catch(() => undefined));
}

async function runCheck() {
  error.textContent = '';
  offered.replaceChildren();
  install.hidden = true;
  setText(status, 'Checking for a newer version…');
  check.disabled = true;
  let result;
  try {
    result = await invoke('updater_check');
  } catch (failure) {
    status.textContent = '';
    if (errorText(failure).includes(noKeyText)) {
      setText(status, 'This copy does not update itself: it is updated through the package it was installed from.');
      check.hidden = true;
    } else {
      setText(error, 'The check did not finish: ' + errorText(failure));
    }
    return;
  } finally {
    check.disabled = false;
  }
  showVersion(result.currentVersion);
  if (!result.updateAvailable) {
    setText(status, 'This is the newest version.');
    return;
  }
  status.textContent = '';
  offered.appendChild(text('h3', '', 'Version ' + result.availableVersion + ' is available'));
  if (typeof result.pubDate === 'string' && result.pubDate) {
    // The day is what the owner needs; the feed's time of day and offset are left out.
    const day = /^\d{4}-\d{2}-\d{2}/.exec(result.pubDate);
    offered.appendChild(text('p', 'muted', 'Published ' + (day ? new Date(day[0] + 'T12:00:00Z').toLocaleDateString() : result.pubDate)));
  }
  if (typeof result.notes === 'string' && result.notes) offered.appendChild(text('pre', 'update-notes', result.notes));
  install.hidden = false;
}

check.addEventListener('click', runCheck);

install.addEventListener('click', async () => {
  error.textContent = '';
  setText(status, 'Downloading and installing; the program starts again when it is done…');
  install.disabled = true;
  check.disabled = true;
  try {
    // On success the process is replaced: any answer is a failure.
    await invoke('updater_install');
  } catch (failure) {
    const why = errorText(failure);
    setText(error, 'The update was not installed: ' + (why === 'install returned Err'
      ? 'it could not be downloaded, checked or put in place, and the running version was left as it is.' : why));
  } finally {
    status.textContent = '';
    install.disabled = false;
    check.disabled = false;
  }
});

onSettingsSection('settings-updates', (shown) => {
  if (!shown) return;
  loadVersion();
  runCheck();
});
