// The banner above the conversation while the runtime-corruption breaker has tripped, with a way
// to Health in Settings. It loads with the page; Health itself loads with the other Settings
// sections, and hears every state read here through `onBreakerState`.
import { invoke } from './invoke.js';
import { pollWhileVisible } from './polled_list.js';
import { openSettings } from './settings.js';

const banner = document.getElementById('breaker-banner');
const handlers = [];

// Shows the banner as `state` says (a state read by anyone: the poll here, Health's own reads).
export function showBreakerBanner(state) {
  banner.classList.toggle('shown', !!state && state.state === 'tripped');
}

// Calls `handler(state)` with each state the banner's poll reads.
export function onBreakerState(handler) { handlers.push(handler); }

document.getElementById('breaker-open-health').addEventListener('click', () => openSettings('settings-health'));

// The banner follows the breaker while the window is shown.
pollWhileVisible(() => {
  invoke('runtime_corrupt_breaker_state').then((state) => {
    showBreakerBanner(state);
    for (const handler of handlers) handler(state);
  }, () => undefined);
}, 15000);
