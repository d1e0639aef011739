// Settings, Account and plan: the account's plan and charges as the billing service reports them,
// its automatic recharge threshold, a checkout for a paid plan, the account on the web, the
// owner's own model keys and the services Quillmere knows how to connect to.
// A model key is typed into a password field, taken out of it as it is sent and never shown
// again; the page keeps only whether a key is set, as the back end reports it.
import { invoke } from '../invoke.js';
import { emit } from '../listen.js';
import { onSettingsSection } from '../settings.js';
import {
  text, button, field, errorLine, statusLine, setText, attempt, dollars, settingsGroup, askOnce,
} from './controls.js';

const panel = document.getElementById('settings-account');

const group = (title) => settingsGroup(panel, title);

function openLink(url) { return invoke('plugin:shell|open', { path: url }); }

panel.appendChild(text('h2', '', 'Account and plan'));

// --- Sign-in ----------------------------------------------------------------------------------
// The road back to the setup's sign-in page once the assistant's window is the one open, for a
// token the account service refuses or another account's token.
const signInGroup = group('Sign-in');
const signInError = errorLine();
const signOut = askOnce('Sign out', 'Sign out of your account on this computer? The assistant cannot answer until '
  + 'you sign in again.', 'Sign out', async () => {
  await attempt([], signInError, 'You were not signed out: ', () => invoke('wizard_clear_credentials'));
  if (signInError.textContent) return;
  await attempt([], signInError, 'You were signed out, but the setup did not open: ',
    () => emit('zorvik:reopen-wizard', { route: '' }));
});
signInGroup.append(text('p', 'muted', 'Quillmere uses the access token saved on this computer. To sign in with another '
  + 'one, sign out: the setup opens at its sign-in page.'), signOut.element, signInError);

// --- Plan and charges -------------------------------------------------------------------------
const plan = group('Plan');
const planFacts = document.createElement('ul');
planFacts.className = 'facts';
const planError = errorLine();
const accountWeb = button('Open my account on the web');
const checkoutByo = button('Choose the bring-your-own-key plan');
const checkoutManaged = button('Choose the managed plan');
const planActions = document.createElement('div');
planActions.className = 'actions';
planActions.append(accountWeb, checkoutByo, checkoutManaged);
const planStatus = statusLine();
plan.append(planFacts, planActions, planStatus, planError);

// --- Recharge threshold -----------------------------------------------------------------------
const recharge = group('Automatic recharge');
const thresholdForm = document.createElement('form');
thresholdForm.noValidate = true;
const threshold = field('Recharge when the balance falls below (US dollars)');
threshold.input.inputMode = 'decimal';
threshold.input.autocomplete = 'off';
const thresholdRange = text('p', 'muted', '');
threshold.input.setAttribute('aria-describedby', 'threshold-range');
thresholdRange.id = 'threshold-range';
const thresholdSave = text('button', 'primary', 'Save threshold');
thresholdSave.type = 'submit';
const thresholdStatus = statusLine();
const thresholdError = errorLine();
const thresholdActions = document.createElement('div');
thresholdActions.className = 'actions';
thresholdActions.appendChild(thresholdSave);
thresholdForm.append(threshold.label, threshold.input, thresholdRange, thresholdActions, thresholdStatus, thresholdError);
recharge.appendChild(thresholdForm);

// --- Own model keys ---------------------------------------------------------------------------
const keys = group('Your own model keys');
const keyStatus = document.createElement('ul');
keyStatus.className = 'facts';
keyStatus.setAttribute('aria-live', 'polite');
const keyForm = document.createElement('form');
keyForm.noValidate = true;
const providerSelect = document.createElement('select');
providerSelect.id = 'byo-provider';
for (const [value, label] of [['openai', 'OpenAI'], ['anthropic', 'Anthropic']]) {
  const option = document.createElement('option');
  option.value = value;
  option.textContent = label;
  providerSelect.appendChild(option);
}
const providerLabel = text('label', '', 'Provider');
providerLabel.htmlFor = providerSelect.id;
const key = field('Key', 'password');
key.input.autocomplete = 'off';
key.input.spellcheck = false;
const keyPage = button('Open the page that makes keys');
const keySave = text('button', 'primary', 'Save key');
keySave.type = 'submit';
const keyActions = document.createElement('div');
keyActions.className = 'actions';
keyActions.append(keySave, keyPage);
const keyNote = text('p', 'muted', 'The key goes to the system keyring and is registered with your account; it is not '
  + 'shown here again. A key that is set is never overwritten from here: to replace it, delete its entry in the system '
  + 'keyring (the Passwords and Keys application), then save the new key.');
const keyStatusLine = statusLine();
const keyError = errorLine();
const keyReadError = errorLine();
keyForm.append(providerLabel, providerSelect, key.label, key.input, keyActions, keyStatusLine, keyError, keyNote);
keys.append(keyStatus, keyReadError, keyForm);

// --- Services ---------------------------------------------------------------------------------
const services = group('Services Quillmere knows');
const serviceSearch = document.createElement('form');
serviceSearch.setAttribute('role', 'search');
const serviceText = field('Find a service by what you want to do');
const serviceFind = text('button', '', 'Find');
serviceFind.type = 'submit';
const serviceShowAll = button('Show all');
const serviceActions = document.createElement('div');
serviceActions.className = 'actions';
serviceActions.append(serviceFind, serviceShowAll);
serviceSearch.append(serviceText.label, serviceText.input, serviceActions);
const serviceList = document.createElement('ul');
serviceList.className = 'services';
const serviceStatus = statusLine();
const serviceError = errorLine();
services.append(
  text('p', 'muted', 'Connecting these services from this page is not available in this build; the assistant '
    + 'connects them in the conversation.'),
  serviceSearch, serviceStatus, serviceList, serviceError);

// --- Plan -------------------------------------------------------------------------------------
let limits = { min: 500, max: 5000 };

function showPlan(status) {
  const facts = ['Plan: ' + (typeof status.tier === 'string' && status.tier ? status.tier : 'none chosen yet')];
  if (typeof status.subscriptionStatus === 'string' && status.subscriptionStatus) {
    facts.push('Subscription: ' + status.subscriptionStatus);
  }
  if (Number.isInteger(status.unbilledCents)) facts.push('Not yet billed: ' + dollars(status.unbilledCents));
  if (status.hasPaymentMethod === true) facts.push('A payment method is on file.');
  if (status.hasPaymentMethod === false) facts.push('No payment method on file.');
  if (status.byoConfigured === true) facts.push('Your own model keys are registered with the account.');
  const charges = Array.isArray(status.last5Charges) ? status.last5Charges.length : 0;
  facts.push(charges ? 'Recent charges: ' + charges : 'No recent charges.');
  planFacts.replaceChildren(...facts.map((f) => text('li', '', f)));

  if (Number.isInteger(status.minRechargeThresholdCents)) limits.min = status.minRechargeThresholdCents;
  if (Number.isInteger(status.maxRechargeThresholdCents)) limits.max = status.maxRechargeThresholdCents;
  setText(thresholdRange, 'From ' + dollars(limits.min) + ' to ' + dollars(limits.max) + '.');
  if (Number.isInteger(status.rechargeThresholdCents)) {
    threshold.input.value = (status.rechargeThresholdCents / 100).toFixed(2);
    setText(thresholdStatus, 'The account recharges below ' + dollars(status.rechargeThresholdCents) + '.');
  } else {
    threshold.input.value = '';
    setText(thresholdStatus, 'No recharge threshold is set.');
  }
}

async function loadPlan() {
  setText(planFacts, '');
  planFacts.appendChild(text('li', 'muted', 'Reading your account…'));
  const status = await attempt([thresholdSave, checkoutByo, checkoutManaged], planError,
    'Your account is not available: ', () => invoke('billing_status'));
  if (status === undefined) {
    planFacts.replaceChildren();
    return;
  }
  showPlan(status);
}

accountWeb.addEventListener('click', async () => {
  planStatus.textContent = '';
  const claim = await attempt([accountWeb], planError, 'The account page was not opened: ',
    () => invoke('account_web_open'));
  if (claim !== undefined) setText(planStatus, 'Your account page was opened in your browser.');
});

async function checkout(tier) {
  planStatus.textContent = '';
  const session = await attempt([checkoutByo, checkoutManaged], planError, 'The checkout was not started: ',
    () => invoke('billing_create_checkout_session', { args: { tier } }));
  if (session === undefined) return;
  const opened = await attempt([], planError, 'The checkout page was not opened: ', () => openLink(session.checkoutUrl));
  setText(planStatus, (opened === undefined ? 'The checkout page is at ' : 'The checkout page was opened in your browser: ')
    + session.checkoutUrl);
}
checkoutByo.addEventListener('click', () => checkout('byo-key'));
checkoutManaged.addEventListener('click', () => checkout('managed-10'));

// Dollars as whole cents, or null for text that is not an amount.
function cents(value) {
  const trimmed = value.trim();
  if (!/^[+-]?(\d+(\.\d*)?|\.\d+)$/.test(trimmed)) return null;
  return Math.round(Number(trimmed) * 100);
}

thresholdForm.addEventListener('submit', async (e) => {
  e.preventDefault();
  const amount = cents(threshold.input.value);
  if (amount === null) {
    setText(thresholdError, 'Enter an amount in dollars, such as 20.00.');
    return;
  }
  const answer = await attempt([thresholdSave], thresholdError, 'The threshold was not changed: ',
    () => invoke('billing_set_recharge_threshold', { args: { rechargeThresholdCents: amount } }));
  if (answer === undefined) return;
  // What the account holds now, read back from the service.
  const status = await attempt([thresholdSave], thresholdError, 'The threshold was saved but could not be read back: ',
    () => invoke('billing_status'));
  if (status !== undefined) showPlan(status);
});

// --- Own model keys ---------------------------------------------------------------------------
const providerNames = { openai: 'OpenAI', anthropic: 'Anthropic' };
// The name a provider's key is stored under in the keyring.
function keyringEntry(provider) { return 'ai.zorvik.studio.byo.' + provider; }

async function loadKeys() {
  // Its own error line: a refused save's reason stays on screen while the status is read again.
  const status = await attempt([keySave], keyReadError, 'The key status could not be read: ',
    () => invoke('byo_key_status'));
  if (status === undefined) return;
  keyStatus.replaceChildren(...Object.entries(providerNames).map(([provider, name]) =>
    text('li', '', name + ': ' + (status[provider] === true ? 'a key is set (keyring entry ' + keyringEntry(provider)
      + ')' : 'no key'))));
}

keyForm.addEventListener('submit', async (e) => {
  e.preventDefault();
  keyStatusLine.textContent = '';
  const provider = providerSelect.value;
  // Sent once: the field is emptied before the call, whatever its outcome.
  const args = { args: { provider, key: key.input.value } };
  key.input.value = '';
  const saved = await attempt([keySave], keyError, 'The key was not saved: ', () => invoke('byo_key_save', args)
    .catch((e) => {
      // A set key is kept whatever was typed; the page says how it is replaced instead.
      if (e && e.kind === 'step_up_required') {
        throw 'a ' + providerNames[provider] + ' key is set already. To replace it, delete the entry '
          + keyringEntry(provider) + ' in the system keyring (Passwords and Keys), then save the new key here.';
      }
      throw e;
    }));
  args.args.key = '';
  if (saved !== undefined) setText(keyStatusLine, 'The ' + providerNames[provider] + ' key was saved.');
  await loadKeys();
});

keyPage.addEventListener('click', async () => {
  const entry = await attempt([keyPage], keyError, 'The key page could not be found: ',
    () => invoke('provider_catalog_lookup', { key: providerSelect.value }));
  const url = entry && entry.auth && entry.auth.key_generation_url;
  if (typeof url !== 'string' || !url) return;
  await attempt([keyPage], keyError, 'The key page was not opened: ', () => openLink(url));
});

// --- Services ---------------------------------------------------------------------------------
const signIn = { oauth: 'signs in through your browser', api_key: 'uses a key you make', custom: 'set up by hand' };

function renderService(entry) {
  const item = document.createElement('li');
  item.dataset.key = entry.key;
  item.appendChild(text('span', 'name', entry.label));
  item.appendChild(text('span', 'muted', ' — ' + entry.blurb));
  const more = button('Details');
  more.setAttribute('aria-label', 'Details of ' + entry.label);
  more.setAttribute('aria-expanded', 'false');
  const details = document.createElement('ul');
  details.className = 'facts';
  details.hidden = true;
  more.addEventListener('click', async () => {
    if (!details.hidden) {
      details.hidden = true;
      more.setAttribute('aria-expanded', 'false');
      return;
    }
    const found = await attempt([more], serviceError, 'The details could not be read: ',
      () => invoke('provider_catalog_lookup', { key: entry.key }));
    if (!found) return;
    const lines = [];
    if (found.mcp_server_url) lines.push('Address: ' + found.mcp_server_url);
    if (found.auth && signIn[found.auth.kind]) lines.push('It ' + signIn[found.auth.kind] + '.');
    if (found.docs_url) lines.push('Documentation: ' + found.docs_url);
    details.replaceChildren(...lines.map((l) => text('li', '', l)));
    details.hidden = false;
    more.setAttribute('aria-expanded', 'true');
  });
  item.append(more, details);
  return item;
}

let catalogue = [];

function showServices(keysShown) {
  const entries = keysShown ? catalogue.filter((e) => keysShown.includes(e.key)) : catalogue;
  serviceList.replaceChildren(...entries.map(renderService));
  if (keysShown) {
    setText(serviceStatus, entries.length ? entries.length + ' matching' : 'No service matches that.');
  } else {
    serviceStatus.textContent = '';
  }
}

async function loadServices() {
  const entries = await attempt([serviceFind], serviceError, 'The services could not be read: ',
    () => invoke('provider_catalog_list'));
  if (!Array.isArray(entries)) return;
  catalogue = entries;
  showServices(null);
}

serviceSearch.addEventListener('submit', async (e) => {
  e.preventDefault();
  if (!serviceText.input.value.trim()) {
    showServices(null);
    return;
  }
  const match = await attempt([serviceFind], serviceError, 'The search failed: ',
    () => invoke('provider_catalog_match', { text: serviceText.input.value }));
  if (match && Array.isArray(match.suggestedKeys)) showServices(match.suggestedKeys);
});
serviceShowAll.addEventListener('click', () => {
  serviceText.input.value = '';
  showServices(null);
});

onSettingsSection('settings-account', (shown) => {
  if (!shown) return;
  loadPlan();
  loadKeys();
  loadServices();
});
