// Run figures in Chromium through `nimbrel --stdio` against resolvers of known delay on
// loopback (tests/e2e/support/delay-dns-server.mjs). Prints, asserts nothing.
//   node tests/bench/runs.mjs [REPEATS]
//
// run overhead   20 resolvers, 10 test domains, a pool of 4, UDP: the run's wall time (startTest
//                called to settled) over its network floor, the sum over servers of
//                (n + 1) x delay + n x 50 ms, divided by the pool.
// bridge         the page-side time of one probe call minus the figure the program measured
//                (whole milliseconds, truncated: the difference carries up to 1 ms of that).
//                (The bridge here is the test harness's stand-in over the DevTools protocol and
//                a pipe, not the desktop window's.)
// fairness       one resolver measured alone and among nine others at once: median of its
//                samples in each case.
import { launchBrowser, openPage, startNative, startWebServer, waitForReady } from '../e2e/harness.js';
import { startDelayServers, timingPrefix } from '../e2e/support/delay-servers.js';

const repeats = Number(process.argv[2] || 3);
const DOMAINS = Array.from({ length: 10 }, (_, k) => `d${k}.example`);
const RUN_DELAY_MS = 20;
const POOL = 4;
const PAUSE_MS = 50;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

const lab = await startDelayServers({ delays: Array(20).fill(RUN_DELAY_MS) });
const native = startNative(undefined, { prefix: timingPrefix() });
const web = await startWebServer();
const browser = await launchBrowser();

function settingsDoc(addresses, extra = {}) {
  return {
    version: 1,
    dns_protocol: 'UDP',
    dns_concurrency: POOL,
    dns_timeout: 2500,
    dns_active_group: 'All',
    dns_test_domains: DOMAINS,
    dns_servers: addresses.map((address, k) => ({ name: `R${k}`, group: 'Lab', domain: '', ips: [address], protocols: ['UDP'] })),
    dns_enable_system_dns: false,
    dns_latency_metric: 'optimized_average',
    dns_enable_cache_busting: false,
    dns_auto_redirect_results: false,
    dns_stop_button_mode: 'always',
    ...extra,
  };
}

// A page on the given settings, ready, brought to the front.
async function openOn(doc) {
  const handle = await openPage(browser, native, {
    initScripts: [`localStorage.setItem('dns_settings', ${JSON.stringify(JSON.stringify(doc))});`],
  });
  await handle.page.goto(`${web.origin}/index.html`);
  await waitForReady(handle.page);
  await handle.page.bringToFront();
  return handle;
}

// Runs startTest in the page; resolves to its wall time and the samples per server.
const timedRun = (page) =>
  page.evaluate(async () => {
    const t0 = performance.now();
    await window.startTest();
    const wall = performance.now() - t0;
    return { wall, samples: window.__nimbrelState.dnsServers.map((s) => s.samples) };
  });

const addresses = lab.servers.map((s) => s.address);
try {
  // Run overhead.
  {
    const { page, context } = await openOn(settingsDoc(addresses));
    const n = DOMAINS.length;
    const floor = (addresses.length * ((n + 1) * RUN_DELAY_MS + n * PAUSE_MS)) / POOL;
    const walls = [];
    for (let r = 0; r < repeats; r++) walls.push((await timedRun(page)).wall);
    await context.close();
    console.log(`run overhead: 20 resolvers of ${RUN_DELAY_MS} ms, ${n} domains, pool ${POOL}, ${repeats} runs`);
    console.log(`  network floor ${floor.toFixed(0)} ms; wall time median ${median(walls).toFixed(0)} ms [${walls.map((w) => w.toFixed(0)).join(', ')}]`);
    console.log(`  wall / floor = ${(median(walls) / floor).toFixed(3)} (target <= 1.05)`);
  }

  // Bridge overhead.
  {
    const { page, context } = await openOn(settingsDoc(addresses.slice(0, 1)));
    const diffs = await page.evaluate(async (serverIp) => {
      const out = [];
      for (let k = 0; k < 220; k++) {
        const t0 = performance.now();
        const ms = await window.__NIMBREL__.invoke('test_udp_dns', { serverIp, domain: 'bridge.example', timeoutMs: 2500 });
        const pageSide = performance.now() - t0;
        if (k >= 20) out.push(pageSide - ms);
      }
      return out;
    }, addresses[0]);
    // What the 50 ms pause between queries really takes on this machine (the page's timer worker).
    const pauses = await page.evaluate(async (ms) => {
      const out = [];
      for (let k = 0; k < 60; k++) {
        const t0 = performance.now();
        await window.bgSleep(ms);
        out.push(performance.now() - t0);
      }
      return out;
    }, PAUSE_MS);
    await context.close();
    console.log(`pause: bgSleep(${PAUSE_MS}) takes p50 ${percentile(pauses, 50).toFixed(1)} ms, p95 ${percentile(pauses, 95).toFixed(1)} ms`);
    console.log(`bridge overhead: page-side time minus the program's figure, ${diffs.length} calls`);
    console.log(`  p50 ${percentile(diffs, 50).toFixed(2)} ms, p95 ${percentile(diffs, 95).toFixed(2)} ms (target p95 <= 1 ms)`);
  }

  // Fairness: R0 alone, then R0 with nine others, all ten at once.
  {
    const alone = [];
    const crowded = [];
    for (let r = 0; r < repeats; r++) {
      let handle = await openOn(settingsDoc(addresses.slice(0, 1), { dns_concurrency: 1 }));
      alone.push(...(await timedRun(handle.page)).samples[0]);
      await handle.context.close();
      handle = await openOn(settingsDoc(addresses.slice(0, 10), { dns_concurrency: 10 }));
      crowded.push(...(await timedRun(handle.page)).samples[0]);
      await handle.context.close();
    }
    const a = median(alone.filter((v) => v !== null));
    const c = median(crowded.filter((v) => v !== null));
    console.log(`fairness: one ${RUN_DELAY_MS} ms resolver, ${alone.length} samples each way`);
    console.log(`  alone median ${a} ms, among nine others ${c} ms, difference ${Math.abs(c - a)} ms (target <= 1 ms)`);
  }
  console.log(`(delay servers and program ${timingPrefix().length ? 'under SCHED_FIFO' : 'at normal priority'})`);
} finally {
  await browser.close();
  await web.close();
  await native.stop();
  await lab.stop();
}
