// Loads the page's DoH worker once the window has finished loading. The worker is fetched
// and started from a blob (a worker straight from the path is the fall-back).

import { state } from '../state.js';

const WORKER_PATH = 'assets/js/dns-worker.js';

function isBrowserExtension() {
  return /^(chrome|moz|safari-web)-extension:$/.test(location.protocol);
}

async function loadDnsWorker() {
  if (isBrowserExtension()) {
    try {
      state.dnsWorker = new Worker(WORKER_PATH);
    } catch (err) {
      console.warn('Could not load dns-worker.js:', err);
    }
    return;
  }
  try {
    const response = await fetch(WORKER_PATH);
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const blob = new Blob([await response.text()], { type: 'text/javascript' });
    state.dnsWorker = new Worker(URL.createObjectURL(blob));
  } catch (err) {
    console.warn('Could not load dns-worker.js via Blob URL, falling back to direct load:', err);
    try {
      state.dnsWorker = new Worker(WORKER_PATH);
    } catch (err2) {
      console.warn('Could not load dns-worker.js:', err2);
    }
  }
}

export function initDnsWorker() {
  if (document.readyState === 'complete') loadDnsWorker();
  else window.addEventListener('load', () => loadDnsWorker(), { once: true });
}
