// What the Settings sections share: labelled controls, error and status lines written as text,
// a call made with its controls held, and the one question a destructive action asks first.
import { errorText } from '../invoke.js';
import { visibleText } from '../visible_text.js';
import { textElement } from '../polled_list.js';

export { textElement as text };

let counter = 0;
function freshId(prefix) {
  counter += 1;
  return prefix + '-' + counter;
}

// A titled group of a section, appended to its panel.
export function settingsGroup(panel, title) {
  const element = document.createElement('section');
  element.className = 'settings-group';
  element.appendChild(textElement('h3', '', title));
  panel.appendChild(element);
  return element;
}

export function button(label, className = '') {
  const element = textElement('button', className, label);
  element.type = 'button';
  return element;
}

// An error beside the control that caused it, read out when it appears.
export function errorLine() {
  const line = textElement('p', 'error', '');
  line.setAttribute('role', 'alert');
  return line;
}

// A line saying what a control did, read out politely.
export function statusLine() {
  const line = textElement('p', 'muted status', '');
  line.setAttribute('aria-live', 'polite');
  return line;
}

export function setText(element, value) { element.textContent = visibleText(value); }

export function showError(line, prefix, error) { setText(line, prefix + errorText(error)); }

// A text field with its visible label: {label, input}.
export function field(labelText, type = 'text') {
  const input = document.createElement('input');
  input.type = type;
  input.id = freshId('field');
  const label = textElement('label', '', labelText);
  label.htmlFor = input.id;
  return { label, input };
}

// A switch (a check box announced as a switch) with its label and, when given, a description it
// is described by: {row, input}.
export function switchControl(labelText, description) {
  const row = document.createElement('div');
  row.className = 'switch-row';
  const input = document.createElement('input');
  input.type = 'checkbox';
  input.setAttribute('role', 'switch');
  input.id = freshId('switch');
  const label = textElement('label', '', labelText);
  label.htmlFor = input.id;
  row.append(input, label);
  if (description) {
    const text = textElement('p', 'muted description', description);
    text.id = freshId('description');
    input.setAttribute('aria-describedby', text.id);
    row.appendChild(text);
  }
  return { row, input };
}

// Runs `action` with `controls` disabled and `error` cleared; a rejection is written to `error`
// after `prefix`, and the answer is undefined.
export async function attempt(controls, error, prefix, action) {
  error.textContent = '';
  for (const control of controls) control.disabled = true;
  try {
    return await action();
  } catch (e) {
    showError(error, prefix, e);
    return undefined;
  } finally {
    for (const control of controls) control.disabled = false;
  }
}

// A destructive action that asks once inside the page: its button gives way to the question with
// a confirming and a cancelling button, and only the confirming one runs `action`. The keyboard
// lands on Cancel, so that a second Enter does not confirm by accident. `reset()` withdraws an
// open question.
export function askOnce(label, question, confirmLabel, action) {
  const element = document.createElement('div');
  element.className = 'ask-once';
  const trigger = button(label);
  const group = document.createElement('div');
  group.className = 'actions confirm';
  group.setAttribute('role', 'group');
  const prompt = textElement('p', 'question', question);
  prompt.id = freshId('question');
  group.setAttribute('aria-labelledby', prompt.id);
  const confirm = button(confirmLabel, 'danger');
  const cancel = button('Cancel');
  group.append(prompt, confirm, cancel);
  group.hidden = true;
  element.append(trigger, group);

  function reset() {
    group.hidden = true;
    trigger.hidden = false;
  }
  trigger.addEventListener('click', () => {
    trigger.hidden = true;
    group.hidden = false;
    cancel.focus();
  });
  cancel.addEventListener('click', () => {
    reset();
    trigger.focus();
  });
  confirm.addEventListener('click', async () => {
    reset();
    trigger.focus();
    await action();
  });
  return { element, trigger, reset };
}

// A time in Unix milliseconds (or an RFC 3339 text) as the owner's locale writes it.
export function when(value) {
  const date = new Date(typeof value === 'string' ? value : Number(value));
  return Number.isFinite(date.getTime()) ? date.toLocaleString() : 'an unknown time';
}

// Cents as dollars: 1250 gives "$12.50".
export function dollars(cents) { return '$' + (Number(cents) / 100).toFixed(2); }
