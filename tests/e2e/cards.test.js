// Settings start-up and the result cards in Chromium: the stored document, the defaults, the
// older storage layout, the cards of the active set with their icons, details and graphs,
// ranking and reordering, values shown as text; performance figures are printed.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { launchBrowser, openPage, screenshot, startNative, startWebServer, waitForReady, webRoot } from './harness.js';

let browser;
let native;
let server;
let defaults;

before(async () => {
  defaults = JSON.parse(await readFile(path.join(webRoot, 'assets', 'settings.json'), 'utf8'));
  native = startNative();
  server = await startWebServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await native?.stop();
});

// Local storage as the page finds it at its first load (not again on reloads).
function seedStorage(items) {
  return `(() => {
    if (sessionStorage.getItem('__seeded')) return;
    sessionStorage.setItem('__seeded', '1');
    localStorage.clear();
    for (const [k, v] of Object.entries(${JSON.stringify(items)})) localStorage.setItem(k, v);
  })();`;
}

// Console warnings, in order, from the first line of the page on.
const WARNING_PROBE = `(() => {
  window.__warnings = [];
  const warn = console.warn.bind(console);
  console.warn = (...args) => { window.__warnings.push(args.map(String).join(' ')); warn(...args); };
})();`;

async function withPage(options, fn) {
  const handle = await openPage(browser, native, {
    ...options,
    initScripts: [WARNING_PROBE, ...(options.initScripts || [])],
  });
  try {
    await fn(handle);
    assert.deepEqual(handle.consoleErrors, [], 'no script errors');
  } finally {
    await handle.context.close();
  }
}

async function openReady(handle, storage) {
  if (storage) await handle.context.addInitScript(seedStorage(storage));
  await handle.page.goto(`${server.origin}/index.html`);
  await waitForReady(handle.page);
  // The last batch of cards is inserted after a yield.
  await handle.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
}

const cardNames = (page) => page.$$eval('#dns-grid .chart-row .chart-name', (els) => els.map((e) => e.textContent));
const storedDocument = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('dns_settings')));

const DEFAULTED_KEYS = {
  dns_protocol: 'UDP',
  dns_enable_system_dns: true,
  dns_latency_metric: 'optimized_average',
  dns_enable_cache_busting: false,
  dns_auto_redirect_results: false,
  dns_stop_button_mode: 'after_15s',
};
const KEY_ORDER = [
  'version',
  'dns_protocol',
  'dns_concurrency',
  'dns_timeout',
  'dns_active_group',
  'dns_test_domains',
  'dns_servers',
  'dns_enable_system_dns',
  'dns_latency_metric',
  'dns_enable_cache_busting',
  'dns_auto_redirect_results',
  'dns_stop_button_mode',
];

function expectDefaultsStored(doc) {
  assert.deepEqual(Object.keys(doc), KEY_ORDER);
  assert.equal(doc.version, 1);
  assert.deepEqual(doc.dns_servers, defaults.dns_servers);
  assert.deepEqual(doc.dns_test_domains, defaults.dns_test_domains);
  for (const [key, value] of Object.entries(DEFAULTED_KEYS)) assert.equal(doc[key], value, key);
}

const udpNames = () => defaults.dns_servers.filter((s) => s.protocols.includes('UDP')).map((s) => s.name);

// A small catalogue for the stored-document cases.
function catalogue(servers, extra = {}) {
  return {
    version: 1,
    dns_protocol: 'UDP',
    dns_concurrency: 4,
    dns_timeout: 2500,
    dns_active_group: 'All',
    dns_test_domains: ['a.example', 'b.example', 'c.example'],
    dns_servers: servers,
    ...extra,
  };
}
const record = (name, extra = {}) => ({ name, group: 'Custom', ips: ['192.0.2.1'], protocols: ['UDP', 'TCP'], ...extra });

describe('settings at start-up', () => {
  test('first start with empty storage: 18 UDP cards, the defaults stored, the choice lists filled', async () => {
    await withPage({}, async (handle) => {
      const { page, blockedRequests } = handle;
      await openReady(handle);
      assert.deepEqual(await cardNames(page), udpNames());
      assert.equal(udpNames().length, 18);
      assert.ok(!(await cardNames(page)).includes('Comcast Xfinity'));
      expectDefaultsStored(await storedDocument(page));

      const lists = await page.evaluate(() => ({
        protocols: [...document.querySelectorAll('#protocol-setting option')].map((o) => [o.value, o.textContent, o.disabled]),
        protocol: document.getElementById('protocol-setting').value,
        groups: [...document.querySelectorAll('#dns-group-setting option')].map((o) => [o.value, o.textContent]),
        group: document.getElementById('dns-group-setting').value,
        concurrency: document.getElementById('concurrency-setting').value,
        timeout: document.getElementById('timeout-setting').value,
        systemRow: getComputedStyle(document.getElementById('system-dns-setting-item')).display,
        redirectRow: getComputedStyle(document.getElementById('auto-redirect-setting-item')).display,
      }));
      assert.deepEqual(lists.protocols, [
        ['UDP', 'UDP (Native)', false],
        ['TCP', 'TCP (DNS-over-TCP)', false],
        ['DoH', 'DoH (DNS-over-HTTPS)', false],
        ['DoT', 'DoT (DNS-over-TLS)', false],
        ['Ping', 'Ping (Latency Only)', false],
      ]);
      assert.equal(lists.protocol, 'UDP');
      assert.deepEqual(lists.groups, [
        ['All', 'All Servers'],
        ['Default', 'Default & Popular'],
        ['Privacy First', 'Privacy First'],
        ['Security First', 'Security First'],
        ['Family & Ad-block', 'Family & Ad-block'],
        ['Regional', 'Regional'],
      ]);
      assert.equal(lists.group, 'All');
      assert.equal(lists.concurrency, '4');
      assert.equal(lists.timeout, '2500');
      assert.notEqual(lists.systemRow, 'none');
      assert.equal(lists.redirectRow, 'none');

      // Icons: the favicon service for web domains (refused here, so the letter icon took its
      // place), the letter icon at once for a record whose customIcon says "fallback".
      await page.waitForFunction(() =>
        [...document.querySelectorAll('#dns-grid .chart-icon')].every((img) => img.src.startsWith('data:image/svg+xml;base64,')),
      );
      const favicons = blockedRequests.filter((u) => u.includes('/faviconV2'));
      assert.ok(
        favicons.includes(
          'https://t1.gstatic.com/faviconV2?client=SOCIAL&type=FAVICON&fallback_opts=TYPE,SIZE,URL&url=http://cloudflare.com&size=64',
        ),
      );
      assert.ok(!favicons.some((u) => u.includes('joindns4.eu')), 'DNS4EU is never asked for');
      const cloudflare = await page.evaluate(() => {
        const img = document.querySelector('#dns-card-5 .chart-icon');
        return { src: img.src, alt: img.alt, fallbackLeft: 'fallback' in img.dataset };
      });
      assert.equal(cloudflare.src, await page.evaluate(() => window.generateLetterIcon('Cloudflare')));
      assert.equal(cloudflare.alt, 'Cloudflare logo');
      assert.equal(cloudflare.fallbackLeft, false, 'the fall-back is used once');
    });
  });

  // Stored document -> used or replaced by the defaults
  const versionCases = [
    ['version 2', { ...catalogue([record('Mine')]), version: 2 }, false],
    ['version "1" as text', { ...catalogue([record('Mine')]), version: '1' }, false],
    ['no version', (() => { const d = catalogue([record('Mine')]); delete d.version; return d; })(), false],
    ['version 1', catalogue([record('Mine')]), true],
  ];
  for (const [label, doc, used] of versionCases) {
    test(`a stored document with ${label} is ${used ? 'used' : 'replaced by the defaults'}`, async () => {
      await withPage({}, async (handle) => {
        await openReady(handle, { dns_settings: JSON.stringify(doc) });
        const { page } = handle;
        if (used) {
          assert.deepEqual(await cardNames(page), ['Mine']);
          assert.deepEqual((await storedDocument(page)).dns_servers, doc.dns_servers);
        } else {
          assert.deepEqual(await cardNames(page), udpNames());
          expectDefaultsStored(await storedDocument(page));
        }
        assert.deepEqual(await page.evaluate(() => window.__warnings), []);
      });
    });
  }

  test('unreadable stored JSON: a warning, and the defaults stored over it', async () => {
    await withPage({}, async (handle) => {
      await openReady(handle, { dns_settings: '{"version": 1,' });
      assert.deepEqual(await handle.page.evaluate(() => window.__warnings), ['Error parsing dns_settings']);
      expectDefaultsStored(await storedDocument(handle.page));
    });
  });

  const legacy = {
    dns_settings_version: '1',
    dns_protocol: 'TCP',
    dns_concurrency: '6',
    dns_timeout: '3000ms',
    dns_active_group: 'Custom',
    dns_test_domains: JSON.stringify(['old.example']),
    dns_servers: JSON.stringify([record('Old one'), record('UDP only', { protocols: ['UDP'] }), record('Old two')]),
    dns_enable_system_dns: 'false',
    dns_latency_metric: 'p95',
    dns_enable_cache_busting: 'true',
    dns_auto_redirect_results: 'yes',
    dns_stop_button_mode: 'always',
  };

  test('the older per-key layout is migrated, stored whole and its keys removed', async () => {
    await withPage({}, async (handle) => {
      await openReady(handle, legacy);
      const { page } = handle;
      // The group "Custom" is offered by the filter (records of that group exist), so it stays.
      assert.deepEqual(await cardNames(page), ['Old one', 'Old two']);
      const doc = await storedDocument(page);
      assert.deepEqual(doc, {
        version: 1,
        dns_protocol: 'TCP',
        dns_concurrency: 6,
        dns_timeout: 3000,
        dns_active_group: 'Custom',
        dns_test_domains: ['old.example'],
        dns_servers: JSON.parse(legacy.dns_servers),
        dns_enable_system_dns: false,
        dns_latency_metric: 'p95',
        dns_enable_cache_busting: true,
        dns_auto_redirect_results: false,
        dns_stop_button_mode: 'always',
      });
      const left = await page.evaluate(() => Object.keys(localStorage).sort());
      assert.deepEqual(left, ['dns_settings']);
    });
  });

  // Older layouts that are not migrated: the old keys stay, the defaults are applied.
  const unmigrated = [
    ['without dns_protocol', (() => { const l = { ...legacy }; delete l.dns_protocol; return l; })(), []],
    ['with malformed JSON in a key', { ...legacy, dns_servers: '[{' }, ['Error during settings migration']],
  ];
  for (const [label, items, warnings] of unmigrated) {
    test(`an older layout ${label} is left alone and the defaults apply`, async () => {
      await withPage({}, async (handle) => {
        await openReady(handle, items);
        const { page } = handle;
        assert.deepEqual(await page.evaluate(() => window.__warnings), warnings);
        expectDefaultsStored(await storedDocument(page));
        const left = await page.evaluate(() => Object.keys(localStorage).sort());
        assert.deepEqual(left, [...Object.keys(items), 'dns_settings'].sort());
      });
    });
  }

  test('an active group that no record uses shows as "All" while the document keeps it', async () => {
    const doc = catalogue([record('One', { group: 'Regional' }), record('Two')], { dns_active_group: 'Gone' });
    await withPage({}, async (handle) => {
      await openReady(handle, { dns_settings: JSON.stringify(doc) });
      const { page } = handle;
      assert.equal(await page.evaluate(() => document.getElementById('dns-group-setting').value), 'All');
      assert.deepEqual(await cardNames(page), ['One', 'Two']);
      assert.equal((await storedDocument(page)).dns_active_group, 'Gone');
      const groups = await page.$$eval('#dns-group-setting option', (els) => els.map((o) => o.value));
      assert.deepEqual(groups.slice(6), ['Custom']);
    });
  });
});
