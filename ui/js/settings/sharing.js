// Settings, Learning and sharing: what Quillmere learns from finished turns and whether it sends
// that to its maker under an anonymous id. Nothing is sent until the owner turns sharing on here,
// which records the owner's consent (once); the switch shows on only when both hold. Showing this section is showing the disclosure, which
// the settings then remember. "Reset" asks once, then forgets the settings, the id and everything
// learned.
import { invoke } from '../invoke.js';
import { onSettingsSection } from '../settings.js';
import {
  text, button, switchControl, errorLine, statusLine, setText, showError, attempt, askOnce, when,
} from './controls.js';

const panel = document.getElementById('settings-sharing');
const disclosure = 'Quillmere learns from finished turns on this computer: which requests went wrong or '
  + 'frustrated you, and which steps could become a reusable skill. With sharing on, it sends these signals and '
  + 'proposed skills to its maker under an anonymous id that names neither you nor this device.';
const share = switchControl('Share what Quillmere learns with its maker', disclosure);
const facts = document.createElement('ul');
facts.className = 'facts';
const idLine = text('p', 'muted', '');
const showId = button('Show the anonymous id');
const status = statusLine();
const error = errorLine();
const reset = askOnce('Reset', 'Forget the sharing choice, the anonymous id and everything learned from finished turns?',
  'Reset everything learned', () => resetAll());
panel.append(text('h2', '', 'Learning and sharing'), share.row, facts, idLine, showId, reset.element, status, error);

function fact(value) { return text('li', '', value); }

function show(settings) {
  const agreed = typeof settings.shareConsentedAt === 'string' && settings.shareConsentedAt !== '';
  share.input.checked = settings.shareEnabled === true && agreed;
  let consent = 'You have not agreed to sharing: nothing is sent.';
  if (agreed) {
    consent = 'You agreed to sharing on ' + when(settings.shareConsentedAt)
      + (settings.shareEnabled === true ? '.' : '; sharing is off now, and nothing is sent.');
  }
  facts.replaceChildren(
    fact(consent),
    fact(settings.lastProposalAt ? 'Last skill proposal: ' + when(settings.lastProposalAt) : 'No skill proposed yet.'),
    fact(settings.sourceIdMinted ? 'An anonymous id exists.' : 'No anonymous id has been made yet.'));
}

async function load() {
  status.textContent = '';
  idLine.textContent = '';
  reset.reset();
  let settings = await attempt([share.input, showId], error, 'The sharing settings could not be read: ',
    () => invoke('skills_settings_get'));
  if (settings === undefined) return;
  if (settings.disclosureSeen !== true) {
    // The disclosure is on screen now: the back end records that it was shown.
    settings = await attempt([share.input], error, 'The settings could not be saved: ',
      () => invoke('skills_settings_set', { args: { disclosureSeen: true } })) || settings;
  }
  show(settings);
}

share.input.addEventListener('change', async () => {
  const wanted = share.input.checked;
  share.input.checked = !wanted;
  const patch = wanted ? { shareEnabled: true, markConsented: true } : { shareEnabled: false };
  const settings = await attempt([share.input], error, 'Sharing was not changed: ',
    () => invoke('skills_settings_set', { args: patch }));
  if (settings !== undefined) show(settings);
  share.input.focus();
});

showId.addEventListener('click', async () => {
  const record = await attempt([showId], error, 'The anonymous id could not be read: ',
    () => invoke('skills_ensure_source_id'));
  if (record === undefined) return;
  setText(idLine, 'Anonymous id: ' + record.sourceUserId + ' (made ' + when(record.mintedAt) + ')');
  const settings = await invoke('skills_settings_get').catch(() => undefined);
  if (settings) show(settings);
});

async function resetAll() {
  status.textContent = '';
  idLine.textContent = '';
  const done = await attempt([reset.trigger, share.input], error, 'Nothing was reset: ',
    () => invoke('skills_reset_adaptation').then(() => true));
  if (!done) return;
  const settings = await attempt([share.input], error, 'The sharing settings could not be read: ',
    () => invoke('skills_settings_get'));
  if (settings !== undefined) show(settings);
  setText(status, 'Everything learned was forgotten; sharing is back to its default.');
}

onSettingsSection('settings-sharing', (shown) => {
  if (shown) load();
  else reset.reset();
});
