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
  if (route === 'perms') {
    checkPermissions();
    showAccount();
  }
}

async function checkPermissions() {
  const text = document.getElementById('perms-text');
  try {
    const report = await invoke('wizard_check_permissions');
    text.textContent = 'Permissions: ' + JSON.stringify(report);
  } catch (error) {
    text.textContent = 'The permission check is not available: ' + errorText(error);
  }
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
    text.textContent = 'Your account is not available: ' + errorText(error);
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
      tenantId: document.getElementById('tenant').value.trim(),
      bearer: document.getElementById('token').value,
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
