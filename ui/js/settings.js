// The Settings view: the owner's profile, full control, auto-approvals, sharing, account, health,
// secrets and the application's identity, shown in place of the conversation. The header's gear
// button opens and closes it, Escape closes it; its tabs choose the section. Each section's module
// under settings/ fills its panel and reads the back end only while the panel is on screen.
import { claimMainView, onOtherViewClaimed } from './views.js';

const view = document.getElementById('settings');
const toggle = document.getElementById('open-settings');
const conversation = document.getElementById('conversation');
const tabs = Array.from(view.querySelectorAll('[role="tab"]'));
const shownEvent = 'settings-section-shown';

function panelOf(tab) { return document.getElementById(tab.getAttribute('aria-controls')); }

function currentTab() { return tabs.find((t) => t.getAttribute('aria-selected') === 'true') || tabs[0]; }

function select(tab) {
  for (const other of tabs) {
    const chosen = other === tab;
    other.setAttribute('aria-selected', String(chosen));
    other.tabIndex = chosen ? 0 : -1;
    // Panels show only in the open view: a tab chosen while the sections load shows its panel
    // once the view opens.
    if (!view.hidden) panelOf(other).hidden = !chosen;
  }
  // The tabs scroll where they do not all fit: the chosen one stays in sight.
  if (!view.hidden) tab.scrollIntoView({ block: 'nearest' });
  view.dispatchEvent(new CustomEvent(shownEvent));
}

// Most sections' modules load the first time the view opens, so that until then the page keeps
// neither their scripts nor their parts. The view opens once they are in place (or could not
// be loaded); closing it, or another view opening, meanwhile keeps it closed.
let sections = null;
let sectionsLoaded = false;
let openWhenLoaded = null;  // { focus } of an open waiting for the sections

function loadSections() {
  if (sections) return;
  const openPending = () => {
    const pending = openWhenLoaded;
    openWhenLoaded = null;
    if (pending) showView(true, pending.focus);
  };
  sections = import('./settings/sections.js').then(
    () => {
      sectionsLoaded = true;
      openPending();
    },
    (error) => {
      sections = null;
      console.error(error);
      openPending();
    });
}

function setOpen(open, focus) {
  if (open && !sectionsLoaded) {
    claimMainView('settings');
    openWhenLoaded = { focus };
    loadSections();
    return;
  }
  openWhenLoaded = null;
  showView(open, focus);
}

function showView(open, focus) {
  if (open) claimMainView('settings');
  view.hidden = !open;
  conversation.hidden = open;
  toggle.setAttribute('aria-expanded', String(open));
  toggle.classList.toggle('active', open);
  if (open) select(currentTab());
  else view.dispatchEvent(new CustomEvent(shownEvent));
  if (open && focus) currentTab().focus();
}

// Whether `sectionId` is the section on screen now (the view open and that tab chosen).
export function settingsSectionShown(sectionId) {
  return !view.hidden && !document.getElementById(sectionId).hidden;
}

// Calls `handler(shown)` whenever `sectionId` comes on screen or leaves it.
export function onSettingsSection(sectionId, handler) {
  let shown = false;
  view.addEventListener(shownEvent, () => {
    const now = settingsSectionShown(sectionId);
    if (now !== shown) {
      shown = now;
      handler(now);
    }
  });
}

// Opens the view on `sectionId` ('settings-you', 'settings-health', ...) with the keyboard on
// its tab.
export function openSettings(sectionId) {
  const tab = tabs.find((t) => t.getAttribute('aria-controls') === sectionId) || currentTab();
  if (!view.hidden) {
    select(tab);
    tab.focus();
    return;
  }
  for (const other of tabs) other.setAttribute('aria-selected', String(other === tab));
  setOpen(true, true);
}

toggle.addEventListener('click', () => {
  const opening = view.hidden;
  setOpen(opening, true);
  if (!opening) toggle.focus();
});
onOtherViewClaimed('settings', () => {
  openWhenLoaded = null;
  if (!view.hidden) setOpen(false, false);
});

// The tabs are one stop for Tab; the arrow keys, Home and End move between them.
for (const tab of tabs) {
  tab.addEventListener('click', () => select(tab));
  tab.addEventListener('keydown', (e) => {
    const at = tabs.indexOf(tab);
    let next = -1;
    if (e.key === 'ArrowDown' || e.key === 'ArrowRight') next = (at + 1) % tabs.length;
    if (e.key === 'ArrowUp' || e.key === 'ArrowLeft') next = (at + tabs.length - 1) % tabs.length;
    if (e.key === 'Home') next = 0;
    if (e.key === 'End') next = tabs.length - 1;
    if (next < 0) return;
    e.preventDefault();
    select(tabs[next]);
    tabs[next].focus();
  });
}

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && !view.hidden) {
    e.preventDefault();
    setOpen(false, false);
    toggle.focus();
  }
});
