// The whole program as a new user meets it: the real window (WebKitWebDriver, Xvfb, openbox) on
// a fresh profile. Lab resolvers of known speed are added through the server editor, the public
// catalogue is left out through the group filter, and a full run over each transport is checked:
// ranking, figures, graphs and the share link. Then the program is closed, started again on the
// same profile, and the settings must all be there.
//   xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" node --test tests/acceptance/
// NIMBREL_BUILD_DIR points at the build (default build/). Screenshots go to artifacts/acceptance/.
//
// Nothing past loopback is ever contacted: the machine's resolvers are hidden, the page's own
// fetches end at a refusing loopback proxy, links go to a recorder instead of a browser, and no
// run starts before the active set is checked to hold lab resolvers only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  top, appUrl, sleep, waitFor, stopProcesses, useThrowawayProfile, confineToLoopback,
  startWindowManager, startDriver, Session, closeWindow, clientWindow, captureWindow,
} from '../support/real-window.mjs';
import { installUrlRecorder, httpsHandlers } from './url-recorder.mjs';
import { startResolversOfKnownSpeed } from './known-speed.mjs';
import { timingPrefix } from '../e2e/support/delay-servers.js';

const artifacts = path.join(top, 'artifacts', 'acceptance');
const TRANSPORTS = ['UDP', 'TCP', 'DoH', 'DoT', 'Ping'];
// Catalogue order differs from speed order, so the ranking has something to do.
const DELAYS_MS = [50, 10, 100];
const GROUP = 'Lab';
// Ten domains: the figure is the mean of the fastest five, which a late answer on a busy
// machine does not reach.
const DOMAINS = ['alpha.example', 'bravo.example', 'charlie.example', 'delta.example', 'echo.example',
  'foxtrot.example', 'golf.example', 'hotel.example', 'india.example', 'juliett.example'];
const CONCURRENCY = 2;
const TIMEOUT_MS = 2000;
const RESULTS_PAGE = 'https://nimbrel.app/results/';

let home, confinement, recorder, lab, driverUrl, session;
let firstTheme;  // the theme of a fresh profile; the second run switches to the other
let labServers;  // [{name, address, url, delayMs}], in the order they were added
const figures = [];  // [{transport, name, expected, measured, samples}] for the closing table

before(async () => {
  home = useThrowawayProfile('nimbrel-acceptance-');
  fs.rmSync(artifacts, { recursive: true, force: true });
  fs.mkdirSync(artifacts, { recursive: true });
  confinement = await confineToLoopback();
  recorder = installUrlRecorder();

  lab = await startResolversOfKnownSpeed(DELAYS_MS);
  process.env.NIMBREL_EXTRA_CA_CERTS = lab.caFile;
  labServers = lab.servers.map((s) => ({
    name: `Lab ${s.delayMs} ms`, address: s.address, url: `https://${s.address}/dns-query`, delayMs: s.delayMs,
  }));

  await startWindowManager();
  driverUrl = await startDriver();
  await startProgram();
});

after(async () => {
  if (session) await session.end();
  await lab?.stop();
  confinement?.close();
  stopProcesses();
  if (figures.length) {
    console.log(`[figures] resolvers: ${lab?.kind}; metric: mean of the fastest half of ${DOMAINS.length} queries`);
    for (const f of figures) {
      console.log(`[figures] ${f.transport.padEnd(4)} ${f.name.padEnd(10)} expected ${String(f.expected).padStart(3)} ms, ` +
        `measured ${String(f.measured).padStart(3)} ms (samples ${f.samples.join(', ')})`);
    }
  }
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

// ---------------------------------------------------------------- the page, as a user drives it

const state = (expression) => session.run(`const s = window.__nimbrelState; return ${expression};`);

// The machine is shared and busy: the program's probes, like the lab's resolvers and its delayed
// links, run under a real-time policy where the system allows it, so that a figure is the
// resolver's and not the scheduler's. Set once the page is up, when the runtime's threads exist; what the program
// starts afterwards (web processes, the opener's browser) does not inherit it.
async function startProgram() {
  session = await Session.start(driverUrl);
  await pageUsable();
  if (timingPrefix().length > 0) {
    execFileSync('chrt', ['--reset-on-fork', '--all-tasks', '--fifo', '--pid', '10', String(session.pid)]);
  }
}

async function pageUsable() {
  await waitFor('the start page', async () => (await session.url()) === appUrl, 20000);
  await waitFor('the run button', () => session.run(`const b = document.getElementById('run-btn');
    const splash = document.getElementById('splash');
    return Boolean(b && !b.disabled && (!splash || splash.classList.contains('hidden')))`), 20000);
}

// Waits until the element stands still (dialogs fade and scale in, the control panel slides),
// then clicks it: a click sent into a moving element can land beside it.
async function clickSettled(selector) {
  const rect = `const r = document.querySelector(arguments[0])?.getBoundingClientRect();
    return r && r.width > 0 ? [r.x, r.y, r.width, r.height].map(Math.round).join() : null;`;
  let previous = null;
  await waitFor(`${selector} to stand still`, async () => {
    const now = await session.run(rect, selector);
    const still = now !== null && now === previous;
    previous = now;
    if (!still) await sleep(100);
    return still;
  });
  await session.click(selector);
}

const panelClasses = () => session.run(`return document.querySelector('.control-panel').className`);

// The round button of a minimised panel opens the docked bar first.
async function openPanel() {
  if (/\bminimized\b/.test(await panelClasses())) {
    await clickSettled('.control-panel');
    await waitFor('the docked control panel', async () => !/\bminimized\b/.test(await panelClasses()));
  }
}

async function openSettings(tab = 'general') {
  await openPanel();
  await clickSettled('#settings-toggle');
  await waitFor('the settings dialog', () => session.run(
    `return !document.getElementById('settings-overlay').classList.contains('hidden')`));
  if (tab !== 'general') {
    await clickSettled(`#tab-btn-${tab}`);
    await waitFor(`the ${tab} tab`, () => session.run(`return document.getElementById('tab-${tab}').classList.contains('active')`));
  }
}

async function saveSettings() {
  await clickSettled('#settings-overlay .settings-footer .btn-secondary');
  await waitFor('the dialog to close', () => session.run(
    `return document.getElementById('settings-overlay').classList.contains('hidden')`));
  await waitFor('the cards of the saved settings', () => session.run(
    `return document.querySelectorAll('#dns-grid .chart-row').length === window.getActiveIndices().length`));
}

async function confirmDialog() {
  await waitFor('the confirmation dialog', () => session.run(
    `return document.getElementById('custom-dialog-overlay').classList.contains('active')`));
  await clickSettled('#custom-dialog-confirm');
  await waitFor('the confirmation dialog to close', () => session.run(
    `return !document.getElementById('custom-dialog-overlay').classList.contains('active')`));
}

// One server through the form: typed in, verified over every transport by the editor's
// connection test, and added to the list once all five passed. The form's group list learns of
// a group made in the dialog only when the dialog opens again, and picking "+ Create New
// Category..." a second time does not show its field: the first server makes the group, and the
// settings are saved and opened again before the next one is added to it.
// The first TLS connections of a fresh process can outlast the test's 3.5 s on a busy machine:
// a failed verification is cancelled and tried again, as a user would.
async function addServer(server) {
  const rowsBefore = await session.run(`return document.querySelectorAll('#settings-dns-list .dns-row').length`);
  await session.type('#dns-name-input', server.name);
  const offered = await session.run(`return [...document.getElementById('dns-group-input').options].some((o) => o.value === arguments[0])`, GROUP);
  if (offered) {
    await session.choose('#dns-group-input', GROUP);
  } else {
    await session.choose('#dns-group-input', '__NEW__');
    await waitFor('the new group field', () => session.run(`return document.getElementById('dns-group-custom-input').style.display !== 'none'`));
    await session.type('#dns-group-custom-input', GROUP);
  }
  await session.type('#dns-url-input', server.url);
  await session.type('#dns-ips-input', server.address);
  for (let attempt = 1; ; attempt++) {
    await clickSettled('#btn-dns-submit');
    const status = await waitFor('the connection test', () => session.run(`
      const status = document.getElementById('dns-test-status').textContent;
      return /Connections successful|failed|Failed|Error/.test(status) ? status : null`), 15000);
    if (status === '✅ Connections successful! (UDP, TCP, DoH, DoT, Ping)') break;
    const dialog = await session.run(`return document.getElementById('custom-dialog-message').textContent`);
    assert.ok(attempt < 3, `${server.name}: ${status}: ${dialog}`);
    console.log(`[note] ${server.name}, verification ${attempt}: ${dialog.replace(/\n+/g, ' | ')}; tried again`);
    await clickSettled('#custom-dialog-cancel');
  }
  await waitFor(`${server.name} in the list`, () => session.run(
    `return document.querySelectorAll('#settings-dns-list .dns-row').length === arguments[0]`, rowsBefore + 1));
}

async function setTransport(transport) {
  await openSettings();
  await session.choose('#protocol-setting', transport);
  await saveSettings();
  assert.equal(await state('s.activeProtocol'), transport);
}

// The guard before every run: what would be measured is lab resolvers only.
async function assertOnlyLabActive() {
  const active = await session.run(`return window.getActiveIndices().map((i) => {
    const s = window.__nimbrelState.dnsServers[i];
    return { address: (s.ips || [])[0] ?? (s.ipv6 || [])[0] ?? null, url: s.url || null };
  })`);
  const labAddresses = labServers.map((s) => s.address);
  assert.equal(active.length, labServers.length, JSON.stringify(active));
  for (const server of active) {
    assert.ok(labAddresses.includes(server.address), `active server ${JSON.stringify(server)} is a lab resolver`);
    assert.ok(server.url === null || labAddresses.includes(new URL(server.url).hostname), `active URL ${server.url}`);
  }
}

async function startRun() {
  await assertOnlyLabActive();
  await openPanel();
  await clickSettled('#run-btn');
  await waitFor('the run to start', () => state('s.isTestingGlobal'));
}

const theme = () => session.run('return document.documentElement.dataset.theme');

// The pointer leaves the window first: the hover looks of the last clicked element, and its
// tooltip, are not part of the picture.
async function screenshot(name) {
  const file = path.join(artifacts, name);
  execFileSync('xdotool', ['mousemove', '1599', '999']);
  await sleep(300);
  captureWindow(clientWindow(), file);
  return file;
}

// ---------------------------------------------------------------- what the page shows

async function results() {
  return session.run(`
    const s = window.__nimbrelState;
    const cards = [...document.querySelectorAll('#dns-grid .chart-row')].map((card) => {
      const i = Number(card.id.slice(card.id.lastIndexOf('-') + 1));
      return {
        index: i,
        name: s.dnsServers[i].name,
        classes: [...card.classList],
        speed: document.getElementById('dns-speed-' + i).textContent,
        status: document.getElementById('saving-' + i).textContent,
        bar: document.getElementById('bar-' + i).style.width,
        figure: s.currentLatencies[i],
        samples: [...(s.dnsServers[i].samples || [])],
        queryDomains: [...(s.dnsServers[i].queryDomains || [])],
      };
    });
    return { cards, live: [...s.liveLatencySamples], running: s.isTestingGlobal };`);
}

const fastestHalfMean = (samples) => {
  const sorted = [...samples].sort((a, b) => a - b);
  const half = sorted.slice(0, Math.ceil(sorted.length / 2));
  return Math.round(half.reduce((sum, v) => sum + v, 0) / half.length);
};

function expectedLink(server, transport, samples, figure) {
  const params = new URLSearchParams();
  params.append('name', server.name);
  params.append('method', transport);
  if (transport === 'DoH') params.append('doh', server.url);
  else params.append('ips', server.address);
  params.append('pings', DOMAINS.map((d, k) => `${d}:${samples[k]}`).join(','));
  params.append('avg', String(figure));
  return `${RESULTS_PAGE}?${params}`;
}

// The curve of a graph passes through one point per "C" segment, plus its start.
const curvePoints = (d) => (d ? d.split(' C ').length : 0);

// ---------------------------------------------------------------- the suite

test('first start on a fresh profile: the default catalogue, links held by the recorder', async () => {
  assert.equal(await state('s.dnsServers.length'), 27, 'the default catalogue and no system resolvers');
  await waitFor('a card per active server', () => session.run(
    `return document.querySelectorAll('#dns-grid .chart-row').length === window.getActiveIndices().length`));
  assert.equal(await state('s.activeProtocol'), 'UDP');
  // Links can only reach the recorder: it is GIO's default for https, and no browser is left.
  const handlers = httpsHandlers();
  assert.match(handlers, /Default application for .x-scheme-handler\/https.: nimbrel-url-recorder\.desktop/);
  for (const id of recorder.masked) assert.ok(!handlers.includes(id), `${id} is hidden: ${handlers}`);
  firstTheme = await theme();
  await screenshot(`first-start-${firstTheme}.png`);
});

test('the lab resolvers are added through the server editor, each verified over all five transports', { timeout: 120000 }, async () => {
  for (const server of labServers) {
    await openSettings('dns');
    await addServer(server);
    await saveSettings();
  }
  const stored = await state('s.dnsServers.slice(-3)');
  assert.deepEqual(stored.map((s) => [s.name, s.group, s.ips, s.url, s.domain, s.protocols]),
    labServers.map((s) => [s.name, GROUP, [s.address], s.url, s.address, TRANSPORTS]));
});

test('settings: the lab group only, ten test domains, two at a time, no system resolvers', { timeout: 120000 }, async () => {
  await openSettings();
  await session.choose('#dns-group-setting', GROUP);
  // The default test domains go, one confirmation each; the lab's own come in.
  for (let left = await session.run(`return document.querySelectorAll('#settings-domains-list li').length`); left > 0; left--) {
    await clickSettled('#settings-domains-list li:first-child button');
    await confirmDialog();
  }
  for (const domain of DOMAINS) {
    await session.type('#domain-add-input', domain);
    await clickSettled('#domain-add-input + button');
  }
  assert.deepEqual(await session.run(
    `return [...document.querySelectorAll('#settings-domains-list li')].map((li) => li.textContent.trim())`), DOMAINS);
  await session.choose('#concurrency-setting', CONCURRENCY);
  await session.type('#timeout-setting', TIMEOUT_MS);
  await clickSettled('#system-dns-setting-item .switch');
  assert.equal(await session.run(`return document.getElementById('system-dns-setting').checked`), false);
  await saveSettings();

  assert.deepEqual(await state('[s.activeDnsGroup, s.activeDomains, s.activeConcurrency, s.activeTimeout, s.activeEnableSystemDns]'),
    [GROUP, DOMAINS, CONCURRENCY, TIMEOUT_MS, false]);
  await assertOnlyLabActive();
  assert.deepEqual(await session.run(`return [...document.querySelectorAll('#dns-grid .chart-row .chart-name')].map((e) => e.textContent.trim())`),
    labServers.map((s) => s.name));
});

for (const transport of TRANSPORTS) {
  test(`${transport}: a full run, ranked fastest first, figures within 1 ms, graphs and share link`, { timeout: 120000 }, async () => {
    if (transport === 'TCP') {
      // The second run and the following ones in the other theme, chosen with the panel's toggle.
      const before = await theme();
      await openPanel();
      await clickSettled('#theme-toggle');
      await waitFor('the other theme', async () => (await theme()) !== before);
      await sleep(700);  // the theme's transitions
    }
    await setTransport(transport);
    await startRun();
    const look = await theme();
    if (transport === 'UDP' || transport === 'TCP') {
      await waitFor('a first finished card', () => session.run(`return Boolean(document.querySelector('#dns-grid .chart-row.completed'))`), 20000);
      await screenshot(`run-${look}-during-${transport}.png`);
      if (!(await state('s.isTestingGlobal'))) console.log(`[note] the run ended before the "during" screenshot of ${transport}`);
    }
    await waitFor('the end of the run', async () => !(await state('s.isTestingGlobal')), 30000);
    // The latency labels count to their figures on animation frames.
    await waitFor('the labels to reach the figures', () => session.run(`const s = window.__nimbrelState;
      return window.getActiveIndices().every((i) => document.getElementById('dns-speed-' + i).textContent === s.currentLatencies[i] + ' ms')`));
    const { cards, live } = await results();

    // Ranking: fastest first by figure (equal figures keep catalogue order), which is the order of
    // the known speeds.
    const expected = (server) => lab.expectedFigure(transport, server.delayMs);
    const byName = (name) => labServers.find((s) => s.name === name);
    assert.equal(cards.length, labServers.length);
    const byFigure = [...cards].sort((a, b) => a.figure - b.figure || a.index - b.index);
    assert.deepEqual(cards.map((c) => c.name), byFigure.map((c) => c.name), `cards in order of their figures over ${transport}`);
    const speeds = cards.map((c) => expected(byName(c.name)));
    assert.ok(speeds.every((v, k) => k === 0 || speeds[k - 1] <= v), `ranking over ${transport}: ${cards.map((c) => c.name)}`);

    // Figures: each the mean of its fastest half, within 1 ms of what the transport costs.
    for (const card of cards) {
      const want = expected(byName(card.name));
      figures.push({ transport, name: card.name, expected: want, measured: card.figure, samples: card.samples });
      assert.equal(card.samples.length, DOMAINS.length, `${card.name}: one sample per domain`);
      assert.deepEqual(card.queryDomains, DOMAINS);
      assert.ok(card.samples.every((v) => Number.isInteger(v) && v >= want - 1), `${card.name}: no answer beats its delay: ${card.samples}`);
      assert.equal(card.figure, fastestHalfMean(card.samples), `${card.name}: the mean of the fastest half`);
      assert.ok(Math.abs(card.figure - want) <= 1, `${card.name} over ${transport}: ${card.figure} ms for ${want} ms (${card.samples})`);
      assert.ok(card.classes.includes('completed'), card.classes.join(' '));
      assert.equal(card.speed, `${card.figure} ms`);
    }

    // Bars and comparisons against the slowest; the fastest card marked.
    const worst = Math.max(...cards.map((c) => c.figure));
    assert.ok(cards[0].classes.includes('fastest'));
    assert.ok(cards.slice(1).every((c) => !c.classes.includes('fastest') || c.figure === cards[0].figure));
    for (const card of cards) {
      if (worst > 0) assert.equal(card.bar, `${Math.round((worst - card.figure) / worst * 100)}%`, card.name);
      if (card.figure === worst) {
        assert.equal(card.status, 'Baseline', card.name);
      } else if (card.figure > 0) {
        const ratio = Number(card.status.match(/^([\d.]+)x faster$/)?.[1]);
        assert.ok(Math.abs(ratio - worst / card.figure) <= 0.05, `${card.name}: "${card.status}" for ${worst} / ${card.figure}`);
      }
    }

    // The live graph: one point per batch of the readout, the badge on the latest.
    const liveGraph = await session.run(`const w = document.getElementById('live-graph-wrapper');
      return { curve: w.querySelector('path.live-line')?.getAttribute('d') ?? null,
               badge: w.querySelector('.live-badge-text')?.textContent ?? null }`);
    const allSamples = cards.flatMap((c) => c.samples);
    assert.ok(live.length >= 1, 'the live readout has points');
    assert.equal(curvePoints(liveGraph.curve), live.length, 'a live point per batch');
    assert.equal(liveGraph.badge, `${Math.round(live.at(-1))}ms`);
    assert.ok(live.every((v) => v >= Math.min(...allSamples) && v <= Math.max(...allSamples)), `live points ${live}`);

    // The fastest card opened: its per-query graph, a point per domain. The header folds away
    // 4 s after the run and moves the cards up: they are clicked once it has.
    await waitFor('the header to fold away', () => session.run(`return !document.getElementById('app-header').classList.contains('active')`));
    const fastest = cards[0];
    await clickSettled(`#dns-card-${fastest.index} .chart-name`);
    await waitFor('the card to open', () => session.run(`return document.getElementById('dns-card-${fastest.index}').classList.contains('expanded')`));
    await waitFor('the per-query graph', () => session.run(
      `return document.querySelectorAll('#graph-wrapper-${fastest.index} .graph-points > g').length === ${DOMAINS.length}`));
    await sleep(1400);  // the graph draws itself in
    const graph = await session.run(`const w = document.getElementById('graph-wrapper-${fastest.index}');
      return { values: [...w.querySelectorAll('.graph-points > g .graph-value')].map((e) => e.textContent),
               queries: [...w.querySelectorAll('.graph-points > g .graph-query')].map((e) => e.textContent),
               curve: w.querySelector('path.graph-line')?.getAttribute('d') ?? null }`);
    assert.deepEqual(graph.values, fastest.samples.map((v) => `${v}ms`));
    assert.deepEqual(graph.queries, DOMAINS.map((_, k) => `Q${k + 1}`));
    assert.equal(curvePoints(graph.curve), DOMAINS.length);
    assert.ok(await session.run(`return document.getElementById('dns-card-${fastest.index}').classList.contains('expanded')`), 'the card stays open');
    await screenshot(`run-${look}-after-${transport}.png`);

    // Sharing: the dialog's link, as the clipboard holds it after "Copy Link" ...
    const link = expectedLink(byName(fastest.name), transport, fastest.samples, fastest.figure);
    await clickSettled(`#share-btn-${fastest.index}`);
    await waitFor('the share dialog', () => session.run(`return document.getElementById('share-dialog-overlay').classList.contains('active')`));
    await clickSettled('#share-dialog-copy');
    await waitFor('"Copied!"', () => session.run(`return document.getElementById('share-dialog-copy').textContent === 'Copied!'`));
    assert.equal(execFileSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8', timeout: 5000 }), link);
    await clickSettled('#share-dialog-overlay .dialog-close');
    await waitFor('the share dialog to close', () => session.run(`return !document.getElementById('share-dialog-overlay').classList.contains('active')`));
    // ... and as the opener hands it to the default browser from the graph's logo.
    const openedBefore = recorder.opened().length;
    await clickSettled(`#graph-wrapper-${fastest.index} a.graph-watermark-link .wm-text`);
    const opened = await waitFor('the link at the recorder', () => recorder.opened().length > openedBefore && recorder.opened().slice(openedBefore));
    assert.deepEqual(opened, [link]);
    assert.equal(await session.url(), appUrl, 'the window stays on the page');

    await clickSettled(`#dns-card-${fastest.index} .chart-name`);  // closed again
    await waitFor('the card to close', () => session.run(`return !document.getElementById('dns-card-${fastest.index}').classList.contains('expanded')`));
  });
}

test('closed and started again on the same profile: the settings are kept', { timeout: 120000 }, async () => {
  const before = { theme: await theme(), stored: await session.run(`return localStorage.getItem('dns_settings')`) };
  const pid = session.pid;
  await closeWindow(session);
  await startProgram();
  assert.notEqual(session.pid, pid);

  assert.notEqual(before.theme, firstTheme, 'the theme chosen with the toggle, not the fresh profile\'s');
  assert.equal(await theme(), before.theme);
  assert.equal(await session.run(`return localStorage.getItem('dns_settings')`), before.stored);
  assert.deepEqual(await state('[s.activeProtocol, s.activeDnsGroup, s.activeDomains, s.activeConcurrency, s.activeTimeout, s.activeEnableSystemDns]'),
    [TRANSPORTS.at(-1), GROUP, DOMAINS, CONCURRENCY, TIMEOUT_MS, false]);
  await assertOnlyLabActive();

  // As the settings dialog shows them.
  await openSettings();
  const general = await session.run(`const v = (id) => document.getElementById(id).value;
    return { protocol: v('protocol-setting'), group: v('dns-group-setting'), concurrency: v('concurrency-setting'),
             timeout: v('timeout-setting'), systemDns: document.getElementById('system-dns-setting').checked,
             domains: [...document.querySelectorAll('#settings-domains-list li')].map((li) => li.textContent.trim()) }`);
  assert.deepEqual(general, { protocol: TRANSPORTS.at(-1), group: GROUP, concurrency: String(CONCURRENCY),
    timeout: String(TIMEOUT_MS), systemDns: false, domains: DOMAINS });
  await screenshot(`restarted-settings-${before.theme}.png`);
  await clickSettled('#tab-btn-dns');
  const rows = await session.run(`return [...document.querySelectorAll('#settings-dns-list .dns-row')].slice(-3).map((r) =>
    [r.querySelector('.dns-row-name').textContent, r.querySelector('.dns-row-group').textContent, r.querySelector('.dns-row-url').textContent])`);
  assert.deepEqual(rows, labServers.map((s) => [s.name, GROUP, s.url]));
  await clickSettled('#settings-overlay .dialog-close');
  await screenshot(`restarted-${before.theme}.png`);
});

test("the page's own fetches all ended at the refusing loopback proxy: provider icons only", () => {
  assert.ok(confinement.requests.length > 0, 'the default catalogue asked for its icons');
  for (const line of confinement.requests) assert.match(line, /^CONNECT t1\.gstatic\.com:443 /, line);
});
