// Opening links with the user's default program. A click on a web, mail or telephone link
// that targets a new window opens it outside the application.
(function () {
  'use strict';
  const z = window.__ZORVIK__;
  if (!z) return;
  const open = (path) => z.core.invoke('plugin:shell|open', { path: String(path) });
  z.shell = { open };
  document.addEventListener('click', (e) => {
    const link = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!link || link.target !== '_blank') return;
    if (!/^(https?:\/\/|mailto:|tel:)/i.test(link.href)) return;
    e.preventDefault();
    open(link.href).catch((err) => console.error(err));
  }, true);
})();
