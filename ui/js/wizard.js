// The onboarding window: account credentials, the user's profile, permissions. The back end
// tells the route through `zorvik:wizard-route`.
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
  if (route === 'perms') checkPermissions();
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
    showRoute('perms');
  } catch (err) {
    error.textContent = 'The profile was not saved: ' + errorText(err);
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
