// The Work view's jobs: the background jobs with their state, and one job's page with its plan,
// its transcript, the controls its state allows and the approval it waits for, shown as the same
// card the conversation shows. A job's hand-off notice in the conversation (job_notices.js) opens
// the job here. Loads the first time the view is needed; polls only while the section is on screen.
import { invoke, errorText } from './invoke.js';
import { textElement as text } from './polled_list.js';
import { visibleText } from './visible_text.js';
import { renderApprovalCard } from './approvals.js';
import { openWork, sectionShown, onSectionShown } from './work.js';

const sectionId = 'work-jobs';
const section = document.getElementById(sectionId);
const pollMs = 2000;
// The transcript is read from its end; "more" asks for this many earlier events each time, up to
// the most the back end answers.
const tailStep = 50;
const tailMax = 5000;
const titleChars = 48;

const stateNames = {
  pending: 'Pending', planning: 'Planning', running: 'Running', waiting_user: 'Waiting for you',
  paused: 'Paused', done: 'Done', failed: 'Failed', cancelled: 'Cancelled',
};
const stepStateNames = { pending: 'To do', running: 'Running', done: 'Done', failed: 'Failed', skipped: 'Skipped' };

function stateName(word) { return stateNames[word] || String(word); }

// A job the owner's own words started is called by those words (the back end opens them for the
// owner's pages; the record itself keeps a placeholder); another by its label, else its goal.
function ownerRequest(job) {
  return typeof job.ownerRequest === 'string' ? job.ownerRequest.replace(/\s+/g, ' ').trim() : '';
}

function jobTitle(job) {
  const request = ownerRequest(job);
  const label = typeof job.label === 'string' ? job.label.trim() : '';
  if (label && !request) return label;
  const goal = request || String(job.goal || '').trim();
  const chars = Array.from(goal);
  return chars.length <= titleChars ? goal : chars.slice(0, titleChars).join('') + '…';
}

function timeElement(className, secs) {
  const element = document.createElement('time');
  element.className = className;
  setTime(element, secs);
  return element;
}

function setTime(element, secs) {
  if (typeof secs !== 'number') {
    element.removeAttribute('datetime');
    element.textContent = '';
    return;
  }
  const date = new Date(secs * 1000);
  element.dateTime = date.toISOString();
  element.textContent = date.toLocaleString();
}

function element(tag, className, attributes = {}) {
  const made = document.createElement(tag);
  if (className) made.className = className;
  for (const [name, value] of Object.entries(attributes)) made.setAttribute(name, value);
  return made;
}

function button(className, label, onClick) {
  const made = text('button', className, label);
  made.type = 'button';
  made.addEventListener('click', onClick);
  return made;
}

// ---- The list of jobs ----

const overview = element('div', 'jobs-overview');
const listHeading = text('h2', 'jobs-heading', 'Background jobs');
listHeading.id = 'work-jobs-heading';
const list = element('ul', 'jobs-list', { 'aria-labelledby': listHeading.id });
const empty = text('p', 'muted jobs-empty', 'No background jobs yet.');
empty.hidden = true;
const listError = element('p', 'error jobs-error', { role: 'alert' });
overview.append(listHeading, empty, list, listError);

function renderListItem(job) {
  const item = element('li', 'job');
  item.dataset.jobId = job.id;
  const open = button('open-job', '', () => openJob(item.dataset.jobId));
  const state = text('span', 'job-state', '');
  const progress = text('span', 'job-progress', '');
  const updated = timeElement('job-updated', undefined);
  item.append(open, ' ', state, ' ', progress, ' ', updated);
  return item;
}

function updateListItem(item, job) {
  const open = item.querySelector('.open-job');
  open.textContent = visibleText(jobTitle(job));
  item.querySelector('.job-state').textContent = stateName(job.status);
  item.dataset.status = job.status;
  item.querySelector('.job-progress').textContent =
    visibleText(typeof job.progress === 'string' ? job.progress : '');
  setTime(item.querySelector('.job-updated'), job.updatedAt);
}

function showList(jobs) {
  const items = new Map(Array.from(list.children).map((item) => [item.dataset.jobId, item]));
  const listed = new Set(jobs.map((job) => job.id));
  for (const [id, item] of items) if (!listed.has(id)) item.remove();
  let previous = null;
  for (const job of jobs) {
    let item = items.get(job.id);
    if (!item) item = renderListItem(job);
    updateListItem(item, job);
    // Only an item out of place moves, so the one holding the focus keeps it.
    const expected = previous ? previous.nextElementSibling : list.firstElementChild;
    if (expected !== item) list.insertBefore(item, expected);
    previous = item;
  }
  empty.hidden = jobs.length > 0;
}

async function refreshList() {
  let jobs;
  try {
    jobs = await invoke('jobs_list');
  } catch (error) {
    listError.textContent = visibleText('The jobs could not be read: ' + errorText(error));
    return;
  }
  if (!Array.isArray(jobs)) return;
  listError.textContent = '';
  showList(jobs);
}

// ---- One job's page ----

const page = element('article', 'job-page', { 'aria-labelledby': 'work-job-title' });
page.hidden = true;
const back = button('back', 'All jobs', () => closeJob());
const title = text('h3', 'job-title', '');
title.id = 'work-job-title';
title.tabIndex = -1;

const pageError = element('p', 'error job-error', { role: 'alert' });

const facts = element('dl', 'job-facts');
const factRows = {};
for (const [key, label] of [['state', 'State'], ['progress', 'Progress'], ['updated', 'Updated'], ['goal', 'Goal'],
  ['waiting', 'Waiting because'], ['failure', 'Why it failed'], ['answer', 'Answer']]) {
  const term = text('dt', 'fact-' + key, label);
  const value = key === 'updated' ? timeElement('', undefined) : text('span', '', '');
  const detail = element('dd', 'job-' + key);
  detail.appendChild(value);
  factRows[key] = { term, detail, value };
  facts.append(term, detail);
}

function setFact(key, value) {
  const row = factRows[key];
  const shown = value !== null && value !== undefined && value !== '';
  row.term.hidden = !shown;
  row.detail.hidden = !shown;
  if (key === 'updated') setTime(row.value, shown ? value : undefined);
  else row.value.textContent = shown ? visibleText(value) : '';
}

const controls = element('div', 'actions job-controls', { role: 'group', 'aria-label': 'Job controls' });
const pauseButton = button('pause', 'Pause', () => control(pauseButton, 'jobs_pause'));
const resumeButton = button('resume', 'Resume', () => control(resumeButton, 'jobs_resume'));
const cancelButton = button('cancel', 'Cancel job', () => control(cancelButton, 'jobs_cancel'));
const runButton = button('run', 'Run now', () => runNow());
controls.append(pauseButton, resumeButton, cancelButton, runButton);
const controlError = element('p', 'error job-control-error', { role: 'alert' });
const runResult = element('p', 'muted job-run-result', { role: 'status' });

const approval = element('div', 'job-approval');

const planHeading = text('h3', 'plan-heading', 'Plan');
planHeading.id = 'work-job-plan-heading';
const planEmpty = text('p', 'muted plan-empty', 'No plan yet.');
const planList = element('ol', 'job-plan', { 'aria-labelledby': planHeading.id });
const planError = element('p', 'error plan-error', { role: 'alert' });

const transcriptHeading = text('h3', 'transcript-heading', 'Transcript');
transcriptHeading.id = 'work-job-transcript-heading';
transcriptHeading.tabIndex = -1;
const more = button('more', 'Show earlier events', () => showEarlier());
const transcriptList = element('ol', 'job-transcript', { 'aria-labelledby': transcriptHeading.id });
const transcriptError = element('p', 'error transcript-error', { role: 'alert' });

page.append(back, title, pageError, facts, controls, controlError, runResult, approval, planHeading, planEmpty, planList,
  planError, transcriptHeading, more, transcriptList, transcriptError);
section.append(overview, page);

let current = null;       // the id of the job on its page
let currentJob = null;    // its record as last read
let pendingView = null;   // the approval it waits for, as last read
let currentPlanSteps = [];
// Counts the owner's acts on the job: a read that began before one ended may show the job as it
// was, so it is dropped and read again.
let acts = 0;
let tailLimit = tailStep;
let shownPlan = '';
let shownTranscript = '';
// Runs in progress by job id: a run lasts as long as the job's turns, and the other controls stay
// usable meanwhile.
const runsInFlight = new Set();

function resetPage() {
  currentJob = null;
  pendingView = null;
  currentPlanSteps = [];
  tailLimit = tailStep;
  shownPlan = '';
  shownTranscript = '';
  title.textContent = '';
  pageError.textContent = '';
  for (const key of Object.keys(factRows)) setFact(key, null);
  controlError.textContent = '';
  runResult.textContent = '';
  approval.replaceChildren();
  planList.replaceChildren();
  transcriptList.replaceChildren();
  planError.textContent = '';
  transcriptError.textContent = '';
  more.hidden = true;
  updateControls();
}

function updateControls() {
  const status = currentJob ? currentJob.status : null;
  const waitsForApproval = !!(pendingView && pendingView.job_waiting_user);
  pauseButton.hidden = !['pending', 'planning', 'running', 'waiting_user'].includes(status);
  // A job waiting for an approval goes on through its card; resuming would only ask again.
  resumeButton.hidden = !(status === 'paused' || (status === 'waiting_user' && !waitsForApproval));
  cancelButton.hidden = !['pending', 'planning', 'running', 'waiting_user', 'paused'].includes(status);
  runButton.hidden = !['pending', 'planning', 'running'].includes(status);
  runButton.disabled = !!current && runsInFlight.has(current);
  runButton.textContent = runButton.disabled ? 'Running…' : 'Run now';
}

function showJob(job) {
  currentJob = job;
  title.textContent = visibleText(jobTitle(job));
  setFact('state', stateName(job.status));
  factRows.state.detail.dataset.status = job.status;
  setFact('progress', job.progress);
  setFact('updated', job.updatedAt);
  setFact('goal', typeof job.ownerRequest === 'string' ? job.ownerRequest : job.goal);
  setFact('waiting', job.waitingReason);
  setFact('failure', job.failureReason);
  setFact('answer', job.answer);
  updateControls();
}

function showPlan(plan) {
  const steps = plan && Array.isArray(plan.steps) ? plan.steps : [];
  const key = JSON.stringify(steps.map((s) => [s.id, s.title, s.status]));
  planEmpty.hidden = steps.length > 0;
  if (key === shownPlan) return;
  shownPlan = key;
  planList.replaceChildren(...steps.map((step) => {
    const item = element('li', 'step');
    item.dataset.stepId = String(step.id);
    item.dataset.status = String(step.status);
    item.append(text('span', 'step-title', step.title), ' ',
      text('span', 'step-state', stepStateNames[step.status] || String(step.status)));
    return item;
  }));
}

function eventText(event) {
  switch (event.kind) {
    case 'user_prompt': return 'Request: ' + event.text;
    case 'plan_started': return 'Plan started (revision ' + event.plan_revision + ')';
    case 'plan_updated': return 'Plan changed (revision ' + event.plan_revision + '): ' + event.change_summary;
    case 'action': {
      let line = 'Step ' + event.step_id + ', ' + event.action_name + ': ' + (event.observation || '(no output)');
      if (typeof event.error === 'string' && event.error) line += ' — error: ' + event.error;
      return line;
    }
    case 'reflection':
      return (event.goal_achieved ? 'Checked: the goal is reached' : 'Checked: not there yet')
        + (event.notes ? ' — ' + event.notes : '');
    case 'approval_requested': return 'Asked for approval: ' + event.action_name + ' (step ' + event.step_id + ')';
    case 'approval_granted': return 'Approved: ' + event.action_name + ' (step ' + event.step_id + ')';
    case 'approval_denied': return 'Denied: ' + event.action_name + ' (step ' + event.step_id + ')';
    case 'pause': return 'Paused: ' + (event.reason === 'user_request' ? 'you paused it' : event.reason);
    case 'resume': return 'Resumed';
    case 'cancel': return 'Cancelled';
    case 'done': return 'Done: ' + event.summary;
    case 'failed': return 'Failed: ' + event.reason;
    default: return String(event.kind);
  }
}

function showTranscript(events) {
  more.hidden = !(events.length >= tailLimit && tailLimit < tailMax);
  const key = JSON.stringify(events);
  if (key === shownTranscript) return;
  shownTranscript = key;
  transcriptList.replaceChildren(...events.map((event) => {
    const item = element('li', 'event');
    item.dataset.kind = String(event.kind);
    item.append(timeElement('event-time', event.ts), ' ', text('span', 'event-text', eventText(event)));
    return item;
  }));
}

function stepTitle(stepId) {
  const step = currentPlanSteps.find((s) => s.id === stepId);
  return step ? step.title : stepId;
}

function showApproval(pending) {
  pendingView = pending && pending.job_waiting_user ? pending : null;
  const shown = approval.firstElementChild;
  const key = pendingView ? pendingView.step_id + '\n' + pendingView.action_name : null;
  // A card that failed stays to say why until it is dismissed.
  if (shown && (shown.dataset.pendingKey === key || shown.classList.contains('settled'))) return;
  approval.replaceChildren();
  if (!pendingView) return;
  const jobId = current;
  const asked = pendingView;
  const answer = (approve) => invoke('jobs_approve_action', {
    args: { job_id: jobId, step_id: asked.step_id, action_name: asked.action_name, approve },
  });
  const view = {
    toolName: asked.action_name,
    summary: 'The job waits for your approval to use ' + asked.action_name + ' in the step “'
      + stepTitle(asked.step_id) + '”. Approving lets it go on; denying pauses it.',
  };
  const card = renderApprovalCard(view, {
    approve: () => answer(true),
    deny: () => answer(false),
    settled: () => { acts += 1; refresh(); },
    approving: 'Letting the job go on…',
  });
  card.dataset.pendingKey = key;
  approval.appendChild(card);
}

async function refreshJob() {
  const id = current;
  const actsBefore = acts;
  const args = { args: { job_id: id } };
  const [job, plan, events, pending] = await Promise.allSettled([
    invoke('jobs_get', args),
    invoke('jobs_get_plan', args),
    invoke('jobs_tail_transcript', { args: { job_id: id, limit: tailLimit } }),
    invoke('jobs_pending_approval', args),
  ]);
  if (current !== id) return;
  if (acts !== actsBefore) {
    again = true;
    return;
  }
  if (job.status === 'fulfilled' && job.value) {
    pageError.textContent = '';
    showJob(job.value);
  } else if (job.status === 'rejected') {
    pageError.textContent = visibleText('The job could not be read: ' + errorText(job.reason));
  }
  if (plan.status === 'fulfilled') {
    planError.textContent = '';
    currentPlanSteps = plan.value && Array.isArray(plan.value.steps) ? plan.value.steps : [];
    showPlan(plan.value);
  } else {
    planError.textContent = visibleText('The plan could not be read: ' + errorText(plan.reason));
  }
  if (events.status === 'fulfilled' && Array.isArray(events.value)) {
    transcriptError.textContent = '';
    showTranscript(events.value);
  } else if (events.status === 'rejected') {
    transcriptError.textContent =
      visibleText('The transcript could not be read: ' + errorText(events.reason));
  }
  if (pending.status === 'fulfilled') showApproval(pending.value);
  updateControls();
}

async function control(source, command) {
  const id = current;
  controlError.textContent = '';
  source.disabled = true;
  try {
    const job = await invoke(command, { args: { job_id: id } });
    if (current === id && job && typeof job === 'object') showJob(job);
  } catch (error) {
    if (current === id) controlError.textContent = visibleText(errorText(error));
  } finally {
    source.disabled = false;
    acts += 1;
  }
  if (current === id) refresh();
}

async function runNow() {
  const id = current;
  controlError.textContent = '';
  runResult.textContent = '';
  runsInFlight.add(id);
  updateControls();
  try {
    const result = await invoke('jobs_run', { args: { job_id: id } });
    if (current === id && result) {
      let line = 'The run ended with the job ' + stateName(result.status).toLowerCase();
      if (typeof result.paused_reason === 'string' && result.paused_reason) {
        line += ' (' + result.paused_reason.replace(/_/g, ' ') + ')';
      }
      runResult.textContent = visibleText(line + '.');
    }
  } catch (error) {
    if (current === id) controlError.textContent = visibleText(errorText(error));
  } finally {
    runsInFlight.delete(id);
    acts += 1;
  }
  if (current === id) refresh();
}

async function showEarlier() {
  tailLimit = Math.min(tailLimit + tailStep, tailMax);
  await refresh();
  if (more.hidden) transcriptHeading.focus();
}

// Opens `jobId` on its page in the Work view.
export function openJob(jobId) {
  const reopened = current === jobId;
  current = jobId;
  if (!reopened) resetPage();
  overview.hidden = true;
  page.hidden = false;
  if (sectionShown(sectionId)) refresh();
  else openWork(sectionId);
  title.focus();
}

function closeJob() {
  const id = current;
  current = null;
  resetPage();
  page.hidden = true;
  overview.hidden = false;
  refresh().then(() => {
    const item = Array.from(list.children).find((li) => li.dataset.jobId === id);
    if (item) item.querySelector('.open-job').focus();
  });
}

// ---- Polling while the section is on screen ----

let timer = null;
let refreshing = null;
let again = false;

// One read at a time: a slow back end is not asked again before it answered. A refresh asked for
// meanwhile runs once that read is done, so what changed since is read too.
function refresh() {
  if (refreshing) {
    again = true;
    return refreshing;
  }
  refreshing = (async () => {
    do {
      again = false;
      try {
        await (current ? refreshJob() : refreshList());
      } catch (error) {
        console.error(error);
      }
    } while (again);
  })().finally(() => { refreshing = null; });
  return refreshing;
}

function follow() {
  const wanted = sectionShown(sectionId) && !document.hidden;
  if (wanted && timer === null) {
    refresh();
    timer = setInterval(refresh, pollMs);
  } else if (!wanted && timer !== null) {
    clearInterval(timer);
    timer = null;
  }
}

onSectionShown(sectionId, follow);
document.addEventListener('visibilitychange', follow);
follow();
