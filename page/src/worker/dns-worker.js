// The DoH worker of the browser path (served as assets/js/dns-worker.js). It measures in a
// worker so that a page in the background does not slow its timers down. The desktop program
// loads it but never sends it work.

import { createDnsWorkerCore } from '../lib/dns-worker-core.js';

const core = createDnsWorkerCore({ post: (message) => self.postMessage(message) });

self.onmessage = (event) => {
  core.handleMessage(event.data).catch((error) => console.error('DoH worker:', error));
};
