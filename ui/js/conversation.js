// The conversation pane shared by the overlay's modules: a message or a note appended as plain
// text (never markup, bidirectional controls made visible), the oldest going once there are more
// than the pane keeps.
import { visibleText } from './visible_text.js';

const conversation = document.getElementById('conversation');
// The conversation keeps the latest messages only: the oldest go once there are more, so a long
// session or a flood of sends cannot grow the page without end.
const maxMessages = 300;

// Appends one message of `kind` ('user', 'assistant', 'external', 'note'), labelled `from` when
// given, and returns its element so a caller may add to it.
export function addMessage(kind, from, text) {
  const item = document.createElement('div');
  item.className = 'message ' + kind;
  if (from) {
    const label = document.createElement('span');
    label.className = 'from';
    label.textContent = visibleText(from);
    item.appendChild(label);
  }
  item.appendChild(document.createTextNode(visibleText(text)));
  conversation.appendChild(item);
  while (conversation.childElementCount > maxMessages) conversation.firstElementChild.remove();
  conversation.scrollTop = conversation.scrollHeight;
  return item;
}

export function note(text) { return addMessage('note', '', text); }

// Empties the pane, for another chat shown in its place.
export function clearMessages() { conversation.replaceChildren(); }
