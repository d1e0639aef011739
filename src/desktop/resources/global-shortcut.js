// Global-shortcut interface of the pages. Shortcuts are registered by the application itself,
// so the pages' calls are refused by the command permissions.
(function () {
  'use strict';
  const z = window.__ZORVIK__;
  if (!z) return;
  z.globalShortcut = {
    register: (shortcut) => z.core.invoke('plugin:global-shortcut|register', { shortcut }),
    unregister: (shortcut) => z.core.invoke('plugin:global-shortcut|unregister', { shortcut }),
  };
})();
