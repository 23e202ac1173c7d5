// The settings file through the native save and open dialogs (answered over the dialog line
// protocol of `nimbrel --stdio`), a hostile settings file, the share dialog's results link,
// and the browser build measuring the lab's DoH server without the bridge.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  launchBrowser,
  openPage,
  spkiHash,
  startLab,
  startNative,
  startWebServer,
  waitForReady,
} from './harness.js';

let browser;
let native;
let server;
let webBuild;
let lab;
let labServer;
let folder;

before(async () => {
  folder = await mkdtemp(path.join(tmpdir(), 'nimbrel-e2e-files-'));
  lab = await startLab(['--bind', 'auto']);
  labServer = lab.servers.bind;
  native = startNative();
  server = await startWebServer();
  // The web build: the document without data-platform, loading bundle.min.js.
  webBuild = await startWebServer({
    rewrite: (urlPath, body) =>
      urlPath === '/index.html'
        ? Buffer.from(
            body.toString().replace(' data-platform="app"', '').replace('assets/js/app.min.js', 'bundle.min.js'),
          )
        : body,
  });
  // Chromium reaches the lab's address and accepts the lab's certificate key, nothing more.
  const hash = await spkiHash(path.join(lab.dir, 'certs', 'lab.pem'));
  browser = await launchBrowser({
    loopbackAddresses: [labServer.address],
    args: [`--ignore-certificate-errors-spki-list=${hash}`],
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
  await webBuild?.close();
  await native?.stop();
  await lab?.stop();
  if (folder) await rm(folder, { recursive: true, force: true });
});

async function withPage(options, fn, { allowedErrors = [] } = {}) {
  const handle = await openPage(browser, native, options);
  try {
    await fn(handle);
    const errors = handle.consoleErrors.filter((e) => !allowedErrors.some((pattern) => pattern.test(e)));
    assert.deepEqual(errors, [], 'no script errors');
  } finally {
    await handle.context.close();
  }
}

async function openDesktop(handle) {
  await handle.page.goto(`${server.origin}/index.html`);
  await waitForReady(handle.page);
}

const storedDocument = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('dns_settings')));

// The page's message dialog once it shows: title, message, its one button's label.
async function shownMessage(page) {
  await page.waitForFunction(() => document.getElementById('custom-dialog-overlay')?.classList.contains('active'));
  const shown = await page.evaluate(() => ({
    title: document.getElementById('custom-dialog-title').textContent,
    message: document.getElementById('custom-dialog-message').textContent,
    confirm: document.getElementById('custom-dialog-confirm').textContent,
    cancel: getComputedStyle(document.getElementById('custom-dialog-cancel')).display,
  }));
  assert.deepEqual({ confirm: shown.confirm, cancel: shown.cancel }, { confirm: 'OK', cancel: 'none' });
  return { title: shown.title, message: shown.message };
}

async function dismissMessage(page) {
  await page.click('#custom-dialog-confirm');
  await page.waitForFunction(() => !document.getElementById('custom-dialog-overlay').classList.contains('active'));
}

const EXPORT_KEY_ORDER = [
  'version',
  'dns_protocol',
  'dns_concurrency',
  'dns_timeout',
  'dns_active_group',
  'dns_test_domains',
  'dns_servers',
  'dns_latency_metric',
  'dns_enable_cache_busting',
  'dns_auto_redirect_results',
  'dns_stop_button_mode',
  'dns_enable_system_dns',
];

// Settings unlike the defaults in every key, with runtime fields on a record.
const CUSTOM_SETTINGS = {
  version: 1,
  dns_protocol: 'DoT',
  dns_concurrency: 6,
  dns_timeout: 3100,
  dns_active_group: 'Lab',
  dns_test_domains: ['alpha.example', 'bücher.example'],
  dns_servers: [
    {
      name: 'Lab One',
      group: 'Lab',
      ips: ['127.0.0.53'],
      ipv6: ['::1'],
      url: 'https://127.0.0.53/dns-query',
      tlsHost: 'lab.nimbrel.test',
      protocols: ['UDP', 'DoT', 'DoH'],
      allowCors: true,
      samples: [12.4, null],
      queryDomains: ['alpha.example', 'bücher.example'],
    },
    { name: 'Zürich "Ω"', group: 'Custom', ips: ['127.0.0.54'], url: '' },
  ],
  dns_enable_system_dns: false,
  dns_latency_metric: 'p95',
  dns_enable_cache_busting: true,
  dns_auto_redirect_results: true,
  dns_stop_button_mode: 'always',
};

describe('settings file on the desktop', () => {
  test('export writes the file form; importing it gives back the same settings; a cancelled save downloads', async () => {
    await withPage({ acceptDownloads: true }, async ({ page }) => {
      await openDesktop({ page });
      await page.evaluate((doc) => window.applySettingsObject(doc), CUSTOM_SETTINGS);
      const before = await storedDocument(page);

      const file = path.join(folder, 'exported.json');
      await writeFile(file, 'an older, longer file that the export replaces entirely '.repeat(50));
      const shown = native.dialogs.length;
      native.answerDialogsWith((dialog) => (dialog.kind === 'save' ? file : null));
      await page.evaluate(() => window.exportSettings());
      assert.deepEqual(await shownMessage(page), {
        title: 'Export Successful',
        message: 'Settings have been successfully exported.',
      });
      await dismissMessage(page);
      assert.deepEqual(native.dialogs.slice(shown), [
        { id: native.dialogs[shown].id, kind: 'save', defaultName: 'nimbrel_settings.json', filters: [{ name: 'JSON', extensions: ['json'] }] },
      ]);

      const text = await readFile(file, 'utf8');
      const exported = JSON.parse(text);
      assert.equal(text, JSON.stringify(exported, null, 2), 'two-space indentation, nothing else');
      assert.deepEqual(Object.keys(exported), EXPORT_KEY_ORDER);
      assert.deepEqual(exported.dns_servers, CUSTOM_SETTINGS.dns_servers, 'records whole, runtime fields kept');

      // Other settings in force, then the import of the exported file.
      await page.evaluate(() => window.applySettingsObject({ dns_servers: [] }));
      assert.notDeepEqual(await storedDocument(page), before);
      native.answerDialogsWith((dialog) => (dialog.kind === 'open' ? file : null));
      await page.evaluate(() => window.triggerImportSettings());
      assert.deepEqual(await shownMessage(page), {
        title: 'Import Successful',
        message: 'Settings have been successfully imported and saved.',
      });
      await dismissMessage(page);
      assert.deepEqual(await storedDocument(page), before);
      assert.equal(native.dialogs.at(-1).kind, 'open');
      assert.equal(native.dialogs.at(-1).defaultName, null);

      // A cancelled save dialog: the same text arrives as a browser download.
      native.answerDialogsWith(() => null);
      const [download] = await Promise.all([page.waitForEvent('download'), page.evaluate(() => window.exportSettings())]);
      assert.equal(download.suggestedFilename(), 'nimbrel_settings.json');
      assert.equal(await readFile(await download.path(), 'utf8'), text);
    });
  });

  test('a file failing a check changes nothing and shows the one Import Error', async () => {
    await withPage({}, async ({ page }) => {
      await openDesktop({ page });
      await page.evaluate((doc) => window.applySettingsObject(doc), CUSTOM_SETTINGS);
      const before = await storedDocument(page);
      const cases = [
        { dns_timeout: 300 },
        { dns_enable_cache_busting: 'true' },
        { dns_servers: [{ name: 'No IPv4', ips: [], url: 'https://127.0.0.1/dns-query' }] },
        'not json at all',
        '"a string"',
      ];
      for (const [k, content] of cases.entries()) {
        const file = path.join(folder, `bad-${k}.json`);
        await writeFile(file, typeof content === 'string' ? content : JSON.stringify(content));
        native.answerDialogsWith(() => file);
        await page.evaluate(() => window.triggerImportSettings());
        assert.deepEqual(
          await shownMessage(page),
          { title: 'Import Error', message: 'Failed to import settings. The file may be corrupted or in an invalid format.' },
          JSON.stringify(content),
        );
        assert.deepEqual(await storedDocument(page), before, JSON.stringify(content));
        await dismissMessage(page);
      }
    });
  });

  test('a hostile file imports without running any script and shows its texts literally', async () => {
    const payload = (tag) => `<img src=x onerror="window.__ran.push('${tag}')"><script>window.__ran.push('${tag}s')</script>`;
    const hostile = {
      dns_protocol: 'UDP',
      dns_active_group: payload('group-filter'),
      dns_test_domains: [payload('domain'), 'javascript:window.__ran.push("domain-url")'],
      dns_servers: [
        {
          name: payload('name'),
          fullName: payload('full-name'),
          group: payload('group'),
          ips: ['127.0.0.1'],
          ipv6: ['::1'],
          url: 'javascript:window.__ran.push("url")',
          domain: `x" onerror="window.__ran.push('domain-attr')`,
          tlsHost: payload('tls-host'),
          customIcon: 'javascript:window.__ran.push("icon")',
          samples: [5],
          queryDomains: [payload('query-domain')],
        },
      ],
    };
    const file = path.join(folder, 'hostile.json');
    await writeFile(file, JSON.stringify(hostile, null, 2));
    await withPage({ initScripts: ['window.__ran = [];'] }, async ({ page }) => {
      await openDesktop({ page });
      native.answerDialogsWith(() => file);
      await page.evaluate(() => window.triggerImportSettings());
      assert.equal((await shownMessage(page)).title, 'Import Successful');
      await dismissMessage(page);
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));

      // Expand the card, open its share dialog, open the settings dialog: every place the
      // texts go to.
      await page.click('#dns-card-0');
      await page.evaluate(() => window.openShareDialog(0));
      await page.evaluate(() => window.openSettings());
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));

      assert.deepEqual(await page.evaluate(() => window.__ran), [], 'no script ran');
      assert.equal(await page.$$eval('script', (els) => els.filter((e) => e.textContent.includes('__ran')).length), 0);
      assert.equal(await page.$$eval('[onerror]', (els) => els.length), 0, 'no markup came from the file');
      const name = await page.$eval('#dns-card-0 .chart-name', (e) => e.textContent);
      assert.equal(name, hostile.dns_servers[0].name, 'the name shows as the text it is');
      const domainList = await page.$eval('#settings-domains-list', (e) => e.textContent);
      assert.ok(domainList.includes(hostile.dns_test_domains[0]), domainList);
      const link = await page.evaluate(() => window.__nimbrelState.currentShareUrl);
      assert.ok(link.startsWith('https://nimbrel.app/results/?name=%3Cimg+src%3Dx+onerror%3D%22window.__ran.push'), link);
    }, { allowedErrors: [/net::ERR_UNKNOWN_URL_SCHEME/] }); // the javascript: icon address is not loaded
  });
});

describe('browser build without the bridge', () => {
  const domains = ['a.lab.example', 'b.lab.example', 'c.lab.example'];
  const labSettings = () => ({
    dns_protocol: 'DoH',
    dns_timeout: 2500,
    dns_test_domains: domains,
    dns_servers: [
      { name: 'Lab & Co DoH', ips: [labServer.address], url: labServer.dohUrl, allowCors: false, protocols: ['DoH'] },
      // BIND's DoH sends no Access-Control-Allow-Origin: in CORS mode the browser refuses it.
      { name: 'Lab CORS', ips: [labServer.address], url: labServer.dohUrl, allowCors: true, protocols: ['DoH'] },
      { name: 'Public plain HTTP', ips: ['192.0.2.1'], url: 'http://192.0.2.1/dns-query', protocols: ['DoH'] },
    ],
  });
  const corsRefusal = [/blocked by CORS policy/, /net::ERR_FAILED/];

  test('measures the lab DoH server in the worker and in the page; the share dialog carries the result', async () => {
    const file = path.join(folder, 'lab-web.json');
    await writeFile(file, JSON.stringify(labSettings()));
    await withPage(
      { bridge: false, initScripts: ['window.__warnings = []; const w = console.warn.bind(console); console.warn = (...a) => { window.__warnings.push(a.map(String).join(" ")); w(...a); };'] },
      async ({ page, context }) => {
        await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: webBuild.origin });
        await page.goto(`${webBuild.origin}/index.html`);
        await waitForReady(page);
        assert.equal(await page.evaluate(() => window.__NIMBREL__), undefined);
        // The web build's import goes through the page's own file field.
        await page.setInputFiles('#import-file-input', file);
        assert.equal((await shownMessage(page)).title, 'Import Successful');
        await dismissMessage(page);
        assert.equal(await page.evaluate(() => window.__nimbrelState.dnsServers.length), 3);
        await page.waitForFunction(() => window.__nimbrelState.dnsWorker !== null);

        const measure = (index, useWorker) =>
          page.evaluate(
            async ({ index, useWorker }) => {
              const state = window.__nimbrelState;
              const worker = state.dnsWorker;
              if (!useWorker) state.dnsWorker = null;
              try {
                const server = state.dnsServers[index];
                server.samples = [];
                server.queryDomains = [];
                const outcome = await window.testServerBrowserPath(server, index, state.currentTestRunId);
                state.currentLatencies[index] = outcome.avg;
                return outcome;
              } finally {
                state.dnsWorker = worker;
              }
            },
            { index, useWorker },
          );

        for (const useWorker of [true, false]) {
          const outcome = await measure(0, useWorker);
          assert.equal(outcome.samples.length, domains.length, `useWorker ${useWorker}`);
          assert.ok(outcome.samples.every((d) => typeof d === 'number' && d >= 0 && d < 2500), JSON.stringify(outcome));
          assert.deepEqual(outcome.queryDomains, domains);
          assert.equal(typeof outcome.avg, 'number');

          const refused = await measure(1, useWorker);
          assert.equal(refused.avg, null, 'CORS mode against a server without CORS headers');
          const publicHttp = await measure(2, useWorker);
          assert.deepEqual(publicHttp.samples, [null], 'failed warm-up and query 1 end the server');
        }
        const warnings = await page.evaluate(() => window.__warnings);
        assert.ok(warnings.includes('Query failed for Lab CORS: Failed to fetch'), warnings.join('\n'));
        assert.ok(
          warnings.includes('Query failed for Public plain HTTP: HTTP protocol not supported for public DoH server.'),
          warnings.join('\n'),
        );

        // A whole run from the run button: the worker measures, the cards end as measured.
        await page.click('#run-btn');
        await page.waitForFunction(() => window.__nimbrelState.isTestingGlobal);
        await page.waitForFunction(() => !window.__nimbrelState.isTestingGlobal, null, { timeout: 30000 });
        const cards = await page.evaluate(() =>
          [0, 1, 2].map((i) => document.getElementById(`dns-card-${i}`).classList.contains('completed')),
        );
        assert.deepEqual(cards, [true, false, false]);
        assert.equal(typeof (await page.evaluate(() => window.__nimbrelState.currentLatencies[0])), 'number');

        // The share dialog of the measured server.
        const { samples, avg } = await page.evaluate(() => ({
          samples: window.__nimbrelState.dnsServers[0].samples,
          avg: window.__nimbrelState.currentLatencies[0],
        }));
        await page.evaluate(() => window.openShareDialog(0, new MouseEvent('click')));
        assert.ok(await page.$eval('#share-dialog-overlay', (e) => e.classList.contains('active')));
        const pings = domains.map((d, k) => `${d}%3A${Math.round(samples[k])}`).join('%2C');
        const expected =
          `https://nimbrel.app/results/?name=Lab+%26+Co+DoH&method=DoH` +
          `&doh=${encodeURIComponent(labServer.dohUrl).replace(/%3a/g, '%3A')}&pings=${pings}&avg=${avg}`;
        assert.equal(await page.evaluate(() => window.__nimbrelState.currentShareUrl), expected);

        await page.click('#share-dialog-copy');
        await page.waitForFunction(() => document.getElementById('share-dialog-copy').textContent === 'Copied!');
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), expected);
        await page.click('#share-dialog-overlay .dialog-close');
        assert.equal(await page.$eval('#share-dialog-overlay', (e) => e.classList.contains('active')), false);
        await page.evaluate(() => window.openShareDialog(0));
        assert.equal(await page.$eval('#share-dialog-copy', (e) => e.textContent), 'Copy Link');
      },
      { allowedErrors: corsRefusal },
    );
  });
});

describe('restore and the redirect after a run', () => {
  test('coming back mid-run shows the progress at once; 5 s after a run the header collapses at once', async () => {
    await withPage({}, async ({ page }) => {
      await openDesktop({ page });
      const restore = (setup) =>
        page.evaluate((setup) => {
          const state = window.__nimbrelState;
          const header = document.getElementById('app-header');
          header.classList.toggle('active', setup.headerActive);
          Object.assign(state, setup.state, { lastTestFinishedTime: Date.now() - setup.finishedAgoMs });
          document.getElementById('header-progress-fill').style.width = '0%';
          window.handleRestoreSync();
          return {
            active: header.classList.contains('active'),
            fill: document.getElementById('header-progress-fill').style.width,
            transition: header.style.transition,
          };
        }, setup);
      const midRun = { isTestingGlobal: true, globalTotalActiveServers: 8, globalCompletedActiveServers: 3 };
      const idle = { isTestingGlobal: false, globalTotalActiveServers: 8, globalCompletedActiveServers: 8 };
      assert.deepEqual(await restore({ headerActive: false, state: midRun, finishedAgoMs: 60000 }), {
        active: true,
        fill: '38%', // round(3 / 8 × 100)
        transition: '',
      });
      assert.deepEqual(await restore({ headerActive: true, state: idle, finishedAgoMs: 5000 }), {
        active: false,
        fill: '0%',
        transition: 'none',
      });
      await page.waitForFunction(() => document.getElementById('app-header').style.transition === '');
      assert.equal((await restore({ headerActive: true, state: idle, finishedAgoMs: 1000 })).active, true);
    });
  });

  test('the redirect goes to the fastest link when the user stayed away, never on the desktop program', async () => {
    const redirect = (page, { interacted }) =>
      page.evaluate(async (interacted) => {
        const state = window.__nimbrelState;
        state.dnsServers = [
          { name: 'Slow', ips: ['127.0.0.2'], url: 'https://127.0.0.2/dns-query', samples: [40], queryDomains: ['a.example'] },
          { name: 'Fast', ips: ['127.0.0.3'], url: 'https://127.0.0.3/dns-query', samples: [9], queryDomains: ['a.example'] },
        ];
        state.currentLatencies = [40, 9];
        state.activeProtocol = 'DoH';
        state.activeAutoRedirectResults = true;
        state.lastTestFinishedTime = Date.now();
        state.lastUserInteractionTime = state.lastTestFinishedTime;
        let target = null;
        const started = performance.now();
        const done = window.autoRedirectToResults((url) => {
          target = url;
        });
        if (interacted) setTimeout(() => (state.lastUserInteractionTime = Date.now() + 1), 100);
        await done;
        return { target, waitedMs: performance.now() - started };
      }, interacted);

    await withPage({ bridge: false }, async ({ page }) => {
      await page.goto(`${webBuild.origin}/index.html`);
      await waitForReady(page);
      const stayed = await redirect(page, { interacted: false });
      assert.equal(
        stayed.target,
        'https://nimbrel.app/results/?name=Fast&method=DoH&doh=https%3A%2F%2F127.0.0.3%2Fdns-query&pings=a.example%3A9&avg=9',
      );
      assert.ok(stayed.waitedMs >= 2990, `waited ${stayed.waitedMs} ms`);
      assert.equal((await redirect(page, { interacted: true })).target, null);
    });
    await withPage({}, async ({ page }) => {
      await openDesktop({ page });
      assert.equal((await redirect(page, { interacted: false })).target, null, 'desktop program');
    });
  });
});
