// End-to-end harness: the built web root served on loopback, Debian's chromium driven by
// playwright-core, and a stand-in for the desktop bridge whose `invoke` goes to the real
// `nimbrel --stdio` and whose `shell` records every call.
//
// Environment: NIMBREL_BUILD_DIR (default build/ at the top of the checkout) holds the
// program (nimbrel) and the web root (page/). CHROMIUM overrides /usr/bin/chromium.

import http from 'node:http';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { readFile, mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { X509Certificate, createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const topDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const buildDir = path.resolve(topDir, process.env.NIMBREL_BUILD_DIR || 'build');
export const webRoot = path.join(buildDir, 'page');
export const nimbrelBin = path.join(buildDir, 'nimbrel');
export const artifactsDir = path.join(topDir, 'artifacts');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Nothing but loopback: every other host name fails to resolve (IP literals included), except
// 127.0.0.1 and the extra loopback addresses a test names (the lab's servers).
function hostResolverRules(loopbackAddresses) {
  const exclusions = ['127.0.0.1', ...loopbackAddresses].map((address) => {
    if (!isLoopbackHost(address)) throw new Error(`${address} is not a loopback address`);
    return `EXCLUDE ${address}`;
  });
  return `--host-resolver-rules=MAP * ~NOTFOUND, ${exclusions.join(', ')}`;
}

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.webmanifest': 'application/manifest+json',
};

// 127.0.0.0/8: the lab's servers listen on addresses of their own there.
function isLoopbackHost(host) {
  return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

// A static server for the web root on 127.0.0.1 with a port of the system's choosing.
// `rewrite(path, body)` may change a file's text before it is sent (used for document
// variants such as another data-platform).
export async function startWebServer({ root = webRoot, rewrite } = {}) {
  const server = http.createServer(async (req, res) => {
    try {
      let urlPath = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
      if (urlPath === '/') urlPath = '/index.html';
      const file = path.join(root, path.normalize(urlPath));
      if (!file.startsWith(root + path.sep)) throw new Error('outside the web root');
      let body = await readFile(file);
      if (rewrite) body = rewrite(urlPath, body);
      res.writeHead(200, {
        'Content-Type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// `nimbrel --stdio`: one JSON request per line, answers matched by id.
// `prefix`: a command to start it under (such as a scheduling policy for timing tests on a
// busy machine), so that every thread of the runtime inherits it. `env` adds to the test's
// environment. Unless it names a source of its own, the machine's resolvers are hidden
// (NIMBREL_RESOLV_CONF=/dev/null): a page that starts a run must never measure a resolver
// outside loopback.
// A file dialog that a command opens arrives as a {"dialog": ...} line; `answerDialog(dialog)`
// (settable with `answerDialogsWith`) gives the chosen path, or null for "cancelled", and every
// dialog shown is kept in `dialogs`. Without an answerer every dialog is cancelled.
export function startNative(bin = nimbrelBin, { prefix = [], env = {} } = {}) {
  if (!existsSync(bin)) throw new Error(`${bin} not found: build the program first`);
  const ownSource = 'NIMBREL_SYSTEM_DNS_COMMAND' in env || 'NIMBREL_RESOLV_CONF' in env;
  const childEnv = { ...process.env, ...(ownSource ? {} : { NIMBREL_RESOLV_CONF: '/dev/null' }), ...env };
  const [file, ...args] = [...prefix, bin, '--stdio'];
  const child = spawn(file, args, { stdio: ['pipe', 'pipe', 'inherit'], env: childEnv });
  const pending = new Map();
  const dialogs = [];
  let answerDialog = () => null;
  let nextId = 1;
  const lines = createInterface({ input: child.stdout });
  lines.on('line', async (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    if (msg && msg.dialog) {
      dialogs.push(msg.dialog);
      const path = (await answerDialog(msg.dialog)) ?? null;
      child.stdin.write(`${JSON.stringify({ dialogAnswer: { id: msg.dialog.id, path } })}\n`);
      return;
    }
    const waiter = pending.get(msg.id);
    if (!waiter) return;
    pending.delete(msg.id);
    waiter(msg);
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    dialogs,
    answerDialogsWith(fn) {
      answerDialog = fn;
    },
    // Resolves with the answer envelope {ok, value} or {ok: false, error}.
    call(cmd, args) {
      const id = nextId++;
      return new Promise((resolve) => {
        pending.set(id, resolve);
        child.stdin.write(`${JSON.stringify({ id, cmd, args: args ?? {} })}\n`);
      });
    },
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// Shell operations the desktop window grants; anything else is refused as the shell does.
const GRANTED_SHELL_OPERATIONS = new Set([
  'window.minimize',
  'window.toggle_maximize',
  'window.close',
  'window.start_dragging',
  'window.is_fullscreen',
  'window.set_fullscreen',
  'opener.open_url',
]);

// Bindings reach the test in the order the page called them, so once this marker call has
// come back every earlier shell call has been recorded.
const SYNC_OPERATION = 'harness.sync';

// Injected before any page script: the same surface as the desktop bridge.
const BRIDGE_SCRIPT = `(() => {
  const invoke = (command, args) =>
    window.__nimbrelInvoke(command, args ?? {}).then((r) => (r.ok ? r.value : Promise.reject(r.error)));
  const shell = (operation, args) =>
    window.__nimbrelShell(operation, args ?? {}).then((r) => (r.ok ? r.value : Promise.reject(r.error)));
  Object.defineProperty(window, '__NIMBREL__', { value: Object.freeze({ invoke, shell }), enumerable: false });
})();`;

// playwright-core starts chromium with a fresh temporary user-data-dir of its own on every
// launch; each test then takes a new context (own cookies and storage).
// `loopbackAddresses`: further 127.x.y.z addresses the page may reach; `args`: more flags.
export async function launchBrowser({ args = [], loopbackAddresses = [] } = {}) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_FLAGS, hostResolverRules(loopbackAddresses), ...args],
  });
}

// A fresh browser context (own cookies and storage) with the loopback-only guard and,
// unless `bridge` is false, the stand-in bridge. Returns the context, a page, the recorded
// shell calls, the console errors and the requests the guard refused.
export async function openPage(browser, native, { bridge = true, initScripts = [], ...contextOptions } = {}) {
  const context = await browser.newContext({ viewport: { width: 1160, height: 750 }, ...contextOptions });
  // Requests the guard refused (for example the provider icons of the cards), by URL.
  const blockedRequests = [];
  await context.route('**/*', (route) => {
    const host = new URL(route.request().url()).hostname;
    if (isLoopbackHost(host) || route.request().url().startsWith('blob:') || route.request().url().startsWith('data:')) {
      return route.continue();
    }
    blockedRequests.push(route.request().url());
    return route.abort('blockedbyclient');
  });
  const shellCalls = [];
  const windowState = { fullscreen: false };
  if (bridge) {
    await context.exposeFunction('__nimbrelInvoke', (cmd, args) => native.call(cmd, args));
    await context.exposeFunction('__nimbrelShell', (operation, args) => {
      if (operation === SYNC_OPERATION) return { ok: true, value: null };
      shellCalls.push({ operation, args });
      if (!GRANTED_SHELL_OPERATIONS.has(operation)) return { ok: false, error: `${operation} not allowed` };
      if (operation === 'window.is_fullscreen') return { ok: true, value: windowState.fullscreen };
      if (operation === 'window.set_fullscreen') windowState.fullscreen = !!args.fullscreen;
      return { ok: true, value: null };
    });
    await context.addInitScript(BRIDGE_SCRIPT);
  }
  for (const script of initScripts) await context.addInitScript(script);
  const page = await context.newPage();
  const consoleErrors = [];
  page.on('pageerror', (err) => consoleErrors.push(String(err)));
  page.on('console', (msg) => {
    // The guard's own refusals are reported as load errors; they are not the page's faults.
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource: net::ERR_BLOCKED_BY_CLIENT')) {
      consoleErrors.push(msg.text());
    }
  });
  // Every shell call the page made before this point is in shellCalls afterwards.
  const syncShell = () => page.evaluate((op) => window.__nimbrelShell(op, {}), SYNC_OPERATION);
  // Waits until `predicate(shellCalls)` holds, for calls made from asynchronous page code.
  const waitForShellCalls = async (predicate, timeoutMs = 10000) => {
    const deadline = Date.now() + timeoutMs;
    while (!predicate(shellCalls)) {
      if (Date.now() > deadline) throw new Error(`shell calls never matched: ${JSON.stringify(shellCalls)}`);
      await syncShell();
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  };
  return { context, page, shellCalls, consoleErrors, blockedRequests, syncShell, waitForShellCalls };
}

// Waits until start-up has finished: run button enabled and the splash gone.
export async function waitForReady(page) {
  await page.waitForFunction(() => {
    const run = document.getElementById('run-btn');
    return run && !run.disabled && !document.getElementById('splash');
  });
}

export async function screenshot(page, name) {
  await mkdir(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, name);
  await page.screenshot({ path: file });
  return file;
}

// The test lab (tests/lab/lab.sh) in a temporary folder: `args` as lab.sh start takes them.
// Resolves to lab.json's content plus `stop()`, which ends exactly the lab's processes.
export async function startLab(args = ['--bind', 'auto']) {
  const dir = await mkdtemp(path.join(tmpdir(), 'nimbrel-e2e-lab-'));
  const lab = path.join(topDir, 'tests', 'lab', 'lab.sh');
  const run = (argv) =>
    new Promise((resolve, reject) => {
      const child = spawn(lab, argv, { stdio: ['ignore', 'inherit', 'inherit'] });
      child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`lab.sh ${argv[0]} exited with ${code}`))));
    });
  await run(['start', dir, ...args]);
  const description = JSON.parse(await readFile(path.join(dir, 'lab.json'), 'utf8'));
  return {
    ...description,
    stop: async () => {
      await run(['stop', dir]);
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// The base64 SHA-256 of a certificate's public key, as --ignore-certificate-errors-spki-list
// takes it: Chromium then accepts that one key (the lab's) without knowing the lab's CA.
export async function spkiHash(certificateFile) {
  const certificate = new X509Certificate(await readFile(certificateFile));
  const spki = certificate.publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(spki).digest('base64');
}
