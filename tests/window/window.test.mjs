// The real window, driven through WebKitWebDriver: run under Xvfb with this suite's own window
// manager (openbox), on a throwaway HOME, with a UDP DNS server of its own on loopback.
//   xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" node --test tests/window/
// NIMBREL_BUILD_DIR points at the build (default build/). Screenshots go to artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import path from 'node:path';
import {
  top, binary, pageRoot, appUrl, sleep, waitFor, stopProcesses, useThrowawayProfile, confineToLoopback,
  startWindowManager, startDriver, Session, closeWindow, clientWindow, windowGeometry, netWmState, captureWindow,
} from '../support/real-window.mjs';

const artifacts = path.join(top, 'artifacts');
const dnsAddress = '127.0.77.53';

// ---- memory and start-up figures ----
function processTree(root) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* gone */ }
  }
  const tree = [];
  const walk = (pid) => { tree.push(pid); for (const child of children.get(pid) ?? []) walk(child); };
  walk(root);
  return tree;
}

function memoryOf(pids) {
  const rows = pids.map((pid) => {
    const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kib = (name) => Number(rollup.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
    return { pid, name: fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(), rss: kib('Rss'), pss: kib('Pss') };
  });
  return { rows, rss: rows.reduce((sum, r) => sum + r.rss, 0), pss: rows.reduce((sum, r) => sum + r.pss, 0) };
}

// The process's start as milliseconds since the epoch, to about 10 ms (clock ticks since boot).
function processStartEpochMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const startTicks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const uptimeSeconds = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return Date.now() - (uptimeSeconds - startTicks / 100) * 1000;
}

const mib = (kib) => (kib / 1024).toFixed(1);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// ---- the suite ----
let home, session, dnsServer, confinement, driverUrl;
const dnsQueries = [];

before(async () => {
  home = useThrowawayProfile('nimbrel-window-');
  fs.mkdirSync(artifacts, { recursive: true });
  confinement = await confineToLoopback();
  await startWindowManager();

  // Answers every query with its own ID and the response flag set.
  dnsServer = dgram.createSocket('udp4');
  dnsServer.on('message', (query, peer) => {
    dnsQueries.push(query);
    const reply = Buffer.from(query);
    reply[2] |= 0x80;
    dnsServer.send(reply, peer.port, peer.address);
  });
  await new Promise((resolve) => dnsServer.bind(53, dnsAddress, resolve));

  driverUrl = await startDriver();
  session = await Session.start(driverUrl);
});

after(async () => {
  if (session) await session.end();
  dnsServer?.close();
  confinement?.close();
  stopProcesses();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

// Resolves once the page is usable: #run-btn enabled and the splash fading out (class
// "hidden") or gone. Each moment is in ms since navigation start; null when it had already
// happened before the script ran (the figure is then an upper bound).
const pageUsable = `
  const done = arguments[0];
  const splash = () => document.getElementById('splash');
  const enabled = () => { const b = document.getElementById('run-btn'); return b && !b.disabled; };
  const splashDone = () => !splash() || splash().classList.contains('hidden');
  const seen = { enabled: enabled() ? null : undefined, splash: splashDone() ? null : undefined };
  const check = () => {
    if (seen.enabled === undefined && enabled()) seen.enabled = performance.now();
    if (seen.splash === undefined && splashDone()) seen.splash = performance.now();
    if (seen.enabled === undefined || seen.splash === undefined) return false;
    done({ ...seen, now: performance.now(), navigation: performance.timeOrigin });
    return true;
  };
  if (!check()) {
    const observer = new MutationObserver(() => { if (check()) observer.disconnect(); });
    observer.observe(document.documentElement, { subtree: true, attributes: true, childList: true });
  }`;

const figure = (moment, now) => (moment === null ? `<= ${Math.round(now)}` : `${Math.round(moment)}`);

test('start-up figures: process start to a usable page, and memory of the process tree', async () => {
  const startedAt = processStartEpochMs(session.pid);
  await waitFor('the start page', async () => (await session.url()) === appUrl);
  const cold = await session.runAsync(pageUsable);
  await sleep(1000);  // let the splash finish and the page settle
  const memory = memoryOf(processTree(session.pid));

  // The first start races the WebDriver session; a reload shows the page's own start-up again.
  await session.run('window.__beforeReload = true; location.reload()');
  await waitFor('the reloaded page', async () =>
    (await session.run('return !window.__beforeReload && document.readyState !== "loading"').catch(() => false)));
  const warm = await session.runAsync(pageUsable);

  // Under --automation the page loads once the session has taken the view, so process start ->
  // navigation start includes the session's set-up.
  const shellMs = Math.round(cold.navigation - startedAt);
  console.log(`[figures] process start -> navigation start (incl. WebDriver session set-up): ${shellMs} ms`);
  for (const [name, run] of [['first load', cold], ['reload', warm]]) {
    console.log(`[figures] ${name}: navigation start -> run button enabled ${figure(run.enabled, run.now)} ms, ` +
                `-> splash fading out ${figure(run.splash, run.now)} ms (target: splash floor 1000 ms + at most 150 ms)`);
  }
  for (const row of memory.rows) console.log(`[figures]   ${row.name} (${row.pid}): RSS ${mib(row.rss)} MiB, PSS ${mib(row.pss)} MiB`);
  console.log(`[figures] process tree once the page is up: RSS ${mib(memory.rss)} MiB, PSS ${mib(memory.pss)} MiB (target: PSS <= 250 MB)`);
  assert.ok(memory.rows.length >= 3, 'the program and its web and network processes');
});

test('the page comes from the compiled-in assets on the app origin', async () => {
  assert.equal(await session.url(), appUrl);
  const served = await session.runAsync(`
    const done = arguments[arguments.length - 1];
    const hex = async (buffer) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', buffer))]
      .map((b) => b.toString(16).padStart(2, '0')).join('');
    (async () => {
      const out = {};
      for (const path of arguments[0]) {
        const response = await fetch(path);
        out[path] = { status: response.status, type: response.headers.get('content-type'), hash: await hex(await response.arrayBuffer()) };
      }
      return out;
    })().then(done, (e) => done(String(e)));`,
  ['/index.html', '/assets/js/main.js', '/assets/fonts/raleway-v37-latin-regular.woff2', '/fonts/raleway-v37-latin-regular.woff2',
   '/assets/fonts/pt-sans-narrow-v19-latin-700.woff2', '/fonts/pt-sans-narrow-v19-latin-700.woff2', '/no/such/file.js']);
  for (const [asset, type] of [['/index.html', 'text/html'], ['/assets/js/main.js', 'text/javascript'],
    ['/assets/fonts/raleway-v37-latin-regular.woff2', 'font/woff2'], ['/fonts/raleway-v37-latin-regular.woff2', 'font/woff2'],
    ['/assets/fonts/pt-sans-narrow-v19-latin-700.woff2', 'font/woff2'], ['/fonts/pt-sans-narrow-v19-latin-700.woff2', 'font/woff2']]) {
    assert.equal(served[asset].status, 200, asset);
    assert.ok(served[asset].type.startsWith(type), `${asset}: ${served[asset].type}`);
    assert.equal(served[asset].hash, sha256(fs.readFileSync(path.join(pageRoot, asset))), asset);
  }
  assert.equal(served['/fonts/raleway-v37-latin-regular.woff2'].hash, served['/assets/fonts/raleway-v37-latin-regular.woff2'].hash);
  assert.equal(served['/no/such/file.js'].status, 404);
  const page = await session.run(`return { platform: document.documentElement.dataset.platform,
    bridge: typeof window.__NIMBREL__, title: document.title }`);
  assert.deepEqual(page, { platform: 'app', bridge: 'object', title: 'Nimbrel - Find the Fastest DNS Servers' });
});

test('invoke runs a command natively and rejects with plain text', async () => {
  const before = dnsQueries.length;
  const measured = await session.bridge('invoke', 'test_udp_dns', { serverIp: dnsAddress, domain: 'example.com', timeoutMs: 2500 });
  assert.equal(measured.rejected, false, JSON.stringify(measured));
  assert.ok(Number.isInteger(measured.value) && measured.value >= 0, JSON.stringify(measured));
  assert.equal(dnsQueries.length, before + 1, 'the loopback server saw the query');

  const cases = [
    ['invoke', 'no_such_command', {}, 'command `no_such_command` not found'],
    ['invoke', 'test_udp_dns', { serverIp: dnsAddress, domain: 'example.com', timeoutMs: 2500.5 }, /`timeoutMs`/],
    ['shell', 'window.set_size', { width: 10, height: 10 }, 'shell operation `window.set_size` is not allowed'],
    ['shell', 'opener.open_path', { path: '/etc/passwd' }, 'shell operation `opener.open_path` is not allowed'],
    ['shell', 'opener.open_url', { url: 'file:///etc/passwd' }, /not allowed/],
  ];
  for (const [method, name, args, expected] of cases) {
    const result = await session.bridge(method, name, args);
    assert.equal(result.rejected, true, name);
    assert.equal(result.type, 'string', name);
    if (expected instanceof RegExp) assert.match(result.value, expected, name);
    else assert.equal(result.value, expected, name);
  }
});

test('another origin gets no frame in the view, so no way to the bridge', async () => {
  // A frame from a data: URL would be its own origin; the view refuses to load it, so its
  // script never runs and never reaches the message handlers. A frame of the app's own origin
  // loads, which shows that frames as such work.
  const seen = await session.runAsync(`
    const done = arguments[0];
    const heard = [];
    window.addEventListener('message', (event) => heard.push(String(event.data)));
    const foreign = document.createElement('iframe');
    foreign.src = 'data:text/html,<script>parent.postMessage("loaded " + typeof (window.webkit && window.webkit.messageHandlers), "*")<' + '/script>';
    const own = document.createElement('iframe');
    own.src = '/assets/settings.json';
    let ownText = null;
    own.addEventListener('load', () => { ownText = own.contentDocument ? own.contentDocument.body.textContent.trim().slice(0, 1) : null; });
    document.body.append(foreign, own);
    setTimeout(() => { foreign.remove(); own.remove(); done({ heard, ownText }); }, 2000);`);
  assert.deepEqual(seen, { heard: [], ownText: '{' });
  assert.equal(await session.url(), appUrl);
});

test('the window: 1160 x 750, titled, decorations switched off; screenshot', { timeout: 60000 }, async () => {
  const id = clientWindow();
  assert.deepEqual(windowGeometry(id), { width: 1160, height: 750 });
  assert.equal((await session.bridge('shell', 'window.title', {})).value, 'Nimbrel');
  assert.equal((await session.bridge('shell', 'window.is_decorated', {})).value, false);
  // The program's icon is set (xprop draws the first image; eight bytes are enough to name its size).
  assert.match(execFileSync('xprop', ['-id', id, '-len', '8', '_NET_WM_ICON'], { encoding: 'utf8' }),
    /_NET_WM_ICON\(CARDINAL\) =\s+Icon \(\d+ x \d+\)/);
  // The window as X shows it, in both themes (the toggle stores the choice; later tests ignore it).
  const capture = (name) => captureWindow(id, path.join(artifacts, name));
  const theme = () => session.run('return document.documentElement.dataset.theme');
  const first = await theme();
  capture(`window-${first}.png`);
  await session.run('document.getElementById("theme-toggle").click()');
  await waitFor('the other theme', async () => (await theme()) !== first);
  await sleep(700);  // the theme's transitions
  capture(`window-${await theme()}.png`);
  captureWindow('root', path.join(artifacts, 'window-screen.png'));
});

test('maximise, fullscreen and minimise reach the window manager and the page', { timeout: 60000 }, async () => {
  const id = clientWindow();
  await session.run(`window.__states = []; window.addEventListener('nimbrel:window-state', (e) => window.__states.push(e.detail));`);
  const lastState = () => session.run('return window.__states[window.__states.length - 1] ?? null');
  const steps = [
    ['window.toggle_maximize', {}, /_NET_WM_STATE_MAXIMIZED_HORZ/, { maximized: true, fullscreen: false, minimized: false }],
    ['window.toggle_maximize', {}, /^(?!.*MAXIMIZED)/s, { maximized: false, fullscreen: false, minimized: false }],
    ['window.set_fullscreen', { fullscreen: true }, /_NET_WM_STATE_FULLSCREEN/, { maximized: false, fullscreen: true, minimized: false }],
    ['window.set_fullscreen', { fullscreen: false }, /^(?!.*FULLSCREEN)/s, { maximized: false, fullscreen: false, minimized: false }],
    ['window.minimize', {}, /_NET_WM_STATE_HIDDEN/, { maximized: false, fullscreen: false, minimized: true }],
  ];
  for (const [operation, args, xState, pageState] of steps) {
    const result = await session.bridge('shell', operation, args);
    assert.equal(result.rejected, false, `${operation}: ${result.value}`);
    await waitFor(`${operation} in _NET_WM_STATE`, () => xState.test(netWmState(id)));
    await waitFor(`${operation} reaching the page`, async () =>
      JSON.stringify(await lastState()) === JSON.stringify(pageState));
    if (operation === 'window.set_fullscreen') {
      assert.equal((await session.bridge('shell', 'window.is_fullscreen', {})).value, args.fullscreen);
    }
  }
});

test('drag regions: a primary press drags the window, a double click toggles maximise', { timeout: 90000 }, async () => {
  const id = clientWindow();
  // Back from the previous test's minimise first.
  execFileSync('xdotool', ['windowactivate', '--sync', id]);
  await waitFor('the window to be shown again', () => !/_NET_WM_STATE_HIDDEN/.test(netWmState(id)));
  const point = { x: 580, y: 6 };  // the top edge: the title bar's hover strip
  const inRegion = await session.run(`const e = document.elementFromPoint(arguments[0], arguments[1]);
    return Boolean(e && e.closest('[data-drag-region]'))`, point.x, point.y);
  assert.ok(inRegion, 'the top edge is a drag region');

  const origin = () => {
    const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
    return { x: Number(info.match(/Absolute upper-left X:\s+(-?\d+)/)[1]), y: Number(info.match(/Absolute upper-left Y:\s+(-?\d+)/)[1]) };
  };
  const xdo = (...args) => execFileSync('xdotool', args.map(String));
  const dragWith = async (button) => {
    const from = origin();
    xdo('mousemove', from.x + point.x, from.y + point.y);
    await sleep(300);
    xdo('mousedown', button);
    await sleep(500);  // the page asks the shell while the button is held
    for (let step = 1; step <= 10; step++) {
      xdo('mousemove', from.x + point.x + step * 12, from.y + point.y + step * 8);
      await sleep(50);
    }
    xdo('mouseup', button);
    await sleep(500);
    const to = origin();
    return { dx: to.x - from.x, dy: to.y - from.y };
  };
  const primary = await dragWith(1);
  assert.ok(primary.dx > 50 && primary.dy > 30, `the window followed the primary button: ${JSON.stringify(primary)}`);
  const secondary = await dragWith(3);
  assert.deepEqual(secondary, { dx: 0, dy: 0 }, 'the secondary button does not drag');
  xdo('key', 'Escape');  // the secondary button's context menu
  await sleep(300);

  // The window manager moves and resizes the window after each toggle, and the title bar slides
  // in on hover: a double click sent into that settling moment can land as two single clicks.
  // So each toggle gets a few attempts; what is checked is that a double click does toggle.
  for (const expected of [/_NET_WM_STATE_MAXIMIZED_HORZ/, /^(?!.*MAXIMIZED)/s]) {
    let toggled = false;
    for (let attempt = 0; attempt < 3 && !toggled; attempt++) {
      await sleep(700);
      const at = origin();
      xdo('mousemove', at.x + point.x, at.y + point.y);
      await sleep(300);
      xdo('click', '--repeat', 2, '--delay', 120, 1);
      toggled = await waitFor(`the double click to give ${expected}`, () => expected.test(netWmState(id)), 4000)
        .then(() => true, () => false);
    }
    assert.ok(toggled, `a double click on the drag region gives ${expected}: ${netWmState(id)}`);
  }
});

test("the page's own network requests go only to the configured proxy", async () => {
  // The default catalogue's cards ask the favicon service for their icons.
  const deadline = Date.now() + 20000;
  while (!confinement.requests.some((line) => line.includes('t1.gstatic.com')) && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  assert.ok(confinement.requests.some((line) => line.includes('t1.gstatic.com')), JSON.stringify(confinement.requests));
});

test('without a display the program says so and exits with status 1', () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  for (const args of [[], ['--automation']]) {
    const result = spawnSync(binary, args, { env, encoding: 'utf8', timeout: 20000 });
    assert.equal(result.status, 1, `${args}: ${result.stderr}`);
    assert.match(result.stderr, /cannot open a display/);
  }
});

test('local storage survives a restart; close ends the program', async () => {
  const value = `kept ${Date.now()}`;
  await session.run('localStorage.setItem("nimbrel-window-test", arguments[0])', value);
  const pid = session.pid;
  await closeWindow(session);

  session = await Session.start(driverUrl);
  assert.notEqual(session.pid, pid);
  await waitFor('the restarted page', async () => (await session.url()) === appUrl);
  assert.equal(await session.run('return localStorage.getItem("nimbrel-window-test")'), value);
});
