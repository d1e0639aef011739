// The held material calls waiting for the owner, one card each, in the conversation right after
// the request whose turn holds it (a call of a turn the pane does not show waits in the section
// above the conversation): what the broker found about the target and the card text in words,
// the arguments one click away (plain text, never markup, bidirectional controls made visible),
// with Deny as the default and Approve beside it. After a decision the focus is back in the
// composer, so that what the owner types next is not lost. Approve is the owner's
// confirmation in this window: it opens the review, which issues a one-time challenge, and runs
// the held call with that challenge at once. Deny refuses the call. A turn waiting on the call continues or stops with the decision.
import { invoke, errorText } from './invoke.js';
import { visibleText } from './visible_text.js';
import { textElement as text, pollWhileVisible } from './polled_list.js';
import { turnCards, followEnd } from './conversation.js';

const section = document.getElementById('approvals');
const cards = document.getElementById('approval-cards');
const pollMs = 2000;


function showEmpty() {
  section.classList.toggle('shown', cards.childElementCount > 0);
  for (const home of document.querySelectorAll('.turn-cards')) if (home.childElementCount === 0) home.remove();
}

function backToComposer() {
  const composer = document.getElementById('composer-input');
  if (composer) composer.focus();
}

// What a held material call's card does: Approve opens the review and runs the call with its
// one-time challenge at once; Deny refuses it.
function materialDecision(id) {
  return {
    approve: async () => {
      const review = await invoke('material_approval_begin', { proposalId: id });
      await invoke('material_approval_execute', { proposalId: id, challenge: review.challenge });
    },
    deny: () => invoke('material_approval_deny', { proposalId: id }),
    settled: showEmpty,
  };
}

async function decide(card, decision, approve) {
  const status = card.querySelector('.status');
  for (const button of card.querySelectorAll('button')) button.disabled = true;
  status.textContent = approve ? decision.approving || 'Running the approved action…' : 'Denying…';
  try {
    await (approve ? decision.approve() : decision.deny());
    card.remove();
    decision.settled();
    backToComposer();
  } catch (error) {
    // An attempt may have consumed what was held: the card stays only to say what went wrong.
    status.textContent = visibleText((approve ? 'Not done: ' : 'Deny failed: ') + errorText(error));
    card.classList.add('settled');
    const dismiss = card.querySelector('button.dismiss');
    dismiss.disabled = false;
    dismiss.hidden = false;
  }
}

// One card for one proposal view of `material_approval_list`. Another held action (a background
// job's step) shows as the same card with its own `decision`: {approve(), deny()} returning
// promises, settled() once the card has gone, and optionally the `approving` text shown meanwhile.
export function renderApprovalCard(view, decision = materialDecision(String(view.proposalId))) {
  const card = document.createElement('article');
  card.className = 'approval-card';
  if (view.proposalId !== undefined) card.dataset.proposalId = String(view.proposalId);
  card.appendChild(text('h3', 'label', view.actionLabel || view.toolName));
  card.appendChild(text('p', 'summary', view.summary));
  // The broker's own finding (a resolved path, its kind and size) stands above the assistant's
  // words, which may name the target through a link.
  if (typeof view.reviewedFacts === 'string') {
    card.insertBefore(text('p', 'reviewed', view.reviewedFacts), card.lastChild);
  }
  if (view.toolName === 'browser.fillSensitive') {
    card.appendChild(text('p', 'sensitive', 'A sensitive value will be typed into the page. It is not shown here.'));
  }
  if (view.arguments !== undefined) {
    const details = document.createElement('details');
    details.className = 'raw-arguments';
    details.appendChild(text('summary', '', 'Exact request'));
    details.appendChild(text('pre', 'arguments', JSON.stringify(view.arguments, null, 2)));
    card.appendChild(details);
  }
  const actions = document.createElement('div');
  actions.className = 'actions';
  // Deny is the default: an Enter pressed without reading refuses rather than acts.
  const approve = text('button', 'approve', 'Approve');
  const deny = text('button', 'primary deny', 'Deny');
  const dismiss = text('button', 'dismiss', 'Dismiss');
  for (const button of [approve, deny, dismiss]) button.type = 'button';
  dismiss.hidden = true;
  approve.addEventListener('click', () => decide(card, decision, true));
  deny.addEventListener('click', () => decide(card, decision, false));
  dismiss.addEventListener('click', () => { card.remove(); decision.settled(); backToComposer(); });
  actions.append(deny, approve, dismiss);
  card.appendChild(actions);
  card.appendChild(text('p', 'status', ''));
  return card;
}

async function refresh() {
  let views;
  try {
    views = await invoke('material_approval_list');
  } catch (error) {
    return;
  }
  if (!Array.isArray(views)) return;
  const listed = new Set(views.map((v) => String(v.proposalId)));
  const shown = new Map();
  for (const card of document.querySelectorAll('#approval-cards .approval-card, .turn-cards .approval-card')) {
    if (!listed.has(card.dataset.proposalId) && !card.classList.contains('settled')) card.remove();
    else shown.set(card.dataset.proposalId, card);
  }
  for (const view of views) {
    const id = String(view.proposalId);
    const home = (typeof view.turnId === 'string' && turnCards(view.turnId)) || cards;
    const existing = shown.get(id);
    // A card shown before its turn's request was (a page loaded again) moves to its turn.
    if (existing) {
      if (existing.parentElement !== home) home.appendChild(existing);
      continue;
    }
    const card = renderApprovalCard(view);
    home.appendChild(card);
    if (home !== cards) followEnd();
    // The default answer takes the focus unless the owner is in the middle of writing.
    const active = document.activeElement;
    const writing = active && (active.tagName === 'TEXTAREA' || active.tagName === 'INPUT') && active.value !== '';
    if (!writing) card.querySelector('button.deny').focus();
  }
  showEmpty();
}

// Cards are looked for only while the window is shown, and at once when it is shown again.
pollWhileVisible(refresh, pollMs);
