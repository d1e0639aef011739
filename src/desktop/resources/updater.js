// Updater interface of the pages.
(function () {
  'use strict';
  const z = window.__ZORVIK__;
  if (!z) return;
  z.updater = {
    check: () => z.core.invoke('plugin:updater|check'),
    download: () => z.core.invoke('plugin:updater|download'),
    install: () => z.core.invoke('plugin:updater|install'),
    downloadAndInstall: () => z.core.invoke('plugin:updater|download_and_install'),
  };
})();
