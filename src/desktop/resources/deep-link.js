// Deep-link interface of the pages: the current link and the links opened while running.
(function () {
  'use strict';
  const z = window.__ZORVIK__;
  if (!z) return;
  z.deepLink = {
    getCurrent: () => z.core.invoke('plugin:deep-link|get_current'),
    onOpenUrl: (handler) => z.event.listen('deep-link://new-url', (e) => handler(e.payload)),
  };
})();
