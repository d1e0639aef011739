// Settings, Feedback: a bug report, feature request, enhancement idea or other remark sent to the
// maker. The back end checks the texts (title up to 100 characters, text up to 4000) and answers
// the service's reference, or a rejection whose message is shown as it is.
import { invoke, errorText } from '../invoke.js';
import { text, field, errorLine, statusLine, setText } from './controls.js';

const panel = document.getElementById('settings-feedback');
const form = document.createElement('form');

const kindLabel = text('label', '', 'Kind');
const kind = document.createElement('select');
kind.id = 'feedback-kind';
kindLabel.htmlFor = kind.id;
for (const [value, label] of [['bug', 'Bug report'], ['feature', 'Feature request'],
  ['enhancement', 'Enhancement idea'], ['other', 'Something else']]) {
  const option = text('option', '', label);
  option.value = value;
  kind.appendChild(option);
}

const title = field('Title');
title.input.id = 'feedback-title';
title.label.htmlFor = title.input.id;
title.input.setAttribute('aria-required', 'true');
const bodyLabel = text('label', '', 'What happened, or what you would like');
const body = document.createElement('textarea');
body.id = 'feedback-body';
body.rows = 6;
body.setAttribute('aria-required', 'true');
bodyLabel.htmlFor = body.id;
const contact = field('How to reach you (optional)');
contact.input.id = 'feedback-contact';
contact.label.htmlFor = contact.input.id;
contact.input.autocomplete = 'email';

const send = text('button', 'primary', 'Send feedback');
send.type = 'submit';
send.id = 'feedback-send';
const actions = document.createElement('div');
actions.className = 'actions';
actions.appendChild(send);
const status = statusLine();
status.id = 'feedback-status';
const error = errorLine();
error.id = 'feedback-error';

form.append(kindLabel, kind, title.label, title.input, bodyLabel, body, contact.label, contact.input, actions,
  status, error);
panel.append(text('h2', '', 'Feedback'),
  text('p', 'muted', 'Goes to the makers of Quillmere with the version and the name of your system.'), form);

form.addEventListener('submit', async (e) => {
  e.preventDefault();
  status.textContent = '';
  error.textContent = '';
  send.disabled = true;
  const args = { kind: kind.value, title: title.input.value, body: body.value };
  if (contact.input.value.trim() !== '') args.contact = contact.input.value;
  try {
    const receipt = await invoke('submit_feedback', { args });
    const reference = receipt && typeof receipt.feedback_id === 'string' ? receipt.feedback_id : '';
    setText(status, reference ? 'Sent \u2014 reference ' + reference : 'Sent.');
    title.input.value = '';
    body.value = '';
  } catch (rejection) {
    setText(error, errorText(rejection));
  } finally {
    send.disabled = false;
  }
});
