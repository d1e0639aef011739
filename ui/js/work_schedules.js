// The Work view's scheduled tasks: the owner's list of goals that start a job whenever their
// schedule falls due, with a form to create and edit one, and run now, turn on or off and delete
// (after one confirmation in the row) on each. The schedule is typed as text and checked while it
// is typed: the check waits for a pause in the typing and shows only the answer for the latest
// text, so a slow answer for an earlier text never replaces it. Everything the back end answers
// is shown as plain text.
import { invoke, errorText } from './invoke.js';
import { visibleText } from './visible_text.js';
import { textElement as text } from './polled_list.js';
import { onSectionShown, sectionShown, openWork } from './work.js';

const sectionId = 'work-schedules';
const section = document.getElementById(sectionId);
const pollMs = 5000;
const checkDelayMs = 350;
// The store's "never": no minute matches the schedule. It arrives as a double, so anything this
// large counts.
const neverAfter = 2 ** 62;
const systemTaskId = 'sleep-cycle-system';
const largestCount = 4294967295;

// One element with attributes (plain values) and children (elements or plain text).
function el(tag, attributes = {}, children = []) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (name === 'className') element.className = value;
    else if (value === true) element.setAttribute(name, '');
    else if (value !== false && value !== null && value !== undefined) element.setAttribute(name, String(value));
  }
  for (const child of children) element.append(typeof child === 'string' ? visibleText(child) : child);
  return element;
}

function button(label, className, attributes = {}) {
  return el('button', { type: 'button', className, ...attributes }, [label]);
}

// ---- Times -----------------------------------------------------------------------------------

function isoOf(seconds) {
  return new Date(seconds * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

// A time of the store (whole Unix seconds) on the owner's clock; schedules other than the
// application's own are read in UTC, so the UTC time is added where the two differ.
function timeElement(className, seconds) {
  const date = new Date(seconds * 1000);
  let shown = date.toLocaleString(undefined, {
    weekday: 'short', year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
  });
  if (date.getTimezoneOffset() !== 0) shown += ' (' + date.toISOString().slice(11, 16) + ' UTC)';
  return el('time', { className, datetime: isoOf(seconds) }, [shown]);
}

// "Next run: …" for a task's or the check's next run: null is the next check of the schedules,
// the store's largest value never.
function nextRunParts(nextRunAt) {
  if (nextRunAt === null || nextRunAt === undefined) return ['Next run: at the next check'];
  if (nextRunAt >= neverAfter) return ['Next run: never (no time matches this schedule)'];
  return ['Next run: ', timeElement('next-run', nextRunAt)];
}

function firstLine(goal) {
  const line = String(goal).split('\n')[0].trim();
  return line === '' ? '(no goal)' : line;
}

// ---- The section's parts ---------------------------------------------------------------------

const newButton = button('New scheduled task', 'primary', { id: 'schedule-new', 'aria-controls': 'schedule-form' });
const goalInput = el('textarea', { id: 'schedule-goal', rows: 3, 'aria-describedby': 'schedule-goal-error' });
const goalError = el('p', { id: 'schedule-goal-error', className: 'error' });
const exprInput = el('input', {
  id: 'schedule-expr', type: 'text', autocomplete: 'off', spellcheck: 'false',
  'aria-describedby': 'schedule-expr-check schedule-expr-help',
});
const exprHelp = el('p', { id: 'schedule-expr-help', className: 'muted' }, [
  'For example: every 30 minutes, every 2 hours, daily at 07:30, weekdays at 09:00, weekly on monday at 08:00, ' +
  'monthly on day 1 at 06:00, or five cron fields (minute hour day month weekday). Times in a schedule are UTC.',
]);
const exprCheck = el('p', { id: 'schedule-expr-check', className: 'schedule-check', role: 'status', 'aria-live': 'polite' });
const maxRunsInput = el('input', {
  id: 'schedule-max-runs', type: 'text', inputmode: 'numeric', autocomplete: 'off',
  'aria-describedby': 'schedule-max-runs-error',
});
const maxRunsError = el('p', { id: 'schedule-max-runs-error', className: 'error' });
const notesInput = el('textarea', { id: 'schedule-notes', rows: 2 });
const saveButton = el('button', { type: 'submit', className: 'primary', id: 'schedule-save' }, ['Create']);
const cancelButton = button('Cancel', '', { id: 'schedule-cancel' });
const formError = el('p', { id: 'schedule-form-error', className: 'error', role: 'alert' });
const formTitle = el('h3', { id: 'schedule-form-title' }, ['New scheduled task']);
const form = el('form', { id: 'schedule-form', className: 'schedule-form', 'aria-labelledby': 'schedule-form-title', hidden: true }, [
  formTitle,
  el('label', { for: 'schedule-goal' }, ['What the job should do']), goalInput, goalError,
  el('label', { for: 'schedule-expr' }, ['When (schedule)']), exprInput, exprCheck, exprHelp,
  el('label', { for: 'schedule-max-runs' }, ['Stop after this many runs (leave empty for no limit)']), maxRunsInput,
  maxRunsError,
  el('label', { for: 'schedule-notes' }, ['Notes (for you; the job does not see them)']), notesInput,
  el('div', { className: 'actions' }, [saveButton, cancelButton]),
  formError,
]);
const listError = el('p', { id: 'schedule-list-error', className: 'error', role: 'alert' });
const emptyNote = el('p', { id: 'schedule-empty', className: 'muted', hidden: true }, ['No scheduled tasks yet.']);
const list = el('ul', { id: 'schedule-list', 'aria-label': 'Scheduled tasks' });

section.append(
  el('h2', {}, ['Scheduled tasks']),
  el('p', { className: 'muted' }, ['Each task starts a job with its goal whenever its schedule falls due.']),
  el('div', { className: 'actions' }, [newButton]),
  form, listError, emptyNote, list,
);

// ---- The schedule's check while it is typed --------------------------------------------------

let checkSeq = 0;
let checkTimer = null;

function showCheck(ok, parts) {
  exprCheck.classList.toggle('refused', !ok);
  exprCheck.replaceChildren(...parts.map((p) => (typeof p === 'string' ? visibleText(p) : p)));
  if (ok) exprInput.removeAttribute('aria-invalid');
  else exprInput.setAttribute('aria-invalid', 'true');
}

// Every change of the text makes the answers for earlier texts stale, including one already on
// its way: only the answer whose number is still the latest is shown.
function checkSchedule(delay = checkDelayMs) {
  clearTimeout(checkTimer);
  const seq = ++checkSeq;
  const expr = exprInput.value;
  if (expr.trim() === '') {
    showCheck(true, []);
    return;
  }
  checkTimer = setTimeout(async () => {
    let answer;
    try {
      answer = await invoke('scheduled_tasks_validate_expr', { expr });
    } catch (error) {
      if (seq === checkSeq) showCheck(false, ['Could not check the schedule: ' + errorText(error)]);
      return;
    }
    if (seq !== checkSeq) return;
    if (answer && answer.ok) showCheck(true, nextRunParts(answer.next_run_at));
    else showCheck(false, [answer && typeof answer.error === 'string' ? answer.error : 'Not a schedule.']);
  }, delay);
}

exprInput.addEventListener('input', () => checkSchedule());

// ---- Create and edit -------------------------------------------------------------------------

// The task being edited (as `scheduled_tasks_get` answered it), or null while creating.
let editing = null;

function clearFormErrors() {
  for (const p of [goalError, maxRunsError, formError]) p.textContent = '';
  goalInput.removeAttribute('aria-invalid');
  maxRunsInput.removeAttribute('aria-invalid');
}

function openForm(task) {
  editing = task;
  clearFormErrors();
  formTitle.textContent = task ? 'Edit scheduled task' : 'New scheduled task';
  saveButton.textContent = task ? 'Save' : 'Create';
  goalInput.value = task ? task.goal : '';
  exprInput.value = task ? task.scheduleExpr : '';
  maxRunsInput.value = task && task.maxRuns !== null && task.maxRuns !== undefined ? String(task.maxRuns) : '';
  notesInput.value = task && typeof task.notes === 'string' ? task.notes : '';
  form.hidden = false;
  newButton.setAttribute('aria-expanded', 'true');
  checkSchedule(0);
  goalInput.focus();
}

function closeForm() {
  editing = null;
  clearTimeout(checkTimer);
  checkSeq++;
  showCheck(true, []);
  form.hidden = true;
  newButton.setAttribute('aria-expanded', 'false');
  newButton.focus();
}

function fieldError(input, errorLine, message) {
  errorLine.textContent = visibleText(message);
  input.setAttribute('aria-invalid', 'true');
  input.focus();
}

// The run limit as typed: undefined when empty, null when it is not a count.
function typedMaxRuns() {
  const typed = maxRunsInput.value.trim();
  if (typed === '') return undefined;
  if (!/^\d+$/.test(typed) || Number(typed) > largestCount) return null;
  return Number(typed);
}

// The arguments of the create, or of the update with only what the owner changed (a schedule
// sent again would move the next run); null when the form was refused on this side.
function formArgs() {
  const goal = goalInput.value.trim();
  if (goal === '') {
    fieldError(goalInput, goalError, 'Say what the job should do.');
    return null;
  }
  const maxRuns = typedMaxRuns();
  if (maxRuns === null) {
    fieldError(maxRunsInput, maxRunsError, 'Enter a whole number from 0 to ' + largestCount + ', or leave it empty.');
    return null;
  }
  if (!editing) {
    const args = { goal: goalInput.value, schedule_expr: exprInput.value };
    if (maxRuns !== undefined) args.max_runs = maxRuns;
    if (notesInput.value !== '') args.notes = notesInput.value;
    return args;
  }
  const args = { task_id: editing.id };
  if (goal !== editing.goal) args.goal = goalInput.value;
  if (exprInput.value !== editing.scheduleExpr) args.schedule_expr = exprInput.value;
  const hadLimit = editing.maxRuns !== null && editing.maxRuns !== undefined;
  if (maxRuns === undefined && hadLimit) {
    // A stored limit can be changed but not taken away.
    fieldError(maxRunsInput, maxRunsError, 'A run limit cannot be removed once set; enter a larger number instead.');
    return null;
  }
  if (maxRuns !== undefined && maxRuns !== editing.maxRuns) args.max_runs = maxRuns;
  if (notesInput.value !== (typeof editing.notes === 'string' ? editing.notes : '')) args.notes = notesInput.value;
  return args;
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  clearFormErrors();
  const args = formArgs();
  if (!args) return;
  const wasEditing = editing;
  if (wasEditing && Object.keys(args).length === 1) {
    closeForm();
    return;
  }
  saveButton.disabled = true;
  // The save checks the schedule itself: its answer replaces a check still waiting or on its way.
  clearTimeout(checkTimer);
  const seq = ++checkSeq;
  try {
    await invoke(wasEditing ? 'scheduled_tasks_update' : 'scheduled_tasks_create', { args });
  } catch (error) {
    // The goal was checked here, so a refusal as invalid is the schedule's.
    if (error && error.kind === 'invalid') {
      if (seq === checkSeq) showCheck(false, [errorText(error)]);
      exprInput.focus();
    } else {
      formError.textContent = visibleText((wasEditing ? 'Not saved: ' : 'Not created: ') + errorText(error));
      if (seq === checkSeq) checkSchedule(0);
    }
    return;
  } finally {
    saveButton.disabled = false;
  }
  closeForm();
  await refresh();
});

newButton.setAttribute('aria-expanded', 'false');
newButton.addEventListener('click', () => openForm(null));
cancelButton.addEventListener('click', closeForm);
form.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') {
    // The form closes first; the view itself closes on a second Escape.
    event.stopPropagation();
    closeForm();
  }
});

// ---- The list --------------------------------------------------------------------------------

// What the last action on a row said, kept across the row being drawn again: id → {status, error}.
const rowMessages = new Map();
// The rows asking to confirm a delete; a refresh leaves them as they are.
const confirming = new Set();

function setRowMessage(id, message) {
  rowMessages.set(id, message);
  const row = rowOf(id);
  if (row) showRowMessage(row, message);
}

function showRowMessage(row, message) {
  row.querySelector('.row-error').textContent = visibleText(message && message.error ? message.error : '');
  const status = row.querySelector('.row-status');
  status.replaceChildren();
  if (message && message.status) {
    status.append(visibleText(message.status));
    if (message.toJobs) {
      const jobs = button('Show jobs', 'link show-jobs');
      jobs.addEventListener('click', () => openWork('work-jobs'));
      status.append(' ', jobs);
    }
  }
}

function rowOf(id) {
  return Array.from(list.children).find((row) => row.dataset.taskId === id) || null;
}

function stateText(task) {
  if (typeof task.held === 'string') return 'Held: ' + task.held;
  return task.enabled ? 'On' : 'Off';
}

function runsText(task) {
  const runs = 'Runs: ' + task.runCount;
  return task.maxRuns === null || task.maxRuns === undefined ? runs : runs + ' of ' + task.maxRuns;
}

function renderTask(task) {
  const id = String(task.id);
  const title = firstLine(task.goal);
  const system = id === systemTaskId;
  const row = el('li', { className: 'schedule-task' });
  row.dataset.taskId = id;
  row.append(text('h3', 'goal', title));
  if (String(task.goal).trim() !== title) {
    row.append(el('details', {}, [el('summary', {}, ['The whole goal']), text('pre', 'goal-text', task.goal)]));
  }
  row.append(el('p', { className: 'when' }, [
    text('code', 'expr', task.scheduleExpr), ' · ', text('span', 'state', stateText(task)),
  ]));
  const lastRun = task.lastRunAt === null || task.lastRunAt === undefined
    ? ['Last run: never'] : ['Last run: ', timeElement('last-run', task.lastRunAt)];
  row.append(el('p', { className: 'runs' }, [
    ...nextRunParts(task.nextRunAt), ' · ', ...lastRun, ' · ', text('span', 'count', runsText(task)),
  ]));
  // The nightly task's stored note names a setting that is not there; the row says how it is
  // turned off instead.
  if (!system && typeof task.notes === 'string' && task.notes !== '') row.append(text('p', 'notes muted', task.notes));
  if (system) {
    row.append(text('p', 'muted', 'Kept by the application: each night it looks over what Quillmere learned and '
      + 'repairs its memory. Its goal and schedule are put back at every start; Turn off below stops it.'));
  }

  const actions = el('div', { className: 'actions' });
  const named = (verb) => ({ 'aria-label': verb + ': ' + visibleText(title) });
  if (!system) {
    const edit = button('Edit', 'edit', named('Edit'));
    edit.addEventListener('click', () => editTask(id));
    actions.append(edit);
  }
  const runNow = button('Run now', 'run-now', named('Run now'));
  runNow.addEventListener('click', () => runTask(id, runNow));
  const on = task.enabled && typeof task.held !== 'string';
  const toggle = button(on ? 'Turn off' : 'Turn on', 'toggle', named(on ? 'Turn off' : 'Turn on'));
  toggle.addEventListener('click', () => setEnabled(id, !on, toggle));
  actions.append(runNow, toggle);
  if (!system) {
    const remove = button('Delete', 'delete', named('Delete'));
    remove.addEventListener('click', () => askDelete(id, title));
    actions.append(remove);
  }
  row.append(actions, el('p', { className: 'row-error error' }), el('p', { className: 'row-status muted', role: 'status' }));
  showRowMessage(row, rowMessages.get(id));
  return row;
}

// A task file that does not load: no tick runs it; the owner may delete it.
function renderDamaged(entry) {
  const id = String(entry.id);
  const row = el('li', { className: 'schedule-task damaged' });
  row.dataset.taskId = id;
  row.append(text('h3', 'goal', 'Unreadable task ' + id));
  row.append(text('p', 'damage', 'Its file cannot be read, so it never runs: ' + entry.damaged));
  const remove = button('Delete', 'delete', { 'aria-label': 'Delete: unreadable task ' + visibleText(id) });
  remove.addEventListener('click', () => askDelete(id, 'unreadable task ' + id));
  row.append(el('div', { className: 'actions' }, [remove]), el('p', { className: 'row-error error' }),
    el('p', { className: 'row-status muted', role: 'status' }));
  showRowMessage(row, rowMessages.get(id));
  return row;
}

// Brings the list in line with `entries`. A row whose task did not change stays as it is (and so
// keeps the focus); a changed one is drawn again, its focused button focused again.
function showList(entries) {
  const rows = [];
  for (const entry of entries) {
    const id = String(entry.id);
    const drawn = JSON.stringify(entry);
    let row = rowOf(id);
    if (!row || (row.dataset.drawn !== drawn && !confirming.has(id))) {
      const fresh = typeof entry.damaged === 'string' ? renderDamaged(entry) : renderTask(entry);
      fresh.dataset.drawn = drawn;
      if (row && row.contains(document.activeElement)) {
        const focused = document.activeElement.classList[0];
        row.replaceWith(fresh);
        const again = focused && fresh.querySelector('.' + focused);
        if (again) again.focus();
      } else if (row) {
        row.replaceWith(fresh);
      }
      row = fresh;
    }
    rows.push(row);
  }
  rows.forEach((row, at) => {
    if (list.children[at] !== row) list.insertBefore(row, list.children[at] || null);
  });
  while (list.children.length > rows.length) list.lastElementChild.remove();
  const ids = new Set(entries.map((e) => String(e.id)));
  for (const id of Array.from(confirming)) if (!ids.has(id)) confirming.delete(id);
  for (const id of Array.from(rowMessages.keys())) if (!ids.has(id)) rowMessages.delete(id);
  emptyNote.hidden = entries.length > 0;
}

// The newest refresh wins: an older listing that answers late is dropped.
let listSeq = 0;
async function refresh() {
  const seq = ++listSeq;
  let entries;
  try {
    entries = await invoke('scheduled_tasks_list');
  } catch (error) {
    if (seq === listSeq) listError.textContent = visibleText('Could not list the scheduled tasks: ' + errorText(error));
    return;
  }
  if (seq !== listSeq || !Array.isArray(entries)) return;
  listError.textContent = '';
  showList(entries);
}

// ---- Row actions -----------------------------------------------------------------------------

async function editTask(id) {
  setRowMessage(id, null);
  let task;
  try {
    task = await invoke('scheduled_tasks_get', { args: { task_id: id } });
  } catch (error) {
    setRowMessage(id, { error: 'Could not open the task: ' + errorText(error) });
    return;
  }
  openForm(task);
}

async function runTask(id, control) {
  control.disabled = true;
  setRowMessage(id, { status: 'Starting its job…' });
  try {
    await invoke('scheduled_tasks_run_now', { args: { task_id: id } });
    rowMessages.set(id, { status: 'Its job was started.', toJobs: true });
  } catch (error) {
    rowMessages.set(id, { error: 'Not run: ' + errorText(error) });
  }
  control.disabled = false;
  const row = rowOf(id);
  if (row) showRowMessage(row, rowMessages.get(id));
  await refresh();
}

async function setEnabled(id, enabled, control) {
  control.disabled = true;
  setRowMessage(id, null);
  try {
    await invoke('scheduled_tasks_update', { args: { task_id: id, enabled } });
  } catch (error) {
    rowMessages.set(id, { error: (enabled ? 'Not turned on: ' : 'Not turned off: ') + errorText(error) });
  }
  control.disabled = false;
  const row = rowOf(id);
  if (row) showRowMessage(row, rowMessages.get(id));
  await refresh();
}

// Delete asks once, in the row: the row's buttons give way to a question with Delete and Keep.
function askDelete(id, title) {
  const row = rowOf(id);
  if (!row) return;
  confirming.add(id);
  setRowMessage(id, null);
  const actions = row.querySelector('.actions');
  const sure = button('Delete', 'confirm-delete', { 'aria-label': 'Delete for good: ' + visibleText(title) });
  const keep = button('Keep', 'keep', { 'aria-label': 'Keep: ' + visibleText(title) });
  const question = el('div', { className: 'actions confirm', role: 'group', 'aria-label': 'Delete this task?' }, [
    text('span', 'question', 'Delete this task for good?'), sure, keep,
  ]);
  keep.addEventListener('click', () => {
    confirming.delete(id);
    question.replaceWith(actions);
    const again = actions.querySelector('.delete');
    if (again) again.focus();
    refresh();
  });
  sure.addEventListener('click', async () => {
    sure.disabled = true;
    keep.disabled = true;
    try {
      await invoke('scheduled_tasks_delete', { args: { task_id: id } });
    } catch (error) {
      sure.disabled = false;
      keep.disabled = false;
      setRowMessage(id, { error: 'Not deleted: ' + errorText(error) });
      return;
    }
    confirming.delete(id);
    rowMessages.delete(id);
    if (editing && editing.id === id) closeForm();
    newButton.focus();
    await refresh();
  });
  actions.replaceWith(question);
  keep.focus();
}

// ---- Polling while on screen -----------------------------------------------------------------

let poll = null;
function followShown() {
  const shown = sectionShown(sectionId) && !document.hidden;
  if (shown && poll === null) {
    refresh();
    poll = setInterval(refresh, pollMs);
  } else if (!shown && poll !== null) {
    clearInterval(poll);
    poll = null;
  }
}
onSectionShown(sectionId, followShown);
document.addEventListener('visibilitychange', followShown);
