// The onboarding window: account credentials, the user's profile, the owner's full-control
// consent, permissions and the account's standing. The back end tells the route through `zorvik:wizard-route`.
import { invoke, errorText } from './invoke.js';
import { listen } from './listen.js';

function showRoute(route) {
  let shown = false;
  for (const section of document.querySelectorAll('section[data-route]')) {
    const match = section.dataset.route === route;
    section.classList.toggle('shown', match);
    shown = shown || match;
  }
  if (!shown) document.getElementById('route-start').classList.add('shown');
  document.body.dataset.route = route;
  if (route === 'personalize') fillProfile();
  if (route === 'perms') {
    checkPermissions();
    showAccount();
  }
}

// A user coming back finds the answers given before; what was typed meanwhile stays.
async function fillProfile() {
  try {
    const profile = await invoke('profile_load');
    if (!profile) return;
    const fields = { 'user-name': profile.user && profile.user.name, pronouns: profile.user && profile.user.pronouns,
      'agent-name': profile.agent && profile.agent.name };
    for (const [id, value] of Object.entries(fields)) {
      const field = document.getElementById(id);
      if (typeof value === 'string' && value && field.value === field.defaultValue) field.value = value;
    }
  } catch (error) {
    // The form stays empty; saving it still works.
  }
}

async function checkPermissions() {
  const text = document.getElementById('perms-text');
  try {
    text.textContent = describePermissions(await invoke('wizard_check_permissions'));
  } catch (error) {
    text.textContent = 'The permission check is not available: ' + errorText(error);
  }
}

const microphoneWords = {
  granted: 'available', denied: 'refused', not_determined: 'not decided yet', unknown: 'not known (no sound server answered)',
};

// One line on what the assistant may use here.
function describePermissions(report) {
  const yes = (on) => (on ? 'available' : 'not available on this display');
  return 'Keyboard and mouse control: ' + yes(report.accessibility === true)
    + ' · Screen capture: ' + yes(report.screen_recording === true)
    + ' · Microphone: ' + (microphoneWords[report.microphone] || 'not known');
}

// One line on the account's plan and charges, from the billing service's status.
function describeAccount(status) {
  const parts = ['Plan: ' + (typeof status.tier === 'string' && status.tier ? status.tier : 'none chosen yet')];
  if (Number.isInteger(status.unbilledCents)) parts.push('not yet billed: $' + (status.unbilledCents / 100).toFixed(2));
  if (status.hasPaymentMethod === false) parts.push('no payment method on file');
  if (status.byoConfigured === true) parts.push('your own model keys are registered');
  return parts.join(' · ');
}

async function showAccount() {
  const text = document.getElementById('account-status');
  text.textContent = 'Reading your account…';
  try {
    text.textContent = describeAccount(await invoke('billing_status'));
  } catch (error) {
    let words = 'Your account is not available: ' + errorText(error);
    // Signing in again starts from this page's own button.
    if (error && error.debug && error.debug.accountCause === 'token_refused') {
      words += ' To do that, press \u201cSign out\u201d below.';
    }
    text.textContent = words;
  }
}

document.getElementById('account-web').addEventListener('click', async () => {
  const error = document.getElementById('account-error');
  error.textContent = '';
  try {
    await invoke('account_web_open');
  } catch (err) {
    error.textContent = 'The account page was not opened: ' + errorText(err);
  }
});

document.getElementById('credentials-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const error = document.getElementById('credentials-error');
  error.textContent = '';
  try {
    await invoke('wizard_save_credentials', {
      args: {
        tenant_id: document.getElementById('tenant').value.trim(),
        bearer_token: document.getElementById('token').value,
      },
    });
    document.getElementById('token').value = '';
    showRoute('personalize');
  } catch (err) {
    error.textContent = 'The credentials were not saved: ' + errorText(err);
  }
});

document.getElementById('profile-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const error = document.getElementById('profile-error');
  error.textContent = '';
  try {
    // The back end strips the texts, checks them and names the assistant when left empty.
    await invoke('profile_save', {
      args: {
        userName: document.getElementById('user-name').value,
        pronouns: document.getElementById('pronouns').value,
        agentName: document.getElementById('agent-name').value,
      },
    });
    showRoute('consent');
  } catch (err) {
    error.textContent = 'The profile was not saved: ' + errorText(err);
  }
});

// The owner's own answer: only "yes" creates the standing grant; "no" records the refusal.
async function answerConsent(granted) {
  const error = document.getElementById('consent-error');
  error.textContent = '';
  for (const id of ['consent-yes', 'consent-no']) document.getElementById(id).disabled = true;
  try {
    await invoke('set_full_control_consent', { granted });
    showRoute('perms');
  } catch (err) {
    error.textContent = 'Your answer was not saved: ' + errorText(err);
  } finally {
    for (const id of ['consent-yes', 'consent-no']) document.getElementById(id).disabled = false;
  }
}
document.getElementById('consent-yes').addEventListener('click', () => answerConsent(true));
document.getElementById('consent-no').addEventListener('click', () => answerConsent(false));

// Signing out removes the account's credential; the wizard starts over at sign-in.
document.getElementById('sign-out').addEventListener('click', async () => {
  const error = document.getElementById('perms-error');
  error.textContent = '';
  try {
    await invoke('wizard_clear_credentials');
    showRoute('');
  } catch (err) {
    error.textContent = 'You were not signed out: ' + errorText(err);
  }
});

document.getElementById('open-assistant').addEventListener('click', async () => {
  try {
    await invoke('wizard_summon_overlay');
  } catch (err) {
    document.getElementById('perms-error').textContent = errorText(err);
  }
});

// The first route until the back end names one; a route sent while the page was still
// starting is handed over as the listener is added, so it must come after this.
showRoute('');
listen('zorvik:wizard-route', (payload) => {
  showRoute(payload && typeof payload.route === 'string' ? payload.route : '');
});
