// Earlier actions whose outcome nobody knows (the application ended, or the stop came, while
// they ran): one line each, with the tool, when it was closed and why. Until the owner says
// whether it happened, the same kind of action stays blocked. "It happened" and "It did not
// happen" record the owner's word in the ledger; the line then goes.
import { invoke, errorText } from './invoke.js';
import { visibleText } from './visible_text.js';
import { textElement as text, syncList, pollWhileVisible } from './polled_list.js';

const section = document.getElementById('reconcile');
const list = document.getElementById('reconcile-list');
const pollMs = 5000;


function showEmpty() {
  section.classList.toggle('shown', list.childElementCount > 0);
}

const reasons = {
  process_ended: 'the application ended while it ran',
  input_halted: 'the emergency stop came while it ran',
  halt_lease_expired: 'its time under the emergency stop ran out',
};

function when(ms) {
  const date = new Date(Number(ms));
  return Number.isFinite(date.getTime()) ? date.toLocaleString() : 'at an unknown time';
}

async function resolve(line, id, outcome) {
  const status = line.querySelector('.status');
  for (const button of line.querySelectorAll('button')) button.disabled = true;
  status.textContent = 'Recording…';
  try {
    await invoke('material_reconcile_resolve', { executionId: id, outcome });
    line.remove();
    showEmpty();
  } catch (error) {
    status.textContent = visibleText('Not recorded: ' + errorText(error));
    for (const button of line.querySelectorAll('button')) button.disabled = false;
  }
}

function renderLine(view) {
  const id = String(view.executionId);
  const line = document.createElement('li');
  line.className = 'reconcile-line';
  line.dataset.executionId = id;
  const reason = reasons[view.reason] || (view.reason ? String(view.reason) : 'the outcome was not reported');
  line.appendChild(text('span', 'what', String(view.toolName) + ' — ' + when(view.closedAtMs) + ': ' + reason));
  const happened = text('button', 'completed', 'It happened');
  const notHappened = text('button', 'failed', 'It did not happen');
  for (const button of [happened, notHappened]) button.type = 'button';
  happened.addEventListener('click', () => resolve(line, id, 'completed'));
  notHappened.addEventListener('click', () => resolve(line, id, 'failed'));
  line.append(happened, notHappened, text('span', 'status', ''));
  return line;
}

export async function refreshReconcile() {
  let views;
  try {
    views = await invoke('material_reconcile_list');
  } catch (error) {
    return;
  }
  if (!Array.isArray(views)) return;
  syncList(list, views, (v) => v.executionId, 'executionId', renderLine);
  showEmpty();
}

// Looked for only while the window is shown, and at once when it is shown again.
pollWhileVisible(refreshReconcile, pollMs);
