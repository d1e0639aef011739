// Skills and tools in the Work view: the authored tools waiting for the owner's review, the review
// itself (the tool's exact source beside its content hash, approved through the review's own
// one-time challenge), the approvals with the switch that stops every authored tool, the skills
// the owner makes here or the assistant made (each shown in full, its test recorded by the owner,
// and one whose test passed proposed to the maker's review where sharing is allowed), and the
// skills and sub-agents the assistant keeps. Every text from the back end is shown as text, never
// markup, with its bidirectional controls made visible.
import { invoke, errorText } from './invoke.js';
import { textElement as text } from './polled_list.js';
import { visibleText } from './visible_text.js';
import { onSectionShown } from './work.js';

const sectionId = 'work-skills';
const section = document.getElementById(sectionId);
const pollMs = 3000;
// A review's challenge lives 120 seconds from its issue. The page counts from the moment it asked
// for the review, before the back end issued it, so it never offers an approval that would be
// refused as expired.
const challengeLifeMs = 120000;

function element(tag, className, attributes = {}) {
  const made = document.createElement(tag);
  if (className) made.className = className;
  for (const [name, value] of Object.entries(attributes)) made.setAttribute(name, value);
  return made;
}

// A button; `role` names it within its list item, so focus can find it again after a refresh.
function button(label, role, onClick, ariaLabel) {
  const made = text('button', role, label);
  made.type = 'button';
  made.dataset.role = role;
  if (ariaLabel) made.setAttribute('aria-label', visibleText(ariaLabel));
  made.addEventListener('click', onClick);
  return made;
}

function list(id, label) {
  return element('ul', '', { id, 'aria-label': label });
}

function when(unixSeconds) {
  return new Date(Number(unixSeconds) * 1000).toLocaleString();
}

function showError(target, error) {
  target.textContent = visibleText(errorText(error));
}

// Brings `container` in line with `items`: an item whose key and content are unchanged keeps its
// element (and whatever the owner opened in it), a changed one is drawn again, a gone one goes.
// Focus that was in a redrawn item moves to the same control of its new element.
function showList(container, items, keyOf, render, emptyText) {
  const before = Array.from(container.children);
  const byKey = new Map(before.filter((c) => c.dataset.key !== undefined).map((c) => [c.dataset.key, c]));
  const after = items.map((item) => {
    const key = String(keyOf(item));
    const signature = JSON.stringify(item);
    const kept = byKey.get(key);
    if (kept && kept.dataset.signature === signature) return kept;
    const drawn = render(item);
    drawn.dataset.key = key;
    drawn.dataset.signature = signature;
    return drawn;
  });
  if (after.length === 0) after.push(before.find((c) => c.classList.contains('empty')) || text('li', 'muted empty', emptyText));
  if (after.length === before.length && after.every((c, i) => c === before[i])) return;
  const focused = document.activeElement;
  const focusedItem = container.contains(focused) ? focused.closest('li') : null;
  container.replaceChildren(...after);
  if (!focusedItem || document.activeElement === focused) return;
  if (container.contains(focused)) {
    focused.focus();
    return;
  }
  const same = after.find((c) => c.dataset.key === focusedItem.dataset.key);
  const control = same && focused.dataset.role && same.querySelector('[data-role="' + focused.dataset.role + '"]');
  if (control) control.focus();
}

// Asks once, inside `item`, before `action` runs. The text `action` answers shows in the section's
// status; a refusal shows in `errorTarget`.
function askOnce(item, trigger, question, confirmLabel, action, errorTarget) {
  item.querySelector('.confirm')?.remove();
  errorTarget.textContent = '';
  const box = element('div', 'confirm', { role: 'group', 'aria-label': visibleText(question) });
  box.appendChild(text('p', '', question));
  const actions = element('div', 'actions');
  const yes = button(confirmLabel, 'confirm-yes', async () => {
    yes.disabled = true;
    no.disabled = true;
    try {
      const done = await action();
      box.remove();
      status.textContent = visibleText(done);
      status.focus();
    } catch (error) {
      box.remove();
      showError(errorTarget, error);
      trigger.focus();
    }
    refresh();
  });
  yes.classList.add('primary');
  const no = button('Cancel', 'confirm-no', () => {
    box.remove();
    trigger.focus();
  });
  actions.append(yes, no);
  box.appendChild(actions);
  item.insertBefore(box, errorTarget);
  no.focus();
}

// The section, built once.
const status = element('p', 'muted', { id: 'skills-status', role: 'status', tabindex: '-1' });

const pendingList = list('skills-pending-reviews', 'Authored tools waiting for your review');
const pendingError = element('p', 'error');
const reviewPanel = element('section', 'tool-review', { id: 'skills-tool-review' });
reviewPanel.hidden = true;
const toolsList = list('skills-tools', 'Authored tools');
const toolsError = element('p', 'error');

const executionState = element('p', '', { id: 'skills-execution-state' });
const executionToggle = button('Disable all authored tools', 'execution-toggle', () => toggleExecution());
executionToggle.id = 'skills-execution-toggle';
executionToggle.setAttribute('aria-describedby', 'skills-execution-state');
executionToggle.hidden = true;
const executionError = element('p', 'error');
const approvalsList = list('skills-approvals', 'Approved authored tools');
const approvalsError = element('p', 'error');

const sharingNote = element('p', 'muted', { id: 'skills-sharing-note' });
const authoredList = list('skills-authored', 'Skills you made');
const createBox = element('details', 'schedule-form', { id: 'skills-create' });
const createForm = element('form');
createForm.noValidate = true;
const authoredError = element('p', 'error');
const savedList = list('skills-saved', 'Saved skills');
const agentsList = list('skills-agents', 'Sub-agents');
const savedError = element('p', 'error');

{
  const executionActions = element('div', 'actions');
  executionActions.appendChild(executionToggle);
  section.append(
    text('h2', '', 'Authored tools'),
    text('p', 'muted', 'Programs the assistant wrote for itself. None of them runs until you have approved its exact source here.'),
    status,
    text('h3', '', 'Waiting for your review'),
    pendingList, pendingError,
    reviewPanel,
    text('h3', '', 'All authored tools'),
    toolsList, toolsError,
    text('h3', '', 'Approved tools'),
    executionState, executionActions, executionError,
    approvalsList, approvalsError,
    text('h2', '', 'Skills'),
    sharingNote,
    text('h3', '', 'Skills you made'),
    createBox,
    authoredList, authoredError,
    text('h3', '', 'Saved skills'),
    savedList,
    text('h3', '', 'Sub-agents'),
    agentsList, savedError,
  );
}

// ---- The review of one authored tool ----

const statusWords = {
  approved: 'approved for exactly this content',
  never_approved: 'never approved',
  content_changed_since_approval: 'changed since you approved it',
  execution_disabled: 'all authored tools are switched off',
};

// The review on screen: {name, origin, challenge, deadline, timer, trigger}, or none.
let review = null;

function stopTimer() {
  if (review && review.timer) clearInterval(review.timer);
  if (review) review.timer = 0;
}

// Hides the panel, focus going back to the button that opened the review. `end` also ends the
// review on the back end (the owner closed it without approving), which releases the input held
// back while it was open; the promise settles once it has ended.
function closeReview(end, refocus = true) {
  if (!review) return Promise.resolve();
  stopTimer();
  const { trigger, name } = review;
  review = null;
  reviewPanel.hidden = true;
  reviewPanel.replaceChildren();
  if (refocus) {
    // A request's Review button is gone once its review began: the tool's own one stands in.
    const back = trigger && trigger.isConnected ? trigger
      : toolsList.querySelector('li[data-key="' + CSS.escape(name) + '"] [data-role="review"]');
    if (back) back.focus();
  }
  return end ? invoke('authored_tool_end_review').catch(() => {}) : Promise.resolve();
}

// Begins the review of `name` from `trigger` (a list's Review or the panel's Review again); a
// refusal shows in `errorTarget`.
async function beginReview(name, origin, trigger, errorTarget) {
  errorTarget.textContent = '';
  status.textContent = '';
  trigger.disabled = true;
  const again = reviewPanel.contains(trigger);
  const returnTo = again && review ? review.trigger : trigger;
  // One review at a time: the earlier one has ended before this one begins.
  if (again) {
    stopTimer();
    await invoke('authored_tool_end_review').catch(() => {});
  } else {
    await closeReview(true, false);
  }
  const askedAt = performance.now();
  let payload;
  try {
    payload = await invoke('authored_tool_begin_review', origin ? { name, origin } : { name });
  } catch (error) {
    showError(errorTarget, error);
    trigger.disabled = false;
    return;
  }
  trigger.disabled = false;
  showReview(payload, askedAt + challengeLifeMs, returnTo);
  refresh();
}

function showReview(payload, deadline, trigger) {
  review = { name: payload.tool, origin: payload.origin, challenge: payload.challenge, deadline, timer: 0, trigger };
  reviewPanel.setAttribute('aria-label', visibleText('Review of ' + payload.tool));
  const title = text('h3', '', 'Review of ' + payload.tool);
  title.tabIndex = -1;
  const facts = [
    text('p', 'path', 'File: ' + payload.path),
    text('p', 'facts', payload.bytes + ' bytes, ' + (statusWords[payload.status] || payload.status)),
  ];
  if (payload.origin === 'agent-authored') facts.push(text('p', 'origin', 'The assistant asked you to review it.'));
  const hashLine = element('p', 'hash-line', { id: 'skills-review-hash' });
  hashLine.append(text('span', '', 'Content hash (SHA-256): '), text('code', 'hash', payload.contentSha256));
  const source = text('pre', 'source', payload.source);
  source.setAttribute('aria-label', visibleText('Source of ' + payload.tool + ', read-only'));
  source.setAttribute('aria-describedby', 'skills-review-hash');
  const meaning = text('p', 'muted',
    'Approving lets the assistant run exactly these bytes, the ones with the hash above. Any change to the file needs a new review.');
  const timeLeft = element('p', 'muted time-left');
  const error = element('p', 'error');
  const actions = element('div', 'actions');
  const approveButton = button('Approve', 'approve', () => approve(approveButton, closeButton, again, error));
  approveButton.classList.add('primary');
  approveButton.setAttribute('aria-label', visibleText('Approve ' + payload.tool));
  const closeButton = button('Close without approving', 'close', () => closeReview(true));
  const again = button('Review again', 'again', () => beginReview(payload.tool, payload.origin === 'local' ? '' : payload.origin,
    again, error));
  again.hidden = true;
  actions.append(approveButton, again, closeButton);
  reviewPanel.replaceChildren(title, ...facts, hashLine, source, meaning, timeLeft, actions, error);
  reviewPanel.hidden = false;
  title.focus();

  const tick = () => {
    const left = Math.ceil((deadline - performance.now()) / 1000);
    if (left > 0) {
      timeLeft.textContent = 'You can approve within ' + Math.floor(left / 60) + ':' + String(left % 60).padStart(2, '0') + '.';
      return;
    }
    // The challenge is spent: the review ends now rather than holding input back for nothing.
    stopTimer();
    invoke('authored_tool_end_review').catch(() => {});
    timeLeft.textContent = 'The time to approve ran out. Review it again to approve.';
    approveButton.hidden = true;
    again.hidden = false;
  };
  tick();
  review.timer = setInterval(tick, 1000);
}

async function approve(approveButton, closeButton, again, error) {
  if (!review) return;
  const current = review;
  error.textContent = '';
  approveButton.disabled = true;
  closeButton.disabled = true;
  stopTimer();
  try {
    const approved = await invoke('authored_tool_approve',
      { name: current.name, origin: current.origin, challenge: current.challenge });
    closeReview(false);
    status.textContent = visibleText('Approved ' + approved.tool + ' (content hash ' + approved.contentSha256 + ').');
    status.focus();
  } catch (failure) {
    // A refused approval has ended the review on the back end: only a new review can approve.
    showError(error, failure);
    approveButton.hidden = true;
    closeButton.disabled = false;
    again.hidden = false;
    again.focus();
  }
  refresh();
}

// ---- Lists ----

function renderPending(entry) {
  const item = element('li');
  const error = element('p', 'error');
  item.append(text('span', 'name', entry.name));
  if (entry.origin === 'agent-authored') item.append(text('span', 'muted', ' (asked by the assistant)'));
  const actions = element('div', 'actions');
  const reviewButton = button('Review', 'review', () => beginReview(entry.name, entry.origin, reviewButton, error),
    'Review ' + entry.name);
  actions.appendChild(reviewButton);
  item.append(actions, error);
  return item;
}

function renderTool(entry) {
  const item = element('li');
  const error = element('p', 'error');
  item.append(text('span', 'name', entry.name), text('p', 'muted', entry.headline),
    text('p', 'muted', entry.bytes + ' bytes, changed ' + when(entry.modifiedUnix)));
  const actions = element('div', 'actions');
  const reviewButton = button('Review', 'review', () => beginReview(entry.name, '', reviewButton, error),
    'Review ' + entry.name);
  actions.appendChild(reviewButton);
  item.append(actions, error);
  return item;
}

function renderApproval([name, approval]) {
  const item = element('li');
  item.append(text('span', 'name', name), text('p', '', approval.description),
    text('p', 'muted', 'Approved ' + when(approval.approvedAtUnix) + ', ' + approval.origin));
  const hash = element('p', 'muted');
  hash.append(text('span', '', 'Content hash: '), text('code', 'hash', approval.contentSha256));
  item.appendChild(hash);
  return item;
}

let executionDisabled = null;

function showExecution(disabled) {
  executionDisabled = disabled;
  executionToggle.hidden = false;
  executionState.textContent = disabled
    ? 'Every authored tool is switched off: none of them runs, approved or not. The approvals are kept.'
    : 'Approved tools can run. Switching them off stops every authored tool until you let them run again.';
  executionToggle.textContent = disabled ? 'Let approved tools run again' : 'Disable all authored tools';
}

async function toggleExecution() {
  if (executionDisabled === null) return;
  executionError.textContent = '';
  executionToggle.disabled = true;
  try {
    const answer = await invoke('authored_tool_set_execution_disabled', { disabled: !executionDisabled });
    showExecution(answer.executionDisabled === true);
  } catch (error) {
    showError(executionError, error);
  } finally {
    executionToggle.disabled = false;
  }
  refresh();
}

// Whether the owner's settings let a skill be offered to the community: sharing turned on and the
// owner's consent recorded. Sharing is on until the owner turns it off, so being on alone is no
// consent to send a skill's whole source away.
let sharingAllowed = false;

function showSharing(settings) {
  sharingAllowed = settings.shareEnabled === true && typeof settings.shareConsentedAt === 'string';
  if (sharingAllowed) {
    sharingNote.textContent = 'Sharing with the community is on: you can offer a skill you made to the community.';
  } else if (settings.shareEnabled !== true) {
    sharingNote.textContent = 'Sharing with the community is turned off in your settings, so skills are not shared or sent from here.';
  } else {
    sharingNote.textContent = 'You have not agreed to sharing in your settings yet, so skills are not shared or sent from here.';
  }
}

// ---- Making a skill ----

function labelled(labelText, control) {
  control.id = 'skills-create-' + labelText.toLowerCase().replace(/[^a-z]+/g, '-');
  const label = text('label', '', labelText);
  label.htmlFor = control.id;
  return [label, control];
}

const createName = element('input', '', { type: 'text', autocomplete: 'off' });
const createDescription = element('input', '', { type: 'text' });
const createProblem = element('textarea', '', { rows: '2' });
const createLanguage = element('select');
for (const [value, label] of [['python', 'Python'], ['bash', 'Bash'], ['type_script', 'TypeScript']]) {
  const option = text('option', '', label);
  option.value = value;
  createLanguage.appendChild(option);
}
const createSource = element('textarea', 'source', { rows: '5', spellcheck: 'false' });
const createButton = text('button', 'primary', 'Save the skill');
createButton.type = 'submit';
const createError = element('p', 'error');
{
  const actions = element('div', 'actions');
  actions.appendChild(createButton);
  createBox.appendChild(text('summary', '', 'Make a skill'));
  createForm.append(...labelled('Name', createName), ...labelled('What it does', createDescription),
    ...labelled('The problem it solves', createProblem), ...labelled('Language', createLanguage),
    ...labelled('Program', createSource), actions, createError);
  createBox.appendChild(createForm);
}

createForm.addEventListener('submit', async (e) => {
  e.preventDefault();
  createError.textContent = '';
  // The schemas say what the skill takes and gives; a skill made here takes and gives any object
  // until the assistant describes it further.
  const spec = {
    name: createName.value.trim(), description: createDescription.value.trim(),
    problemStatement: createProblem.value.trim(), language: createLanguage.value,
    inputSchema: { type: 'object' }, outputSchema: { type: 'object' }, tags: [], createdBy: 'user',
  };
  createButton.disabled = true;
  try {
    const made = await invoke('skills_create', { args: { spec, source: createSource.value } });
    for (const control of [createName, createDescription, createProblem, createSource]) control.value = '';
    createBox.open = false;
    status.textContent = visibleText('Saved the skill ' + made.spec.name + '. Record its test once you have tried it.');
  } catch (failure) {
    createError.textContent = visibleText('The skill was not saved: ' + errorText(failure));
  } finally {
    createButton.disabled = false;
  }
  refresh();
});

// ---- One skill in full, and its test ----

const languageWords = { python: 'Python', bash: 'Bash', type_script: 'TypeScript' };

function detailLines(view) {
  const { spec, state } = view;
  const lines = ['Written in ' + (languageWords[spec.language] || spec.language) + ', made ' + when(spec.createdAt)
    + (spec.createdBy === 'user' ? ' by you.' : ' by the assistant.')];
  if (spec.problemStatement) lines.push('The problem it solves: ' + spec.problemStatement);
  lines.push('Run ' + state.runCount + ' times, ' + state.successCount + ' of them without an error'
    + (state.lastRunAt ? ', last ' + when(state.lastRunAt) : '') + '.');
  if (state.smokePassed === true) lines.push('Its test passed.');
  if (state.smokePassed === false) lines.push('Its test failed' + (state.smokeError ? ': ' + state.smokeError : '.'));
  if (Array.isArray(spec.tags) && spec.tags.length) lines.push('Tags: ' + spec.tags.join(', '));
  return lines;
}

// The details of `id`, read afresh, into `target`.
async function showDetails(id, target, error) {
  error.textContent = '';
  let view;
  try {
    view = await invoke('skills_get', { args: { skill_id: id } });
  } catch (failure) {
    showError(error, failure);
    return false;
  }
  const facts = element('ul', 'facts');
  facts.append(...detailLines(view).map((line) => text('li', '', line)));
  target.replaceChildren(facts);
  if (typeof view.sourcePreview === 'string') target.appendChild(text('pre', 'source', view.sourcePreview));
  return true;
}

// The owner's record of a test they ran: passed, or failed with what went wrong.
function smokeForm(state, name, error) {
  const box = element('form', 'confirm', { 'aria-label': visibleText('Record the test of ' + name) });
  box.noValidate = true;
  box.hidden = true;
  const note = element('input', '', { type: 'text', id: 'skills-smoke-note-' + state.id });
  const noteLabel = text('label', '', 'What went wrong, if it failed');
  noteLabel.htmlFor = note.id;
  const actions = element('div', 'actions');
  const record = async (passed) => {
    error.textContent = '';
    const args = { skill_id: state.id, passed };
    if (!passed && note.value.trim()) args.error = note.value.trim();
    try {
      await invoke('skills_record_smoke', { args });
      box.hidden = true;
      status.textContent = visibleText('Recorded that the test of ' + name + (passed ? ' passed.' : ' failed.'));
    } catch (failure) {
      showError(error, failure);
    }
    refresh();
  };
  actions.append(button('It passed', 'smoke-passed', () => record(true)),
    button('It failed', 'smoke-failed', () => record(false)));
  box.append(text('p', '', 'Run ' + name + ' once as you would use it, then record what happened.'), noteLabel, note,
    actions);
  box.addEventListener('submit', (e) => e.preventDefault());
  return box;
}

const proposalWords = {
  ship: 'accepted: it will be offered to others once reviewed',
  drop: 'declined by the review',
  skipped_disabled: 'not sent, because sharing is turned off in your settings',
  skipped_cadence: 'not sent: one skill is proposed a week at most, so try again later',
};

async function proposeSkill(spec, id) {
  const source = await invoke('skills_get_source', { args: { skill_id: id } });
  const reply = await invoke('skills_propose_candidate',
    { args: { kind: 'skill', name: spec.name, description: spec.description, content: source } });
  if (reply.error) throw 'The review service refused it (' + reply.error.replace('ingest http ', 'answer ') + ').';
  return 'The proposal of ' + spec.name + ' was ' + (proposalWords[reply.action] || 'received') + '.';
}

function smokeWords(state) {
  if (state.smokePassed === true) return 'its test passed';
  if (state.smokePassed === false) return 'its test failed';
  return 'not tested yet';
}

function renderAuthored(item) {
  const { spec, state } = item.view;
  const entry = element('li');
  const error = element('p', 'error');
  const source = element('pre', 'source');
  source.hidden = true;
  source.id = 'skills-source-' + state.id;
  source.setAttribute('aria-label', visibleText('Source of ' + spec.name + ', read-only'));
  let facts = state.status + ', ' + smokeWords(state) + ', ' + (state.shareWithCommunity ? 'shared' : 'not shared');
  if (state.submittedAt !== null && state.submittedAt !== undefined) facts += ', sent to the community ' + when(state.submittedAt);
  entry.append(text('span', 'name', spec.name), text('p', '', spec.description), text('p', 'muted', facts));

  const actions = element('div', 'actions');
  const show = button('Show source', 'source', async () => {
    if (!source.hidden) {
      source.hidden = true;
      show.textContent = 'Show source';
      show.setAttribute('aria-expanded', 'false');
      return;
    }
    error.textContent = '';
    try {
      source.textContent = visibleText(await invoke('skills_get_source', { args: { skill_id: state.id } }));
    } catch (failure) {
      showError(error, failure);
      return;
    }
    source.hidden = false;
    show.textContent = 'Hide source';
    show.setAttribute('aria-expanded', 'true');
  }, 'Show the source of ' + spec.name);
  show.setAttribute('aria-expanded', 'false');
  show.setAttribute('aria-controls', source.id);
  const details = element('div', 'skill-details');
  details.hidden = true;
  const detailsButton = button('Details', 'details', async () => {
    if (!details.hidden) {
      details.hidden = true;
      detailsButton.setAttribute('aria-expanded', 'false');
      return;
    }
    if (!(await showDetails(state.id, details, error))) return;
    details.hidden = false;
    detailsButton.setAttribute('aria-expanded', 'true');
  }, 'Details of ' + spec.name);
  detailsButton.setAttribute('aria-expanded', 'false');
  const smoke = smokeForm(state, spec.name, error);
  const test = button('Record its test', 'smoke', () => {
    smoke.hidden = !smoke.hidden;
    if (!smoke.hidden) smoke.querySelector('input').focus();
  }, 'Record the test of ' + spec.name);
  actions.append(detailsButton, show, test);
  if (item.sharingAllowed && state.smokePassed === true) {
    const propose = button('Propose for review', 'propose', () => askOnce(entry, propose,
      'Send ' + spec.name + "'s description and whole program to the maker's review, to be offered to others?",
      'Propose', () => proposeSkill(spec, state.id), error));
    actions.appendChild(propose);
  }

  // Stopping a share is always offered; starting one only where the settings allow.
  if (item.sharingAllowed || state.shareWithCommunity) {
    const share = button(state.shareWithCommunity ? 'Stop sharing' : 'Share with the community', 'share', async () => {
      error.textContent = '';
      share.disabled = true;
      try {
        await invoke('skills_set_share', { args: { skill_id: state.id, share: !state.shareWithCommunity } });
      } catch (failure) {
        showError(error, failure);
      }
      share.disabled = false;
      refresh();
    });
    actions.appendChild(share);
  }
  if (item.sharingAllowed) {
    const ready = state.shareWithCommunity && state.smokePassed === true;
    const send = button('Send to the community', 'send', () => askOnce(entry, send,
      'Send ' + spec.name + "'s description and whole source to the community service?", 'Send',
      async () => {
        await invoke('skills_submit_to_community', { args: { skill_id: state.id } });
        return 'Sent ' + spec.name + ' to the community.';
      }, error));
    send.disabled = !ready;
    actions.appendChild(send);
    if (!ready) {
      actions.appendChild(text('span', 'muted', state.shareWithCommunity
        ? 'It can be sent once its test has passed.' : 'Share it first to send it.'));
    }
  }
  const remove = button('Delete', 'delete', () => askOnce(entry, remove, 'Delete ' + spec.name + ' for good?', 'Delete',
    () => deleteSkill(state.id, spec.name), error), 'Delete ' + spec.name);
  actions.appendChild(remove);
  entry.append(actions, smoke, details, source, error);
  return entry;
}

async function deleteSkill(id, name) {
  const removed = await invoke('skills_delete', { args: { skill_id: id } });
  if (removed !== true) throw 'It was already gone.';
  return 'Deleted ' + name + '.';
}

function renderSaved(entry) {
  const item = element('li');
  const error = element('p', 'error');
  item.append(text('span', 'name', entry.name), text('p', 'muted', entry.headline));
  if (entry.source === 'bundled') {
    item.appendChild(text('p', 'muted', 'Built in'));
  } else {
    const actions = element('div', 'actions');
    const remove = button('Delete', 'delete', () => askOnce(item, remove, 'Delete the skill ' + entry.name + ' for good?',
      'Delete', () => deleteSkill(entry.name, entry.name), error), 'Delete ' + entry.name);
    actions.appendChild(remove);
    item.appendChild(actions);
  }
  item.appendChild(error);
  return item;
}

function renderAgent(entry) {
  const item = element('li');
  item.append(text('span', 'name', entry.name), text('p', 'muted', entry.headline));
  return item;
}

// ---- Refresh ----

async function load() {
  const [pending, ledger, entries, settings, skills] = await Promise.allSettled([
    invoke('authored_tool_pending_reviews'),
    invoke('authored_tool_list_approvals'),
    invoke('self_healing_list', {}),
    invoke('skills_settings_get'),
    invoke('skills_list'),
  ]);
  if (pending.status === 'fulfilled') {
    pendingError.textContent = '';
    // The tool under review has left the queue already.
    showList(pendingList, pending.value, (e) => e.name, renderPending, 'Nothing is waiting for your review.');
  } else {
    showError(pendingError, pending.reason);
  }
  if (ledger.status === 'fulfilled') {
    approvalsError.textContent = '';
    showExecution(ledger.value.executionDisabled === true);
    showList(approvalsList, Object.entries(ledger.value.approvals), ([name]) => name, renderApproval,
      'You have not approved any tool.');
  } else {
    showError(approvalsError, ledger.reason);
  }
  if (entries.status === 'fulfilled') {
    savedError.textContent = '';
    toolsError.textContent = '';
    const of = (kind) => entries.value.filter((e) => e.kind === kind);
    showList(toolsList, of('tool'), (e) => e.name, renderTool, 'The assistant has written no tools.');
    showList(savedList, of('skill'), (e) => e.source + ':' + e.name, renderSaved, 'No saved skills.');
    showList(agentsList, of('agent'), (e) => e.name, renderAgent, 'No sub-agents.');
  } else {
    showError(savedError, entries.reason);
    showError(toolsError, entries.reason);
  }
  if (settings.status === 'fulfilled') {
    showSharing(settings.value);
  } else {
    sharingAllowed = false;
    sharingNote.textContent = visibleText('Your sharing settings could not be read: ' + errorText(settings.reason));
  }
  if (skills.status === 'fulfilled') {
    authoredError.textContent = '';
    showList(authoredList, skills.value.map((view) => ({ view, sharingAllowed })), (s) => s.view.state.id,
      renderAuthored, 'You have made no skills.');
  } else {
    showError(authoredError, skills.reason);
  }
}

let refreshing = null;
let refreshAgain = false;

// One refresh at a time; one asked for meanwhile runs when it ends.
function refresh() {
  if (refreshing) {
    refreshAgain = true;
    return;
  }
  refreshing = load().catch(() => {}).finally(() => {
    refreshing = null;
    if (refreshAgain) {
      refreshAgain = false;
      refresh();
    }
  });
}

let poll = 0;
onSectionShown(sectionId, (shown) => {
  clearInterval(poll);
  poll = 0;
  if (!shown) {
    // Nobody is looking at the review any more: it ends, and the input it held back is free.
    closeReview(true);
    return;
  }
  refresh();
  poll = setInterval(() => {
    if (!document.hidden) refresh();
  }, pollMs);
});
window.addEventListener('pagehide', () => closeReview(true));
