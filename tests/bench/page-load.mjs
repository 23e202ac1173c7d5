// Page start-up figures in Chromium: the built web root served on loopback with the
// stand-in bridge (see tests/e2e/harness.js). Prints, asserts nothing.
//   node tests/bench/page-load.mjs [LOADS]
import { stat } from 'node:fs/promises';
import path from 'node:path';
import { launchBrowser, openPage, startNative, startWebServer, waitForReady, webRoot } from '../e2e/harness.js';

const loads = Number(process.argv[2] || 7);
const MARKS = `(() => {
  const marks = (window.__marks = {});
  new MutationObserver(() => {
    const run = document.getElementById('run-btn');
    if (run && !run.disabled && marks.runEnabled === undefined) marks.runEnabled = performance.now();
    const splash = document.getElementById('splash');
    if (splash) marks.splashSeen = true;
    else if (marks.splashSeen && marks.splashGone === undefined) marks.splashGone = performance.now();
  }).observe(document, { subtree: true, childList: true, attributes: true });
})();`;

const native = startNative();
const server = await startWebServer();
const browser = await launchBrowser();
const rows = [];
try {
  for (let i = 0; i < loads; i++) {
    const { page, context } = await openPage(browser, native, { initScripts: [MARKS] });
    await page.goto(`${server.origin}/index.html`);
    await waitForReady(page);
    rows.push(
      await page.evaluate(() => {
        const nav = performance.getEntriesByType('navigation')[0];
        const script = performance.getEntriesByType('resource').find((e) => e.name.endsWith('/app.min.js'));
        return {
          domContentLoaded: nav.domContentLoadedEventStart,
          scriptReceived: script.responseEnd,
          runEnabled: window.__marks.runEnabled,
          splashGone: window.__marks.splashGone,
        };
      }),
    );
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
  await native.stop();
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`page start-up over ${loads} loads (ms from navigation start; median [min-max]):`);
for (const key of ['scriptReceived', 'domContentLoaded', 'runEnabled', 'splashGone']) {
  const xs = rows.map((r) => r[key]);
  console.log(`  ${key.padEnd(17)} ${median(xs).toFixed(0).padStart(6)}  [${Math.min(...xs).toFixed(0)}-${Math.max(...xs).toFixed(0)}]`);
}
for (const rel of ['assets/js/app.min.js', 'assets/css/style.css', 'index.html']) {
  console.log(`  ${rel.padEnd(24)} ${(await stat(path.join(webRoot, rel))).size} bytes`);
}
