// Scheduling of the settings step of start-up.

import { initSettings } from './settings-store.js';

// Runs initSettings once the document is parsed and the page is idle (at the latest after
// 1,000 ms), or after 200 ms where there is no idle callback.
export function deferInit() {
  const schedule = () => {
    if (typeof window.requestIdleCallback === 'function') {
      window.requestIdleCallback(() => initSettings(), { timeout: 1000 });
    } else {
      setTimeout(() => initSettings(), 200);
    }
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', schedule, { once: true });
  else schedule();
}
