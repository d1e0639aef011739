// The conversation pane shared by the overlay's modules: messages and notes appended as text
// (never markup, bidirectional controls made visible), the assistant's answers rendered from
// their Markdown into elements, each answer led by the lines of what the turn did, and the
// approval cards of a turn placed right after the request they belong to. The oldest entries go
// once there are more than the pane keeps.
import { visibleText } from './visible_text.js';
import { markdownParser, markdownTree, treeElements } from './markdown.js';
import { toolLineElement, fullControlNote } from './tool_lines.js';

const conversation = document.getElementById('conversation');
// The conversation keeps the latest entries only: the oldest go once there are more, so a long
// session or a flood of sends cannot grow the page without end.
const maxMessages = 300;

function keepBoundAndEnd() {
  while (conversation.childElementCount > maxMessages) conversation.firstElementChild.remove();
  conversation.scrollTop = conversation.scrollHeight;
}

// Keeps the conversation's end in view when the pane itself changes size (the progress line
// or the composer growing below it), unless the owner has scrolled up to read.
let atEnd = true;
conversation.addEventListener('scroll', () => {
  atEnd = conversation.scrollHeight - conversation.scrollTop - conversation.clientHeight < 24;
});
new ResizeObserver(() => { if (atEnd) conversation.scrollTop = conversation.scrollHeight; }).observe(conversation);

// The Markdown parser is a large script: it loads once the pane has something to show (or the
// owner starts writing), not with the page, which an idle overlay never needs it for. An answer
// shown before it is in place shows as text until then, and as elements once it has loaded; if
// it cannot load, answers stay text.
const plainAnswers = new Map();  // body element -> the Markdown it shows as text for now
let parserScript = null;

function loadParser() {
  if (parserScript || markdownParser()) return;
  parserScript = document.createElement('script');
  parserScript.src = 'js/markdown-it.js';
  parserScript.addEventListener('load', renderPlainAnswers);
  parserScript.addEventListener('error', () => plainAnswers.clear());
  document.head.appendChild(parserScript);
}

function renderMarkdown(body, md, text) {
  body.replaceChildren(treeElements(document, markdownTree(md, text), visibleText));
}

function renderPlainAnswers() {
  const md = markdownParser();
  if (md) for (const [body, text] of plainAnswers) if (body.isConnected) renderMarkdown(body, md, text);
  plainAnswers.clear();
}

document.getElementById('composer-input')?.addEventListener('input', loadParser, { once: true });

function answerBody(text) {
  const body = document.createElement('div');
  body.className = 'body';
  const md = markdownParser();
  if (md) {
    renderMarkdown(body, md, text);
  } else {
    body.textContent = visibleText(text);
    plainAnswers.set(body, text);
    loadParser();
  }
  return body;
}

// Appends one message of `kind` ('user', 'assistant', 'external', 'note'), labelled `from` when
// given, and returns its element so a caller may add to it. An assistant's text is Markdown.
export function addMessage(kind, from, text) {
  loadParser();
  const item = document.createElement('div');
  item.className = 'message ' + kind;
  if (from) {
    const label = document.createElement('span');
    label.className = 'from';
    label.textContent = visibleText(from);
    item.appendChild(label);
  }
  if (kind === 'assistant') item.appendChild(answerBody(text));
  else item.appendChild(document.createTextNode(visibleText(text)));
  conversation.appendChild(item);
  keepBoundAndEnd();
  return item;
}

export function note(text) { return addMessage('note', '', text); }

// Replaces the text of a message made by addMessage, as it grows while it streams in.
export function setMessageText(item, text) {
  const kind = item.classList.contains('assistant') ? 'assistant' : '';
  item.lastChild.replaceWith(kind ? answerBody(text) : document.createTextNode(visibleText(text)));
  keepBoundAndEnd();
}

// What a turn did, one line per tool call, as its own entry before the answer.
export function addToolLines(steps) {
  if (!Array.isArray(steps) || steps.length === 0) return null;
  const lines = document.createElement('div');
  lines.className = 'tool-lines';
  lines.setAttribute('aria-label', 'What the assistant did');
  for (const step of steps) if (step && typeof step.tool === 'string') lines.appendChild(toolLineElement(step));
  conversation.appendChild(lines);
  keepBoundAndEnd();
  return lines;
}

// A turn's ending as the chat keeps it: {text, terminalState, steps}. A failed turn is a note; an
// answer whose actions full control being off refused is followed by a note on how to turn it on.
export function addTurnEnding(ending) {
  addToolLines(ending.steps);
  if (ending.terminalState === 'failed') return note(ending.text);
  const answer = addMessage('assistant', 'Quillmere', typeof ending.text === 'string' ? ending.text : '');
  const hint = fullControlNote(ending.steps);
  if (hint) note(hint).classList.add('full-control-off');
  return answer;
}

export function externalFrom(source) {
  return source === 'local_ipc' ? 'From the command line' : 'From a link';
}

// One message of a saved chat.
export function showSavedMessage(message) {
  if (message.role === 'user') return addMessage('user', 'You', message.text);
  if (message.role === 'external') return addMessage('external', externalFrom(message.source), message.text);
  return addTurnEnding(message);
}

// The approval cards of the turn `turnId`, right after its request; null when the pane does not
// show that turn's request.
const requests = new Map();  // turn id -> the request's element
export function markTurn(turnId, element) { requests.set(turnId, element); }
export function turnCards(turnId) {
  const request = requests.get(turnId);
  if (!request || !request.isConnected) return null;
  let cards = request.nextElementSibling;
  if (!cards || !cards.classList.contains('turn-cards')) {
    cards = document.createElement('div');
    cards.className = 'turn-cards';
    cards.setAttribute('aria-label', 'Waiting for your approval');
    request.after(cards);
  }
  return cards;
}
export function followEnd() { keepBoundAndEnd(); }

// Empties the pane, for another chat shown in its place.
export function clearMessages() {
  conversation.replaceChildren();
  requests.clear();
}
