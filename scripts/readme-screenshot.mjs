// Takes the README's screenshot (docs/screenshot.png) from the real window: a UDP run over
// resolvers of known speed on loopback (tests/e2e/support/delay-dns-server.mjs), on a throwaway
// profile, driven through WebKitWebDriver. Nothing leaves the machine: the page's own fetches go
// to a refusing loopback proxy and the machine's resolvers are hidden. Run it under Xvfb:
//   xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" node scripts/readme-screenshot.mjs [OUT.png]
// NIMBREL_BUILD_DIR points at the build (default build/); NIMBREL_THEME picks dark (default) or light.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDelayServers } from '../tests/e2e/support/delay-servers.js';
import { startRefusingProxy } from '../tests/package/support/loopback-servers.mjs';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const binary = path.resolve(top, process.env.NIMBREL_BUILD_DIR ?? 'build', 'nimbrel');
const output = path.resolve(process.argv[2] ?? path.join(top, 'docs/screenshot.png'));
const theme = process.env.NIMBREL_THEME ?? 'dark';

// Resolvers a home user might compare, at delays of the size such resolvers answer in.
const RESOLVERS = [
  ['Home router', 3], ['ISP primary', 14], ['ISP secondary', 19], ['Office resolver', 27],
  ['Unbound (home server)', 1], ['Family filter', 38], ['Travel VPN resolver', 61],
];
const DOMAINS = ['example.com', 'wikipedia.org', 'debian.org', 'openstreetmap.org', 'mozilla.org', 'gnu.org'];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function waitFor(what, check, timeoutMs = 90000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

async function freePort() {
  const server = net.createServer().listen(0, '127.0.0.1');
  await new Promise((resolve) => server.once('listening', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function settingsDoc(servers) {
  return {
    version: 1,
    dns_protocol: 'UDP',
    dns_concurrency: 3,
    dns_timeout: 2500,
    dns_active_group: 'All',
    dns_test_domains: DOMAINS,
    dns_servers: servers.map((server, k) => ({
      name: RESOLVERS[k][0], group: 'Mine', domain: '', ips: [server.address], ipv6: [],
      url: `https://${server.address}/dns-query`, tlsHost: '', protocols: ['UDP', 'TCP', 'Ping'], allowCors: false,
    })),
    dns_enable_system_dns: false,
    dns_latency_metric: 'optimized_average',
    dns_enable_cache_busting: false,
    dns_auto_redirect_results: false,
    dns_stop_button_mode: 'always',
  };
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-screenshot-'));
Object.assign(process.env, {
  HOME: home,
  XDG_DATA_HOME: path.join(home, 'data'),
  XDG_CACHE_HOME: path.join(home, 'cache'),
  XDG_CONFIG_HOME: path.join(home, 'config'),
  XDG_RUNTIME_DIR: path.join(home, 'run'),
  NIMBREL_RESOLV_CONF: '/dev/null',
});
fs.mkdirSync(process.env.XDG_RUNTIME_DIR, { mode: 0o700 });

const lab = await startDelayServers({ delays: RESOLVERS.map(([, delay]) => delay) });
const proxy = await startRefusingProxy();
process.env.NIMBREL_WEB_PROXY = proxy.url;
const port = await freePort();
const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { stdio: 'ignore' });
const driverUrl = `http://127.0.0.1:${port}`;
let sessionId;

async function webdriver(method, route, body) {
  const response = await fetch(driverUrl + route, {
    method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const reply = await response.json();
  if (!response.ok) throw new Error(`${method} ${route}: ${JSON.stringify(reply.value)}`);
  return reply.value;
}
const run = (script, ...args) => webdriver('POST', `/session/${sessionId}/execute/sync`, { script, args });

try {
  await waitFor('WebKitWebDriver', () => fetch(`${driverUrl}/status`).then((r) => r.ok, () => false));
  ({ sessionId } = await webdriver('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
  }));
  await waitFor('the start page', async () => (await webdriver('GET', `/session/${sessionId}/url`)) === 'nimbrel://localhost/index.html');
  await run(`localStorage.clear(); localStorage.setItem('dns_settings', arguments[0]); localStorage.setItem('theme', arguments[1]);`,
    JSON.stringify(settingsDoc(lab.servers)), theme);
  await webdriver('POST', `/session/${sessionId}/refresh`, {});
  await waitFor('the cards', () => run(`const b = document.getElementById('run-btn');
    return b && !b.disabled && document.querySelectorAll('#dns-grid .chart-row').length === arguments[0];`, RESOLVERS.length));
  await sleep(1500);  // the splash fades out
  await run(`document.getElementById('run-btn').click()`);
  await waitFor('the end of the run', () => run(`return !window.__nimbrelState.isTestingGlobal && !document.getElementById('run-btn').disabled`));
  await sleep(2500);  // the figures count up and the cards settle in their order
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  const line = tree.split('\n').find((l) => l.includes('"Nimbrel"') && !/\s10x10\+/.test(l));
  fs.mkdirSync(path.dirname(output), { recursive: true });
  execFileSync('import', ['-window', line.trim().split(/\s+/)[0], output]);
  console.log(`screenshot: ${output}`);
} finally {
  if (sessionId) await webdriver('DELETE', `/session/${sessionId}`).catch(() => {});
  driver.kill();
  proxy.close();
  await lab.stop();
  fs.rmSync(home, { recursive: true, force: true });
}
