// Settings, Approvals: the material actions that may run without a card. Each switch is a standing
// auto-approval; the held call still passes the broker's full re-verification, only the owner's
// question is skipped. After every change the switches show the list the back end saved.
// The held calls themselves stay on the conversation's cards.
import { invoke } from '../invoke.js';
import { onSettingsSection } from '../settings.js';
import { text, switchControl, errorLine, setText, showError, when } from './controls.js';

// The material tools that the generic approval can run, and therefore the only ones an
// auto-approval can apply to, with their action labels.
export const autoApprovableTools = [
  ['browser.fillSensitive', 'Fill a sensitive field in the managed browser'],
  ['browser.submit', 'Submit a form in the managed browser'],
  ['channels.enableTeams', 'Enable the Teams channel'],
  ['files.deletePermanent', 'Permanently delete files'],
  ['git.rewrite', 'Rewrite Git history or force-push'],
  ['mcp.call', 'Call an external MCP tool'],
  ['security.rotateDeviceIdentity', "Rotate this device's identity"],
  ['vault.get', 'Read a stored credential'],
];

const panel = document.getElementById('settings-approvals');
const list = document.createElement('ul');
list.className = 'auto-approvals';
const error = errorLine();
panel.append(
  text('h2', '', 'Approvals'),
  text('p', 'muted', 'Material actions wait for your approval on a card in the conversation. Switch one on here '
    + 'to let Quillmere run it without asking; it is still checked against your account and this device each time.'),
  list, error);

const rows = new Map();  // tool name -> {input, since}

function addRow(toolName, label) {
  const item = document.createElement('li');
  item.dataset.toolName = toolName;
  const control = switchControl(label);
  const since = text('p', 'muted since', '');
  item.append(control.row, since);
  list.appendChild(item);
  const row = { input: control.input, since };
  rows.set(toolName, row);
  control.input.addEventListener('change', () => change(toolName, row));
  return row;
}

for (const [toolName, label] of autoApprovableTools) addRow(toolName, label);

function setDisabled(disabled) {
  for (const row of rows.values()) row.input.disabled = disabled;
}

// Brings the switches in line with the saved list; an entry this page does not know yet gets its
// own row under the label it was saved with.
function show(entries) {
  const enabled = new Map();
  for (const entry of Array.isArray(entries) ? entries : []) {
    if (entry && typeof entry.toolName === 'string') enabled.set(entry.toolName, entry);
  }
  for (const [toolName, entry] of enabled) {
    if (!rows.has(toolName)) addRow(toolName, typeof entry.actionLabel === 'string' ? entry.actionLabel : toolName);
  }
  for (const [toolName, row] of rows) {
    const entry = enabled.get(toolName);
    row.input.checked = !!entry;
    setText(row.since, entry ? 'Runs without asking since ' + when(entry.enabledAtMs) : '');
  }
}

async function load() {
  error.textContent = '';
  setDisabled(true);
  try {
    show(await invoke('material_auto_approval_list'));
  } catch (e) {
    showError(error, 'The auto-approvals could not be read: ', e);
  } finally {
    setDisabled(false);
  }
}

async function change(toolName, row) {
  const wanted = row.input.checked;
  row.input.checked = !wanted;
  error.textContent = '';
  setDisabled(true);
  try {
    show(await invoke('material_auto_approval_set', { args: { toolName, enabled: wanted } }));
  } catch (e) {
    showError(error, 'The auto-approval was not changed: ', e);
  } finally {
    setDisabled(false);
    row.input.focus();
  }
}

onSettingsSection('settings-approvals', (shown) => { if (shown) load(); });
