// The real window under test: the program started by WebKitWebDriver with --automation, inside
// the X server the suite runs under (xvfb-run), with openbox managing its windows, on a throwaway
// profile. Used by the real-window suite and the acceptance suite.
//
// Everything the window could reach past loopback is closed off here: the machine's resolvers
// are hidden (NIMBREL_RESOLV_CONF=/dev/null) and the page's own fetches go to a loopback proxy
// that refuses them all.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = path.resolve(top, process.env.NIMBREL_BUILD_DIR ?? 'build');
export const binary = path.join(buildDir, 'nimbrel');
export const pageRoot = path.join(buildDir, 'page');
export const appUrl = 'nimbrel://localhost/index.html';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(what, check, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

export async function freePort() {
  const server = net.createServer().listen(0, '127.0.0.1');
  await new Promise((resolve) => server.once('listening', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// ---- processes a suite started, stopped by their handles ----
const started = [];
export function startProcess(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'inherit', 'inherit'], ...options });
  started.push(child);
  return child;
}

export function stopProcesses() {
  for (const child of started.reverse()) if (child.exitCode === null && child.signalCode === null) child.kill();
  started.length = 0;
}

// ---- the throwaway profile ----
// HOME and the XDG folders in a new temporary folder, set for this process and so for everything
// it starts (WebKitWebDriver, the program). The libraries write caches there, the page its storage.
export function useThrowawayProfile(prefix) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  Object.assign(process.env, {
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
  });
  fs.mkdirSync(process.env.XDG_RUNTIME_DIR, { mode: 0o700 });
  return home;
}

// ---- nothing past loopback ----
// A proxy on loopback that answers every request with 403 and keeps the request lines: the
// page's own fetches (provider icons, preconnects) end here. Hides the machine's resolvers too.
export async function confineToLoopback() {
  const requests = [];
  const server = net.createServer((socket) => {
    socket.once('data', (chunk) => {
      requests.push(chunk.toString('latin1').split('\r\n')[0]);
      socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  process.env.NIMBREL_WEB_PROXY = `http://127.0.0.1:${server.address().port}`;
  process.env.NIMBREL_RESOLV_CONF = '/dev/null';
  return { requests, close: () => server.close() };
}

// ---- window manager and WebDriver ----
export async function startWindowManager() {
  startProcess('openbox', [], { stdio: 'ignore' });
  await sleep(300);  // openbox manages windows from here on
}

export async function startDriver() {
  const port = await freePort();
  startProcess('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1']);
  const url = `http://127.0.0.1:${port}`;
  await waitFor('WebKitWebDriver', () => fetch(`${url}/status`).then((r) => r.ok, () => false));
  return url;
}

// WebDriver's key for an element reference.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class Session {
  // A new program, with its own window, driven over `driverUrl`.
  static async start(driverUrl) {
    const value = await webdriver(driverUrl, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
    });
    const session = new Session(driverUrl, value.sessionId);
    session.pid = findProgram();
    return session;
  }

  constructor(driverUrl, id) {
    this.driverUrl = driverUrl;
    this.id = id;
  }

  call(method, route, body) { return webdriver(this.driverUrl, method, `/session/${this.id}${route}`, body); }
  url() { return this.call('GET', '/url'); }
  run(script, ...args) { return this.call('POST', '/execute/sync', { script, args }); }
  // The script's last argument is the callback WebDriver waits for.
  runAsync(script, ...args) { return this.call('POST', '/execute/async', { script, args }); }
  end() { return webdriver(this.driverUrl, 'DELETE', `/session/${this.id}`).catch(() => {}); }

  // A bridge call; the settled value, its type, and whether it was rejected.
  bridge(method, name, args) {
    return this.runAsync(`
      const [method, name, args, done] = arguments;
      window.__NIMBREL__[method](name, args).then(
        (value) => done({ rejected: false, type: typeof value, value }),
        (error) => done({ rejected: true, type: typeof error, value: error }));`, method, name, args);
  }

  // ---- elements, as a user reaches them: WebDriver scrolls them into view, checks that they
  // can be interacted with and sends real input events ----
  async element(selector) {
    const found = await this.call('POST', '/element', { using: 'css selector', value: selector });
    return found[ELEMENT];
  }

  async click(selector) {
    await this.call('POST', `/element/${await this.element(selector)}/click`, {});
  }

  // Replaces a text field's content by typing `text`.
  async type(selector, text) {
    const id = await this.element(selector);
    await this.call('POST', `/element/${id}/clear`, {});
    await this.call('POST', `/element/${id}/value`, { text: String(text) });
  }

  // Picks the option with `value` of a <select>, by clicking it.
  async choose(selector, value) {
    await this.click(`${selector} option[value=${JSON.stringify(String(value))}]`);
  }
}

async function webdriver(driverUrl, method, route, body) {
  const response = await fetch(driverUrl + route, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const reply = await response.json();
  if (!response.ok) throw new Error(`${method} ${route}: ${JSON.stringify(reply.value)}`);
  return reply.value;
}

// The program WebKitWebDriver started: the one process running our binary.
export function findProgram() {
  const own = fs.realpathSync(binary);
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) === own) return Number(entry);
    } catch { /* gone or not ours */ }
  }
  throw new Error('the program is not running');
}

export function alive(pid) {
  try {
    return !fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z');
  } catch { return false; }
}

// Closes the window the way the page's close button does and waits for the program to exit.
// The program exits as the window closes, taking the WebDriver connection with it: the call is
// made after this script has answered.
export async function closeWindow(session) {
  await session.run('setTimeout(() => window.__NIMBREL__.shell("window.close"), 200)');
  await waitFor('the program to exit after close', () => !alive(session.pid));
  await session.end();
}

// ---- X11 views of the window ----
export function clientWindow() {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  // GTK's 10x10 leader window carries the title too, and so can a popup of the view (a select's
  // menu): the client is the largest window with the title.
  const windows = tree.split('\n').filter((l) => l.includes('"Nimbrel"')).map((l) => {
    const size = l.match(/\s(\d+)x(\d+)[+-]/);
    return { id: l.trim().split(/\s+/)[0], area: size ? Number(size[1]) * Number(size[2]) : 0 };
  });
  assert.ok(windows.length > 0, 'a window titled Nimbrel is mapped');
  return windows.reduce((a, b) => (b.area > a.area ? b : a)).id;
}

export function windowGeometry(id) {
  const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
  const field = (name) => Number(info.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
  return { width: field('Width'), height: field('Height') };
}

export function netWmState(id) {
  return execFileSync('xprop', ['-id', id, '_NET_WM_STATE'], { encoding: 'utf8' });
}

// The window as X shows it, saved as a PNG.
export function captureWindow(id, file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('import', ['-window', id, file], { timeout: 20000 });
}
