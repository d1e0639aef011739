// Process interface of the pages: exit and restart.
(function () {
  'use strict';
  const z = window.__ZORVIK__;
  if (!z) return;
  z.process = {
    exit: (code) => z.core.invoke('plugin:process|exit', { code: code || 0 }),
    relaunch: () => z.core.invoke('plugin:process|restart'),
  };
})();
