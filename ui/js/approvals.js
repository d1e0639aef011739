// The held material calls waiting for the owner, one card each: what the broker found about the
// target, the card text and the arguments as the review shows them (plain text, never markup,
// bidirectional controls made visible), with Approve and Deny. Approve is the owner's
// confirmation in this window: it opens the review, which issues a one-time challenge, and runs
// the held call with that challenge at once. Deny refuses the call. A turn waiting on the call continues or stops with the decision.
import { invoke, errorText } from './invoke.js';
import { visibleText } from './visible_text.js';
import { textElement as text, syncList, pollWhileVisible } from './polled_list.js';

const section = document.getElementById('approvals');
const cards = document.getElementById('approval-cards');
const pollMs = 2000;


function showEmpty() {
  section.classList.toggle('shown', cards.childElementCount > 0);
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
    card.appendChild(text('pre', 'arguments', JSON.stringify(view.arguments, null, 2)));
  }
  const actions = document.createElement('div');
  actions.className = 'actions';
  const approve = text('button', 'primary approve', 'Approve');
  const deny = text('button', 'deny', 'Deny');
  const dismiss = text('button', 'dismiss', 'Dismiss');
  for (const button of [approve, deny, dismiss]) button.type = 'button';
  dismiss.hidden = true;
  approve.addEventListener('click', () => decide(card, decision, true));
  deny.addEventListener('click', () => decide(card, decision, false));
  dismiss.addEventListener('click', () => { card.remove(); decision.settled(); });
  actions.append(approve, deny, dismiss);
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
  syncList(cards, views, (v) => v.proposalId, 'proposalId', renderApprovalCard, (card) => card.classList.contains('settled'));
  showEmpty();
}

// Cards are looked for only while the window is shown, and at once when it is shown again.
pollWhileVisible(refresh, pollMs);
