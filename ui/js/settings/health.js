// Settings, Health: the self-check's rows (ok, warn or fail, each with its text and remedy), the
// input backend, what the desktop lets Quillmere use, the runtime-corruption breaker, the
// saved copies of the agent runtime's configuration that hold settings the current one lacks, and
// what the program finds on this computer.
// While the breaker has tripped, a banner above the conversation points here (breaker_banner.js).
import { invoke } from '../invoke.js';
import { showBreakerBanner, onBreakerState } from '../breaker_banner.js';
import { onSettingsSection } from '../settings.js';
import {
  text, button, errorLine, statusLine, setText, showError, attempt, askOnce, when, switchControl, settingsGroup,
} from './controls.js';

const panel = document.getElementById('settings-health');

const group = (title) => settingsGroup(panel, title);

panel.appendChild(text('h2', '', 'Health'));

// --- Self-check -------------------------------------------------------------------------------
const check = group('Self-check');
const run = button('Run the self-check again');
const summary = statusLine();
const rows = document.createElement('ul');
rows.className = 'check-rows';
const checkError = errorLine();
check.append(summary, rows, run, checkError);

const statusWords = { ok: 'OK', warn: 'Warning', fail: 'Failed', 'not-set-up': 'Not set up' };

// The rows in the owner's words: a remedy written for the assistant gives way to the owner's, and
// an optional channel nobody set up is "Not set up", not a warning.
function renderRow(row) {
  const item = document.createElement('li');
  let word = statusWords[row.status] ? row.status : 'fail';
  if (row.notSetUp === true) word = 'not-set-up';
  item.className = 'check-row ' + word;
  item.dataset.checkId = String(row.id);
  item.appendChild(text('span', 'check-status', statusWords[word]));
  item.appendChild(text('span', 'check-label', row.label));
  item.appendChild(text('p', 'check-detail', row.detail));
  const remedy = typeof row.ownerRemedy === 'string' && row.ownerRemedy ? row.ownerRemedy : row.remedy;
  if (typeof remedy === 'string' && remedy) item.appendChild(text('p', 'muted check-remedy', remedy));
  return item;
}

async function runCheck() {
  setText(summary, 'Checking…');
  const report = await attempt([run], checkError, 'The self-check did not run: ', () => invoke('self_check_run'));
  if (report === undefined) {
    summary.textContent = '';
    return;
  }
  const status = report.ownerStatus || report.status;
  setText(summary, (statusWords[status] || status) + ': ' + (report.ownerSummary || report.summary));
  rows.replaceChildren(...(Array.isArray(report.checks) ? report.checks : []).map(renderRow));
}
run.addEventListener('click', runCheck);

// --- Input and permissions --------------------------------------------------------------------
const desktop = group('Desktop');
const desktopFacts = document.createElement('ul');
desktopFacts.className = 'facts';
const desktopError = errorLine();
desktop.append(desktopFacts, desktopError);

const microphoneWords = {
  granted: 'available', denied: 'refused', not_determined: 'not decided yet', unknown: 'not known (no sound server answered)',
};

function backendLine(status) {
  let line = 'Input backend: ' + (status.active === 'virtualHid' ? 'virtual device' : 'synthetic X11 input');
  const reason = status.reason;
  if (reason && typeof reason === 'object' && reason.fellBack) {
    line += ' (asked for ' + reason.fellBack.wanted + ', fell back: ' + reason.fellBack.because + ')';
  } else if (reason && typeof reason === 'object' && reason.notOnThisPlatform) {
    line += ' (' + reason.notOnThisPlatform.wanted + ' is not available on this platform)';
  }
  const reaches = [];
  const caps = status.capabilities || {};
  if (caps.applications) reaches.push('applications');
  if (caps.globalHotkeys) reaches.push('global hotkeys');
  if (caps.rawInputClients) reaches.push('raw-input programs');
  if (caps.secureDesktop) reaches.push('the secure desktop');
  return line + '; reaches ' + (reaches.length ? reaches.join(', ') : 'nothing') + '.';
}

function permissionLines(report) {
  const yes = (on) => (on ? 'available' : 'not available on this display');
  return ['Keyboard and mouse control: ' + yes(report.accessibility === true),
    'Screen capture: ' + yes(report.screen_recording === true),
    'Microphone: ' + (microphoneWords[report.microphone] || 'not known')];
}

async function loadDesktop() {
  desktopError.textContent = '';
  const lines = [];
  try {
    lines.push(backendLine(await invoke('input_backend_status')));
    lines.push(...permissionLines(await invoke('wizard_check_permissions')));
  } catch (e) {
    showError(desktopError, 'The desktop could not be checked: ', e);
  }
  desktopFacts.replaceChildren(...lines.map((l) => text('li', '', l)));
}

// --- Breaker ----------------------------------------------------------------------------------
const breaker = group('Runtime corruption breaker');
const breakerState = statusLine();
const breakerError = errorLine();
const breakerReset = askOnce('Reset the breaker', 'Clear the recorded corruption events and let the runtime start again?',
  'Reset the breaker', () => resetBreaker());
breaker.append(breakerState, breakerReset.element, breakerError);

function showBreaker(state) {
  const tripped = !!state && state.state === 'tripped';
  showBreakerBanner(state);
  breakerReset.element.hidden = !tripped;
  if (!state) return;
  if (tripped) {
    let line = 'Tripped after ' + state.recentEvents + ' corruption events';
    if (Number.isInteger(state.trippedMsAgo)) line += ', ' + Math.round(state.trippedMsAgo / 1000) + ' s ago';
    if (Number.isInteger(state.willAutoResetInMs)) {
      line += '; it resets itself in ' + Math.round(state.willAutoResetInMs / 1000) + ' s';
    }
    setText(breakerState, line + '. Restoring a saved configuration below may help.');
  } else {
    setText(breakerState, 'Closed: the runtime runs normally.');
  }
}

async function loadBreaker() {
  const state = await attempt([], breakerError, 'The breaker could not be read: ',
    () => invoke('runtime_corrupt_breaker_state'));
  if (state !== undefined) showBreaker(state);
}

async function resetBreaker() {
  const state = await attempt([breakerReset.trigger], breakerError, 'The breaker was not reset: ',
    () => invoke('runtime_corrupt_breaker_reset'));
  if (state !== undefined) showBreaker(state);
}

onBreakerState(showBreaker);

// --- Saved configurations ---------------------------------------------------------------------
const snapshots = group('Saved runtime configurations');
const snapshotIntro = text('p', 'muted', '');
const snapshotList = document.createElement('ul');
snapshotList.className = 'snapshots';
const snapshotStatus = statusLine();
const snapshotError = errorLine();
snapshots.append(snapshotIntro, snapshotList, snapshotStatus, snapshotError);

function renderSnapshot(snapshot) {
  const item = document.createElement('li');
  item.dataset.path = snapshot.path;
  const kind = snapshot.kind === 'pre-heal' ? 'saved before a repair' : 'overwritten copy';
  item.appendChild(text('p', 'name', when(snapshot.savedAt) + ' (' + kind + ')'));
  item.appendChild(text('p', 'muted', snapshot.path));
  const fields = (Array.isArray(snapshot.missingFromCurrent) ? snapshot.missingFromCurrent : []).map((name) => {
    const control = switchControl('Restore ' + name);
    control.input.removeAttribute('role');
    control.input.dataset.field = name;
    control.input.checked = true;
    item.appendChild(control.row);
    return control.input;
  });
  const preview = document.createElement('details');
  preview.appendChild(text('summary', '', 'Show the saved configuration'));
  preview.appendChild(text('pre', '', snapshot.previewBody));
  item.appendChild(preview);
  const actions = document.createElement('div');
  actions.className = 'actions';
  const restore = button('Restore the chosen settings', 'primary');
  const dismiss = askOnce('Dismiss', 'Put this copy aside? It will no longer be offered.', 'Dismiss this copy',
    () => dismissSnapshot(snapshot.path, dismiss));
  restore.addEventListener('click', async () => {
    snapshotStatus.textContent = '';
    const chosen = fields.filter((f) => f.checked).map((f) => f.dataset.field);
    const result = await attempt([restore], snapshotError, 'Nothing was restored: ',
      () => invoke('agent_runtime_restore_from_snapshot', { args: { snapshot_path: snapshot.path, fields: chosen } }));
    if (result === undefined) return;
    setText(snapshotStatus, 'Restored ' + result.restored + ' settings. The configuration before the restore was saved as '
      + result.safetyBackupPath + '.');
    await loadSnapshots();
  });
  actions.append(restore, dismiss.element);
  item.appendChild(actions);
  return item;
}

async function dismissSnapshot(path, dismiss) {
  snapshotStatus.textContent = '';
  const done = await attempt([dismiss.trigger], snapshotError, 'The copy was not put aside: ',
    () => invoke('agent_runtime_dismiss_snapshot', { snapshotPath: path }).then(() => true));
  if (done) await loadSnapshots();
}

async function loadSnapshots() {
  const listed = await attempt([], snapshotError, 'The saved configurations could not be read: ',
    () => invoke('agent_runtime_list_recoverable_snapshots'));
  if (!Array.isArray(listed)) return;
  const offered = listed.filter((s) => s && !s.dismissed);
  setText(snapshotIntro, offered.length
    ? 'These copies hold settings that the current configuration lacks. Choose the ones to restore.'
    : 'No saved copy holds settings that the current configuration lacks.');
  snapshotList.replaceChildren(...offered.map(renderSnapshot));
}

// --- This computer ----------------------------------------------------------------------------
// What the program finds on this computer: the rights it runs with, the antivirus exclusions
// other systems keep for its data folder, the assistant's runtime, and the applications and
// developer tools it can start.
const computer = group('This computer');
const computerFacts = document.createElement('ul');
computerFacts.className = 'facts';
const computerError = errorLine();
computer.append(computerFacts, computerError);

function namesLine(prefix, names, none) {
  if (!names.length) return prefix + none;
  const shown = names.slice(0, 12).join(', ');
  return prefix + names.length + ' (' + shown + (names.length > 12 ? ', …' : '') + ')';
}

async function loadComputer() {
  const [elevated, exclusions, runtime, apps, tools] = await Promise.allSettled([
    invoke('windows_elevated_status'), invoke('defender_exclusion_status'), invoke('agent_runtime_status'),
    invoke('apps_list'), invoke('tools_detect_installed')]);
  const lines = [];
  if (elevated.status === 'fulfilled') {
    lines.push(elevated.value.enabled === true ? 'Runs with administrator rights (as root): it should not need them.'
      : 'Runs as you, without administrator rights.');
  }
  // Where the system keeps no such list the answer is a refusal that says so.
  const noList = exclusions.status === 'rejected' && exclusions.reason && exclusions.reason.kind === 'platform_unsupported';
  if (exclusions.status === 'fulfilled') lines.push('Antivirus exclusions: set for the data folder.');
  if (noList) lines.push('Antivirus exclusions: this system keeps no exclusion list, so there is nothing to set.');
  if (runtime.status === 'fulfilled') {
    lines.push(runtime.value.ready === true ? 'The assistant\'s runtime is ready.' : 'The assistant\'s runtime is not ready.');
  }
  if (apps.status === 'fulfilled' && Array.isArray(apps.value)) {
    lines.push(namesLine('Applications it can open: ', apps.value, 'none found'));
  }
  if (tools.status === 'fulfilled' && Array.isArray(tools.value)) {
    lines.push(namesLine('Developer tools found: ', tools.value.map((t) => t.display_name), 'none'));
  }
  const failed = [elevated, noList ? runtime : exclusions, runtime, apps].find((r) => r.status === 'rejected');
  if (failed) showError(computerError, 'Part of this computer could not be checked: ', failed.reason);
  else computerError.textContent = '';
  computerFacts.replaceChildren(...lines.map((l) => text('li', '', l)));
}

onSettingsSection('settings-health', (shown) => {
  if (!shown) return;
  runCheck();
  loadDesktop();
  loadBreaker();
  loadSnapshots();
  loadComputer();
});
