// What the overlay's polled lists share: plain-text elements, bringing a shown list in line with
// the latest answer, and polling only while the window is shown.
import { visibleText } from './visible_text.js';

// An element showing `value` as plain text (never markup), bidirectional controls made visible.
export function textElement(tag, className, value) {
  const element = document.createElement(tag);
  element.className = className;
  element.textContent = visibleText(value);
  return element;
}

// Brings `container` in line with `views`: a child whose data-`key` is no longer listed goes
// (unless `keep` says otherwise, as for a card that shows its outcome), and each view not yet
// shown is appended as `render(view)`. Children keep their place, so a card being read does not
// jump.
export function syncList(container, views, idOf, key, render, keep = () => false) {
  const listed = new Set(views.map((v) => String(idOf(v))));
  for (const child of Array.from(container.children)) {
    if (!listed.has(child.dataset[key]) && !keep(child)) child.remove();
  }
  const shown = new Set(Array.from(container.children).map((c) => c.dataset[key]));
  for (const view of views) {
    if (!shown.has(String(idOf(view)))) container.appendChild(render(view));
  }
}

// Calls `refresh` every `ms` while the window is shown, and at once when it is shown again: a
// hidden overlay has no one to read what it would find.
export function pollWhileVisible(refresh, ms) {
  let poll = null;
  function followVisibility() {
    if (document.hidden) {
      clearInterval(poll);
      poll = null;
    } else if (poll === null) {
      refresh();
      poll = setInterval(refresh, ms);
    }
  }
  document.addEventListener('visibilitychange', followVisibility);
  followVisibility();
}
