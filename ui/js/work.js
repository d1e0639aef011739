// The Work view: the owner's side of jobs, scheduled tasks, skills and authored tools, shown in
// place of the conversation. The header's "Work" button opens and closes it; its tabs choose the
// section. Other modules open it on a section (and a job) through `openWork`.
import { claimMainView, onOtherViewClaimed } from './views.js';

const view = document.getElementById('work');
const toggle = document.getElementById('open-work');
const conversation = document.getElementById('conversation');
const tabs = Array.from(view.querySelectorAll('[role="tab"]'));

function sectionOf(tab) { return document.getElementById(tab.getAttribute('aria-controls')); }

function select(tab) {
  for (const other of tabs) {
    const chosen = other === tab;
    other.setAttribute('aria-selected', String(chosen));
    other.tabIndex = chosen ? 0 : -1;
    sectionOf(other).hidden = !chosen;
  }
  view.dispatchEvent(new CustomEvent('work-section-shown', { detail: tab.getAttribute('aria-controls') }));
}

// The sections' modules load the first time the view opens (or a job's notice opens a job), so
// that until then the page keeps neither their scripts nor their parts; once loaded, they hear
// which section is on screen.
let views = null;
function loadViews() {
  if (!views) {
    views = Promise.all([import('./work_jobs.js'), import('./work_schedules.js'), import('./work_skills.js')]).then(
      () => view.dispatchEvent(new CustomEvent('work-section-shown', { detail: currentSection() })),
      (error) => {
        views = null;
        console.error(error);
      });
  }
  return views;
}

function currentSection() {
  const current = tabs.find((t) => !sectionOf(t).hidden);
  return view.hidden || !current ? null : current.getAttribute('aria-controls');
}

function setOpen(open) {
  if (open) claimMainView('work');
  view.hidden = !open;
  conversation.hidden = open;
  toggle.setAttribute('aria-expanded', String(open));
  toggle.textContent = open ? 'Conversation' : 'Work';
  toggle.setAttribute('aria-label', open ? 'Back to the conversation' : 'Work');
  if (open) {
    const current = tabs.find((t) => t.getAttribute('aria-selected') === 'true') || tabs[0];
    select(current);
    loadViews();
  } else {
    view.dispatchEvent(new CustomEvent('work-section-shown', { detail: null }));
  }
}

// Whether `sectionId` is the section on screen now (the view open and that tab chosen).
export function sectionShown(sectionId) {
  return !view.hidden && !document.getElementById(sectionId).hidden;
}

// Calls `handler(shown)` whenever `sectionId` comes on screen or leaves it.
export function onSectionShown(sectionId, handler) {
  let shown = false;
  view.addEventListener('work-section-shown', () => {
    const now = sectionShown(sectionId);
    if (now !== shown) {
      shown = now;
      handler(now);
    }
  });
}

// Opens the view on `sectionId` ('work-jobs', 'work-schedules', 'work-skills').
export function openWork(sectionId) {
  const tab = tabs.find((t) => t.getAttribute('aria-controls') === sectionId) || tabs[0];
  for (const other of tabs) other.setAttribute('aria-selected', String(other === tab));
  setOpen(true);
}

toggle.addEventListener('click', () => setOpen(view.hidden));
onOtherViewClaimed('work', () => { if (!view.hidden) setOpen(false); });
for (const tab of tabs) {
  tab.addEventListener('click', () => select(tab));
  // Arrow keys move between the tabs, as a tab list is used with the keyboard.
  tab.addEventListener('keydown', (e) => {
    const at = tabs.indexOf(tab);
    let next = -1;
    if (e.key === 'ArrowRight') next = (at + 1) % tabs.length;
    if (e.key === 'ArrowLeft') next = (at + tabs.length - 1) % tabs.length;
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
    setOpen(false);
    toggle.focus();
  }
});
