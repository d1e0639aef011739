// The banners above the conversation: each one marked dismissable gets a close button. A closed
// banner stays closed until its words change, so that news (a restore's outcome, a newer
// version) shows again while the same notice does not come back at every refresh. The halt
// banner has no close: it is a state, and Release halt is its way out.
for (const banner of document.querySelectorAll('.banner[data-dismissable]')) {
  const text = banner.querySelector('.text');
  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'dismiss';
  close.textContent = '\u00d7';
  close.title = 'Dismiss';
  close.setAttribute('aria-label', 'Dismiss: ' + (text.textContent.trim() || 'this notice').slice(0, 80));
  close.addEventListener('click', () => { banner.dataset.dismissed = 'true'; });
  banner.append(close);
  new MutationObserver(() => {
    delete banner.dataset.dismissed;
    close.setAttribute('aria-label', 'Dismiss: ' + (text.textContent.trim() || 'this notice').slice(0, 80));
  }).observe(text, { childList: true, subtree: true, characterData: true });
}
