// Runs in Chromium through `nimbrel --stdio`, against resolvers of known speed on loopback
// (tests/e2e/support/delay-dns-server.mjs): ranking and figures per transport, the pool and its
// queue, stops with answers still in flight, a new run right after a stop, an empty active
// set, the stop-button modes and single-server measurements. Screenshots go to artifacts/.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, screenshot, startNative, startWebServer, waitForReady } from './harness.js';
import { startDelayServers, timingPrefix } from './support/delay-servers.js';

// Answer delays (ms) of the servers; the names say which test uses them.
// Catalogue order differs from speed order on purpose; the 0 ms resolver shows what the
// transport itself costs (TLS records, HTTP framing) beside the delays.
const RANKED = [15, 4, 24, 9, 0];
// The pool's slow servers are far slower than its fast one, so that the order of hand-overs
// holds even when a busy machine stalls the run for a second.
const POOLED = [400, 10, 450, 500, 10, 10];
const SLOW_MS = 2000;
const SLOW = Array(5).fill(SLOW_MS);
const DELAYS = [...RANKED, ...POOLED, ...SLOW];
const TEN_DOMAINS = Array.from({ length: 10 }, (_, k) => `d${k}.example`);

let browser;
let native;
let web;
let lab;
let servers; // {ranked, pooled, slow, refused}
// Every probe call the page made, in order: {cmd, args, sentAt, answeredAt, answer}.
let calls = [];
// Probe commands this build does not have yet (their transports' cases are skipped).
const missingCommands = new Set();

before(async () => {
  lab = await startDelayServers({ delays: DELAYS, tls: true, spare: 1 });
  const all = lab.servers;
  servers = {
    ranked: all.slice(0, RANKED.length),
    pooled: all.slice(RANKED.length, RANKED.length + POOLED.length),
    slow: all.slice(RANKED.length + POOLED.length),
    refused: lab.spareAddresses[0],
  };
  process.env.NIMBREL_EXTRA_CA_CERTS = lab.caFile;
  native = startNative(undefined, { prefix: timingPrefix() });
  const call = native.call.bind(native);
  native.call = async (cmd, args) => {
    const record = { cmd, args, sentAt: performance.now() };
    calls.push(record);
    const answer = await call(cmd, args);
    record.answeredAt = performance.now();
    record.answer = answer;
    return answer;
  };
  // The delay servers' code paths get warm before anything is timed.
  await Promise.all(all.map((s) => native.call('test_udp_dns', { serverIp: s.address, domain: 'warm.example', timeoutMs: 2000 })));
  for (const cmd of ['test_udp_dns', 'test_tcp_dns', 'test_doh_dns', 'test_dot_dns', 'test_ping']) {
    const answer = await native.call(cmd, {});
    if (!answer.ok && /not found/.test(answer.error)) missingCommands.add(cmd);
  }
  calls = [];
  web = await startWebServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await web?.close();
  await native?.stop();
  await lab?.stop();
});

const ALL_TRANSPORTS = ['UDP', 'TCP', 'DoH', 'DoT', 'Ping'];

function record(name, address, extra = {}) {
  return {
    name,
    group: 'Lab',
    domain: '',
    ips: [address],
    ipv6: [],
    url: `https://${address}/dns-query`,
    tlsHost: lab.tlsName,
    protocols: ALL_TRANSPORTS,
    allowCors: false,
    ...extra,
  };
}

function settingsDoc(dnsServers, extra = {}) {
  return {
    version: 1,
    dns_protocol: 'UDP',
    dns_concurrency: 4,
    dns_timeout: 2500,
    dns_active_group: 'All',
    dns_test_domains: ['a.example', 'b.example', 'c.example', 'd.example'],
    dns_servers: dnsServers,
    dns_enable_system_dns: false,
    dns_latency_metric: 'optimized_average',
    dns_enable_cache_busting: false,
    dns_auto_redirect_results: false,
    dns_stop_button_mode: 'always',
    ...extra,
  };
}

function seedStorage(doc) {
  return `(() => {
    if (sessionStorage.getItem('__seeded')) return;
    sessionStorage.setItem('__seeded', '1');
    localStorage.clear();
    localStorage.setItem('dns_settings', ${JSON.stringify(JSON.stringify(doc))});
  })();`;
}

// Opens the page on `doc` and waits for its cards; `fn` gets the handle. Script errors fail the test.
async function withRunPage(doc, fn) {
  const handle = await openPage(browser, native, { initScripts: [seedStorage(doc)] });
  try {
    await handle.page.goto(`${web.origin}/index.html`);
    await waitForReady(handle.page);
    await handle.page.waitForFunction((n) => document.querySelectorAll('#dns-grid .chart-row').length === n, getActiveCount(doc));
    await handle.page.bringToFront();
    calls = [];
    await fn(handle);
    assert.deepEqual(handle.consoleErrors, [], 'no script errors');
  } finally {
    await handle.context.close();
  }
}

function getActiveCount(doc) {
  return doc.dns_servers.filter((s) => !Array.isArray(s.protocols) || s.protocols.includes(doc.dns_protocol)).length;
}

const pageState = (page) =>
  page.evaluate(() => {
    const s = window.__nimbrelState;
    return {
      running: s.isTestingGlobal,
      runId: s.currentTestRunId,
      latencies: [...s.currentLatencies],
      live: [...s.liveLatencySamples],
      total: s.globalTotalActiveServers,
      completed: s.globalCompletedActiveServers,
    };
  });

// What a card shows, and what its record holds.
const cardStates = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#dns-grid .chart-row')].map((card) => {
      const i = Number(card.id.slice(card.id.lastIndexOf('-') + 1));
      const bar = document.getElementById(`bar-${i}`);
      const server = window.__nimbrelState.dnsServers[i];
      return {
        index: i,
        classes: [...card.classList].sort().join(' '),
        speed: document.getElementById(`dns-speed-${i}`).textContent,
        status: document.getElementById(`saving-${i}`).textContent,
        bar: bar.style.width,
        barClasses: [...bar.classList].sort().join(' '),
        samples: server.samples ? [...server.samples] : undefined,
        queryDomains: server.queryDomains ? [...server.queryDomains] : undefined,
      };
    }),
  );

const controls = (page) =>
  page.evaluate(() => {
    const run = document.getElementById('run-btn');
    const stop = document.getElementById('stop-btn');
    return {
      running: window.__nimbrelState.isTestingGlobal,
      runDisabled: run.disabled,
      runText: run.textContent,
      stopDisplay: stop.style.display,
      stopVisibility: getComputedStyle(stop).visibility,
      stopRed: stop.classList.contains('faded-red'),
      settingsDisplay: document.getElementById('settings-toggle').style.display,
      panel: [...document.querySelector('.control-panel').classList].sort().join(' '),
      header: document.getElementById('app-header').classList.contains('active'),
      progress: document.getElementById('header-progress-fill').style.width,
    };
  });

const waitForRunEnd = (page, timeout = 30000) =>
  page.waitForFunction(() => !window.__nimbrelState.isTestingGlobal && !document.getElementById('run-btn').disabled, null, {
    timeout,
  });

// A button through its markup handler. (A pointer click waits for the minimised round button
// to stand still, which on a busy machine can outlast the answers in flight, and the run button
// is folded away in the minimised panel.)
const clickStop = (page) => page.$eval('#stop-btn', (button) => button.click());
// The run button of a minimised panel: the round button opens the docked bar first.
const clickRun = (page) =>
  page.evaluate(() => {
    const panel = document.querySelector('.control-panel');
    if (panel.classList.contains('minimized')) panel.click();
    document.getElementById('run-btn').click();
  });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The probe address of a call (Ping and the DNS probes carry serverIp; DoH its URL).
const addressOf = (c) => c.args.serverIp ?? new URL(c.args.url).hostname;

describe('a run over each transport', () => {
  const commands = { UDP: 'test_udp_dns', TCP: 'test_tcp_dns', DoH: 'test_doh_dns', DoT: 'test_dot_dns' };
  for (const protocol of ['UDP', 'TCP', 'DoH', 'DoT']) {
    test(`${protocol}: resolvers ranked by their answer delays, figures within 1 ms`, async (t) => {
      if (missingCommands.has(commands[protocol])) return t.skip(`${commands[protocol]} is not in this build`);
      const names = RANKED.map((d) => `Delay ${d}`);
      const doc = settingsDoc(
        servers.ranked.map((s, k) => record(names[k], s.address)),
        // Ten domains: on a busy machine single answers come late by milliseconds now and then,
        // and the fastest half of ten is what the figure is made of.
        { dns_protocol: protocol, dns_concurrency: 2, dns_test_domains: TEN_DOMAINS },
      );
      await withRunPage(doc, async ({ page }) => {
        await page.click('#run-btn');
        if (protocol === 'UDP') {
          await page.waitForFunction(() => document.querySelector('#dns-grid .chart-row.completed'));
          await screenshot(page, 'run-during.png');
        }
        await waitForRunEnd(page);
        // The latency labels count to their figures on animation frames.
        await page.waitForFunction(() =>
          window.__nimbrelState.currentLatencies.every((v, i) => document.getElementById(`dns-speed-${i}`).textContent === `${v} ms`),
        );
        const st = await pageState(page);
        const cards = await cardStates(page);

        // Catalogue order is 15, 4, 24, 9, 0 ms; the list ends fastest first.
        const byDelay = RANKED.map((d, k) => [d, k]).sort((a, b) => a[0] - b[0]).map(([, k]) => k);
        assert.deepEqual(cards.map((c) => c.index), byDelay);
        const samplesOf = (k) => cards.find((c) => c.index === k).samples;
        const base = st.latencies[RANKED.indexOf(0)];
        t.diagnostic(`${protocol}: figures ${st.latencies.join(', ')} ms for delays ${RANKED.join(', ')} ms`);
        RANKED.forEach((delay, k) => {
          const figure = st.latencies[k];
          // What the run adds to the transport's own cost is the delay, to the millisecond.
          assert.ok(Math.abs(figure - base - delay) <= 1, `${names[k]}: figure ${figure} - ${base} for ${delay} ms (${samplesOf(k)})`);
          // Over UDP, TCP and DoT the transport costs well under a millisecond on loopback.
          if (protocol !== 'DoH') assert.ok(Math.abs(figure - delay) <= 1, `${names[k]}: figure ${figure} for ${delay} ms (${samplesOf(k)})`);
        });
        for (const c of cards) {
          assert.match(c.classes, /completed/);
          assert.doesNotMatch(c.classes, /active|failed/);
          assert.equal(c.samples.length, 10);
          assert.deepEqual(c.queryDomains, TEN_DOMAINS);
          assert.equal(c.bar === '0%', c.index === 2, 'only the slowest bar is empty');
          assert.equal(c.barClasses, 'chart-bar');
        }
        assert.match(cards[0].classes, /fastest/);
        assert.equal(cards[0].speed, `${base} ms`);
        assert.equal(cards.at(-1).status, 'Baseline');
        assert.ok(st.live.length >= 1, 'the live readout has points');
        assert.equal(st.completed, RANKED.length);

        // One warm-up plus one call per domain, each with the transport's command and arguments.
        assert.equal(calls.length, RANKED.length * 11);
        for (const c of calls) {
          assert.equal(c.cmd, commands[protocol]);
          assert.equal(c.args.timeoutMs, 2500);
          if (protocol === 'DoT') assert.equal(c.args.serverDomain, lab.tlsName);
        }
        const first = servers.ranked[0].address;
        assert.deepEqual(
          calls.filter((c) => addressOf(c) === first).map((c) => c.args.domain),
          [TEN_DOMAINS[0], ...TEN_DOMAINS],
        );

        const ctl = await controls(page);
        assert.equal(ctl.runDisabled, false);
        assert.equal(ctl.runText, 'Start Nimbrel');
        assert.equal(ctl.stopDisplay, 'none');
        assert.equal(ctl.progress, '100%');
        assert.match(ctl.panel, /minimized/);
        if (protocol === 'UDP') {
          await screenshot(page, 'run-after.png');
          await page.click(`#dns-card-${byDelay[0]} .chart-name`);
          await page.waitForSelector(`#graph-wrapper-${byDelay[0]} svg`);
          await sleep(1400);
          await screenshot(page, 'run-after-expanded.png');
        }
      });
    });
  }

  test('Ping: connect times over listening servers, a refused one ends failed and last', async (t) => {
    if (missingCommands.has('test_ping')) return t.skip('test_ping is not in this build');
    // A TCP connect on loopback takes well under a millisecond whatever the server does, so
    // only the listening servers (0-1 ms) against a refusing address can be told apart.
    const doc = settingsDoc(
      [record('Refused', servers.refused), ...servers.ranked.slice(0, 3).map((s, k) => record(`Listening ${k}`, s.address))],
      { dns_protocol: 'Ping' },
    );
    await withRunPage(doc, async ({ page }) => {
      await page.click('#run-btn');
      await waitForRunEnd(page);
      const st = await pageState(page);
      const cards = await cardStates(page);
      assert.equal(cards.at(-1).index, 0);
      assert.equal(cards.at(-1).speed, 'FAIL');
      assert.equal(cards.at(-1).status, 'Offline');
      assert.deepEqual(cards.at(-1).samples, [null], 'a failed warm-up and a failed first query end it');
      for (const k of [1, 2, 3]) assert.ok(st.latencies[k] !== null && st.latencies[k] <= 1, `figure ${st.latencies[k]}`);
      for (const c of cards.slice(0, 3)) {
        assert.match(c.classes, /completed/);
        assert.deepEqual(c.queryDomains, doc.dns_test_domains, 'the graph points keep the test domains');
      }
      assert.ok(calls.every((c) => c.cmd === 'test_ping' && !('domain' in c.args)));
      assert.equal(calls.filter((c) => c.args.serverIp === servers.refused).length, 2);
    });
  });
});

describe('the pool', () => {
  test('four at a time in catalogue order; the next server starts when the first of them ends', async () => {
    const doc = settingsDoc(servers.pooled.map((s, k) => record(`P${k}`, s.address)), { dns_concurrency: 4 });
    await withRunPage(doc, async ({ page }) => {
      await page.click('#run-btn');
      await waitForRunEnd(page);
      const addresses = servers.pooled.map((s) => s.address);
      const firstCall = (a) => calls.find((c) => addressOf(c) === a);
      const lastAnswer = (a) => Math.max(...calls.filter((c) => addressOf(c) === a).map((c) => c.answeredAt));
      assert.deepEqual(calls.slice(0, 4).map(addressOf), addresses.slice(0, 4), 'the first four warm-ups in catalogue order');
      // Delays 400, 10, 450, 500: P1 ends first (after about 300 ms) and hands its worker to P4
      // before any of the other three ends (2,200 ms and later).
      assert.ok(firstCall(addresses[4]).sentAt >= lastAnswer(addresses[1]));
      for (const k of [0, 2, 3]) assert.ok(firstCall(addresses[4]).sentAt < lastAnswer(addresses[k]), `P4 started before P${k} ended`);
      for (const a of addresses) assert.equal(calls.filter((c) => addressOf(c) === a).length, 5, `${a} measured once`);
    });
  });

  test('a pool larger than the active set measures every server exactly once', async () => {
    const doc = settingsDoc(servers.pooled.slice(0, 3).map((s, k) => record(`P${k}`, s.address)), {
      dns_concurrency: 10,
      dns_enable_cache_busting: true,
    });
    await withRunPage(doc, async ({ page }) => {
      await page.click('#run-btn');
      await waitForRunEnd(page);
      const cards = await cardStates(page);
      assert.equal(cards.length, 3);
      for (const c of cards) assert.match(c.classes, /completed/);
      for (const s of servers.pooled.slice(0, 3)) assert.equal(calls.filter((c) => addressOf(c) === s.address).length, 5);
      assert.equal(calls.length, 15);
      // Cache busting: a fresh label on every query, the warm-up's included, recorded as asked.
      const asked = calls.map((c) => c.args.domain);
      assert.equal(new Set(asked).size, 15);
      for (const c of cards) {
        c.queryDomains.forEach((name, k) => assert.match(name, new RegExp(`^cb-[0-9a-z]{8}\\.${doc.dns_test_domains[k].replace('.', '\\.')}$`)));
        const mine = calls.filter((call) => addressOf(call) === servers.pooled[c.index].address).map((call) => call.args.domain);
        assert.deepEqual(mine.slice(1), c.queryDomains);
        assert.match(mine[0], /^cb-[0-9a-z]{8}\.a\.example$/);
      }
      assert.equal((await controls(page)).progress, '100%');
    });
  });

  test('an empty active set: the run ends at once, progress stays at 0 %, the header collapses later', async () => {
    const doc = settingsDoc([record('DoH only', servers.pooled[0].address, { protocols: ['DoH'] })]);
    await withRunPage(doc, async ({ page }) => {
      const watched = await page.evaluate(() => window.shouldAnimateUi());
      await page.click('#run-btn');
      await waitForRunEnd(page, 2000);
      const ctl = await controls(page);
      assert.equal(ctl.progress, '0%');
      assert.match(ctl.panel, /minimized/);
      assert.equal(ctl.stopDisplay, 'none');
      assert.equal(ctl.settingsDisplay, '');
      assert.equal(calls.length, 0);
      if (watched) {
        assert.equal(ctl.header, true, 'the header stays open for 4 s on a watched page');
        await page.waitForFunction(() => !document.getElementById('app-header').classList.contains('active'), null, {
          timeout: 6000,
        });
      } else {
        assert.equal(ctl.header, false);
      }
    });
  });
});

test('a run started while the cards are still being built measures all twenty servers', async () => {
  const doc = settingsDoc(servers.pooled.slice(0, 2).map((s, k) => record(`P${k}`, s.address)));
  await withRunPage(doc, async ({ page }) => {
    const twenty = Array.from({ length: 20 }, (_, k) => record(`T${k}`, servers.pooled[k % 6].address));
    // As "Save & Start Test" does: the settings applied (cards rebuilt in batches), then a run.
    const built = await page.evaluate(async (next) => {
      window.applySettingsObject(next);
      const cardsAtStart = document.querySelectorAll('#dns-grid .chart-row').length;
      await window.startTest();
      return cardsAtStart;
    }, { ...doc, dns_servers: twenty, dns_concurrency: 10, dns_test_domains: ['a.example', 'b.example'] });
    assert.ok(built < 20, `${built} cards were there at the start`);
    const cards = await cardStates(page);
    assert.equal(cards.length, 20);
    for (const c of cards) assert.match(c.classes, /completed/);
    assert.equal(calls.length, 60);
  });
});

describe('stopping', () => {
  test('a stop with three probes in flight: their late answers change nothing', async () => {
    const doc = settingsDoc(servers.slow.map((s, k) => record(`Slow ${k}`, s.address)), {
      dns_concurrency: 3,
      dns_test_domains: ['a.example', 'b.example'],
    });
    await withRunPage(doc, async ({ page }) => {
      await page.click('#run-btn');
      // Warm-ups answered, the first measured queries of servers 0-2 outstanding.
      await page.waitForFunction(() => [0, 1, 2].every((i) => document.getElementById(`saving-${i}`).textContent === 'Query 1/2'));
      await clickStop(page);
      const stoppedAt = performance.now();
      const ctl = await controls(page);
      assert.equal(ctl.runDisabled, false);
      assert.equal(ctl.runText, 'Start Nimbrel');
      assert.equal(ctl.stopDisplay, 'none');
      assert.equal(ctl.header, false);
      assert.match(ctl.panel, /minimized/);
      const cardsAtStop = await cardStates(page);
      const stateAtStop = await pageState(page);
      const outstanding = calls.filter((c) => c.answeredAt === undefined);
      assert.equal(outstanding.length, 3);

      while (calls.some((c) => c.answeredAt === undefined)) await sleep(20);
      await sleep(200); // let the page take the answers in
      assert.ok(outstanding.every((c) => c.answeredAt > stoppedAt && c.answer.ok), 'the late answers did arrive');
      assert.deepEqual(await cardStates(page), cardsAtStop);
      assert.deepEqual(await pageState(page), stateAtStop);
      await sleep(800);
      assert.equal(calls.length, 6, 'nothing more was sent after the stop');
      for (const c of cardsAtStop.filter((c) => c.index >= 3)) {
        assert.equal(c.status, 'Waiting...');
        assert.equal(c.speed, '-- ms');
        assert.equal(c.bar, '0%');
      }
      for (const c of cardsAtStop.filter((c) => c.index < 3)) {
        assert.equal(c.status, 'Query 1/2');
        assert.doesNotMatch(c.classes, /active/);
        assert.equal(c.barClasses, 'chart-bar');
        assert.deepEqual(c.samples, []);
      }
      assert.deepEqual(stateAtStop.live, []);
      assert.equal(stateAtStop.completed, 0);
    });
  });

  // Both ways of leaving a run with answers in flight for a new one: the stop button and the
  // run button, or a second startTest while the first still runs (which supersedes it).
  const restarts = [
    ['stop and start again', async (page) => {
      await clickStop(page);
      return () => clickRun(page);
    }],
    ['a second startTest during the run', async (page) => () => page.evaluate(() => void window.startTest())],
  ];
  for (const [label, leaveRun] of restarts) {
    test(`${label} before the old answers return: nothing of the old run enters the new one`, async () => {
      const doc = settingsDoc(servers.slow.map((s, k) => record(`Slow ${k}`, s.address)), {
        dns_concurrency: 3,
        dns_test_domains: ['a.example', 'b.example', 'c.example'],
      });
      await withRunPage(doc, async ({ page }) => {
        await page.click('#run-btn');
        await page.waitForFunction(() => [0, 1, 2].every((i) => document.getElementById(`saving-${i}`).textContent === 'Query 1/3'));
        const firstRunId = (await pageState(page)).runId;
        const startNew = await leaveRun(page);
        const oldCalls = calls.filter((c) => c.answeredAt === undefined);
        assert.equal(oldCalls.length, 3);
        for (const s of servers.slow) await lab.setDelay(s.address, 300);
        try {
          await startNew();
          const restarted = await pageState(page);
          assert.ok(restarted.running && restarted.runId > firstRunId, 'a new run is on');
          // While the old answers come in, every card being measured keeps its running bar.
          const broken = [];
          while (oldCalls.some((c) => c.answeredAt === undefined)) {
            broken.push(
              ...(await page.evaluate(() =>
                [...document.querySelectorAll('#dns-grid .chart-row.active')]
                  .filter((card) => !card.querySelector('.chart-bar').classList.contains('testing'))
                  .map((card) => card.id),
              )),
            );
            await sleep(15);
          }
          await waitForRunEnd(page);
          assert.deepEqual(broken, []);
          const st = await pageState(page);
          const cards = await cardStates(page);
          for (const c of cards) {
            assert.equal(c.samples.length, 3);
            // The old run's answers take 2 s; the new run's 300 ms (late by a few on a busy machine).
            assert.ok(c.samples.every((v) => v >= 299 && v < 1000), `samples ${c.samples}`);
            assert.match(c.classes, /completed/);
            assert.doesNotMatch(c.classes, /active/);
          }
          assert.ok(st.live.every((v) => v < 1000), `live points ${st.live}`);
          assert.ok(st.latencies.every((v) => v >= 299 && v < 1000), `figures ${st.latencies}`);
          assert.equal(st.completed, 5);
          assert.equal((await controls(page)).progress, '100%');
        } finally {
          for (const s of servers.slow) await lab.setDelay(s.address, SLOW_MS);
        }
      });
    });
  }
});

describe('the stop button', () => {
  test('"after_15s": a short run never shows it', async () => {
    const doc = settingsDoc(servers.pooled.slice(0, 2).map((s, k) => record(`P${k}`, s.address)), {
      dns_stop_button_mode: 'after_15s',
    });
    await withRunPage(doc, async ({ page }) => {
      await page.click('#run-btn');
      const seen = new Set();
      for (;;) {
        const ctl = await controls(page);
        if (!ctl.running) break;
        seen.add(`${ctl.stopDisplay}/${ctl.stopVisibility}/${ctl.panel}`);
        await sleep(20);
      }
      assert.deepEqual([...seen], ['flex/hidden/control-panel hidden']);
      const ctl = await controls(page);
      assert.equal(ctl.stopDisplay, 'none');
      assert.match(ctl.panel, /minimized/);
    });
  });

  test('"after_15s": a long run shows it, red-tinted, in the minimised panel from the 15th second', async () => {
    const doc = settingsDoc([record('Slow', servers.slow[0].address)], {
      dns_stop_button_mode: 'after_15s',
      dns_concurrency: 1,
      dns_test_domains: Array.from({ length: 30 }, (_, k) => `q${k}.example`),
    });
    await withRunPage(doc, async ({ page }) => {
      const started = performance.now(); // before the click, so the run starts later than this
      await page.click('#run-btn');
      await sleep(14000 - (performance.now() - started));
      let ctl = await controls(page);
      assert.equal(ctl.stopVisibility, 'hidden');
      assert.match(ctl.panel, /hidden/);
      await page
        .waitForFunction(() => getComputedStyle(document.getElementById('stop-btn')).visibility === 'visible', null, { timeout: 10000 })
        .catch(async (err) => {
          const seen = await page.evaluate(() => ({
            inline: document.getElementById('stop-btn').style.cssText,
            timer: window.__nimbrelState.stopTimer,
            running: window.__nimbrelState.isTestingGlobal,
            hidden: document.visibilityState,
          }));
          throw new Error(`${err.message} ${JSON.stringify(seen)}`);
        });
      const shownAfter = performance.now() - started;
      assert.ok(shownAfter >= 15000, `shown after ${shownAfter} ms`);
      ctl = await controls(page);
      assert.equal(ctl.stopRed, true);
      assert.match(ctl.panel, /minimized/);
      assert.doesNotMatch(ctl.panel, /hidden/);
      assert.equal(ctl.settingsDisplay, 'none');
      await screenshot(page, 'run-stop-button-after-15s.png');
      await clickStop(page);
      assert.equal((await pageState(page)).running, false);
    });
  });

  test('"never": the panel stays hidden for the whole run and comes back minimised', async () => {
    const doc = settingsDoc(servers.pooled.slice(0, 2).map((s, k) => record(`P${k}`, s.address)), {
      dns_stop_button_mode: 'never',
    });
    await withRunPage(doc, async ({ page }) => {
      await page.click('#run-btn');
      const during = await controls(page);
      assert.match(during.panel, /hidden/);
      assert.equal(during.stopVisibility, 'hidden');
      await waitForRunEnd(page);
      const ctl = await controls(page);
      assert.match(ctl.panel, /minimized/);
      assert.doesNotMatch(ctl.panel, /hidden/);
    });
  });
});

describe('one server from its card', () => {
  test('"Test This Server" measures only that server and re-sorts; during a full run it does nothing', async () => {
    const doc = settingsDoc(servers.ranked.slice(0, 4).map((s, k) => record(`R${k}`, s.address)), { dns_concurrency: 4 });
    await withRunPage(doc, async ({ page }) => {
      await page.click('#run-btn');
      await page.evaluate(() => window.runSingleTest(0));
      await waitForRunEnd(page);
      assert.equal(calls.length, 20, 'the single test during the run sent nothing');
      const before = await pageState(page);
      await page.waitForFunction(() => !document.getElementById('app-header').classList.contains('active'), null, { timeout: 8000 });
      const progressBefore = (await controls(page)).progress;

      // The slowest server (R2, 24 ms) becomes the fastest.
      await lab.setDelay(servers.ranked[2].address, 1);
      try {
        calls = [];
        await page.evaluate(() => window.runSingleTest(2));
        const after = await pageState(page);
        assert.ok(after.latencies[2] <= 2, `figure ${after.latencies[2]}`);
        assert.deepEqual(
          after.latencies.filter((_, k) => k !== 2),
          before.latencies.filter((_, k) => k !== 2),
        );
        assert.ok(calls.every((c) => c.args.serverIp === servers.ranked[2].address));
        assert.equal(calls.length, 5);
        await page.waitForFunction(() => document.querySelector('#dns-grid .chart-row').id === 'dns-card-2');
        const ctl = await controls(page);
        assert.equal(ctl.header, false, 'a single measurement leaves the header collapsed');
        assert.equal(ctl.progress, progressBefore);
        assert.match(ctl.panel, /minimized/);
        assert.equal(after.running, false);
      } finally {
        await lab.setDelay(servers.ranked[2].address, RANKED[2]);
      }
    });
  });
});
