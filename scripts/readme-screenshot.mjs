// Takes the README's screenshot (docs/screenshot.png) from the real window: a UDP run over
// resolvers of known speed on loopback (tests/e2e/support/delay-dns-server.mjs), on a throwaway
// profile, driven through WebKitWebDriver. Nothing leaves the machine: the page's own fetches go
// to a refusing loopback proxy and the machine's resolvers are hidden. Run it under Xvfb:
//   xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" node scripts/readme-screenshot.mjs [OUT.png]
// NIMBREL_BUILD_DIR points at the build (default build/); NIMBREL_THEME picks dark (default) or light.
import path from 'node:path';
import fs from 'node:fs';
import { startDelayServers } from '../tests/e2e/support/delay-servers.js';
import {
  Session, appUrl, captureWindow, clientWindow, confineToLoopback, sleep, startDriver, stopProcesses, top,
  useThrowawayProfile, waitFor,
} from '../tests/support/real-window.mjs';

const output = path.resolve(process.argv[2] ?? path.join(top, 'docs/screenshot.png'));
const theme = process.env.NIMBREL_THEME ?? 'dark';
const minute = 60000;  // a busy machine may take long to start the window

// Resolvers a home user might compare, at delays of the size such resolvers answer in.
const RESOLVERS = [
  ['Home router', 3], ['ISP primary', 14], ['ISP secondary', 19], ['Office resolver', 27],
  ['Unbound (home server)', 1], ['Family filter', 38], ['Travel VPN resolver', 61],
];
const DOMAINS = ['example.com', 'wikipedia.org', 'debian.org', 'openstreetmap.org', 'mozilla.org', 'gnu.org'];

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

const home = useThrowawayProfile('nimbrel-screenshot-');
const lab = await startDelayServers({ delays: RESOLVERS.map(([, delay]) => delay) });
const proxy = await confineToLoopback();
let session;
try {
  session = await Session.start(await startDriver());
  await waitFor('the start page', async () => (await session.url()) === appUrl, minute);
  await session.run(`localStorage.clear(); localStorage.setItem('dns_settings', arguments[0]); localStorage.setItem('theme', arguments[1]);`,
    JSON.stringify(settingsDoc(lab.servers)), theme);
  await session.call('POST', '/refresh', {});
  await waitFor('the cards', () => session.run(`const b = document.getElementById('run-btn');
    return b && !b.disabled && document.querySelectorAll('#dns-grid .chart-row').length === arguments[0];`, RESOLVERS.length), minute);
  await sleep(1500);  // the splash fades out
  await session.run(`document.getElementById('run-btn').click()`);
  await waitFor('the end of the run',
    () => session.run(`return !window.__nimbrelState.isTestingGlobal && !document.getElementById('run-btn').disabled`), minute);
  await sleep(2500);  // the figures count up and the cards settle in their order
  captureWindow(clientWindow(), output);
  console.log(`screenshot: ${output}`);
} finally {
  await session?.end();
  stopProcesses();
  proxy.close();
  await lab.stop();
  fs.rmSync(home, { recursive: true, force: true });
}
