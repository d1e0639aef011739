// Settings, Messaging: the ways to reach Quillmere away from this computer (Telegram, Slack,
// Teams, e-mail). One channel is on screen at a time, chosen in the row of channel tabs, so that
// each fits the window; each channel's module under settings/ fills its own part and reads the
// back end only while that part is on screen.
import { onSettingsSection } from '../settings.js';
import { errorText } from '../invoke.js';
import { text } from './controls.js';

const panelId = 'settings-messaging';
const panel = document.getElementById(panelId);
const bar = document.createElement('div');
bar.className = 'subtabs';
bar.setAttribute('role', 'tablist');
bar.setAttribute('aria-label', 'Channel');
panel.append(text('h2', '', 'Messaging'),
  text('p', 'muted', 'Write to Quillmere from your phone or another computer. Tokens you enter here go to the '
    + 'system keyring and are never shown again or sent to the assistant.'),
  bar);

const parts = [];
let sectionShown = false;

function chosen() { return parts.find((p) => p.tab.getAttribute('aria-selected') === 'true') || parts[0]; }

function tell(part, shown) {
  if (part.shown === shown) return;
  part.shown = shown;
  for (const handler of part.handlers) handler(shown);
}

function choose(part) {
  for (const other of parts) {
    const on = other === part;
    other.tab.setAttribute('aria-selected', String(on));
    other.tab.tabIndex = on ? 0 : -1;
    other.element.hidden = !on;
  }
  for (const other of parts) tell(other, sectionShown && other === part);
}

// A channel's part of the section: {element, onShown(handler)}; `handler(shown)` is called when
// the part comes on screen or leaves it.
export function messagingPart(key, label) {
  const tab = text('button', '', label);
  tab.type = 'button';
  tab.setAttribute('role', 'tab');
  tab.id = 'messaging-tab-' + key;
  const element = document.createElement('section');
  element.id = 'messaging-' + key;
  element.className = 'messaging-part';
  element.setAttribute('role', 'tabpanel');
  element.setAttribute('aria-labelledby', tab.id);
  tab.setAttribute('aria-controls', element.id);
  const part = { key, tab, element, handlers: [], shown: false };
  parts.push(part);
  bar.appendChild(tab);
  panel.appendChild(element);
  tab.addEventListener('click', () => choose(part));
  tab.addEventListener('keydown', (e) => {
    const at = parts.indexOf(part);
    let next = -1;
    if (e.key === 'ArrowRight') next = (at + 1) % parts.length;
    if (e.key === 'ArrowLeft') next = (at + parts.length - 1) % parts.length;
    if (next < 0) return;
    e.preventDefault();
    choose(parts[next]);
    parts[next].tab.focus();
  });
  choose(chosen());
  return { element, onShown: (handler) => part.handlers.push(handler) };
}

// Puts `key`'s part on screen (the section itself is opened by the caller).
export function showMessagingPart(key) {
  const part = parts.find((p) => p.key === key);
  if (part) choose(part);
}

onSettingsSection(panelId, (shown) => {
  sectionShown = shown;
  choose(chosen());
});

// A refused call to a service in the owner's words: a refused token, a service that asks to
// wait, a service out of reach; the service's own words follow in each.
export function serviceTrouble(service, error) {
  const kind = error && typeof error === 'object' ? error.kind : undefined;
  const said = errorText(error);
  // Some refusals come as the service's bare word ("invalid_auth"), some already as advice.
  const sentence = /[.!?)]$/.test(said.trim());
  if (kind === 'auth') {
    return sentence ? said : service + ' refused the token (' + said + '). Check that you copied the whole token.';
  }
  if (kind === 'rate_limited') return service + ' asks Quillmere to wait before trying again (' + said + ').';
  if (kind === 'invalid') return said;
  if (kind === 'halted' || kind === 'lease_expired' || kind === 'input_cancelled') {
    return 'Quillmere is stopped, so it did not reach ' + service + ' (' + said + ').';
  }
  return service + ' could not be reached (' + said + '). Check your connection and try again.';
}
