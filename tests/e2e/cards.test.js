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

describe('result cards', () => {
  const measured = record('Measured', {
    url: 'https://doh.example/dns-query',
    ips: ['192.0.2.10', '192.0.2.11'],
    ipv6: ['2001:db8::10'],
    samples: [120, null, 90],
    queryDomains: ['cb-k3j9x0aa.a.example', 'b.example', 'c.example'],
  });

  test('expanding a card shows its stored samples; the list and panel follow', async () => {
    const doc = catalogue([record('First'), measured, record('Third')]);
    await withPage({ colorScheme: 'dark' }, async (handle) => {
      await openReady(handle, { dns_settings: JSON.stringify(doc) });
      const { page } = handle;
      assert.equal(await page.textContent('#dns-speed-1'), '-- ms', 'no figure after a restart');
      await page.click('#dns-card-1 .chart-name');
      await page.waitForSelector('#graph-wrapper-1 svg.latency-graph');
      const graph = await page.evaluate(() => {
        const w = document.getElementById('graph-wrapper-1');
        return {
          expanded: document.getElementById('dns-card-1').classList.contains('expanded'),
          atBottom: document.querySelector('.control-panel').classList.contains('at-bottom'),
          heading: document.querySelector('#dns-card-1 .graph-title').textContent,
          grid: [...w.querySelectorAll('.graph-grid-label')].map((t) => t.textContent),
          values: [...w.querySelectorAll('.graph-point')].map((g) => g.querySelector('.graph-value').textContent),
          classes: [...w.querySelectorAll('.graph-point')].map((g) => [...g.classList].filter((c) => c !== 'graph-point').sort().join(' ')),
          titles: [...w.querySelectorAll('.graph-point title')].map((t) => t.textContent),
          link: w.querySelector('a.graph-watermark-link').href,
          activeEndpoint: [...document.querySelectorAll('#details-1 .active-endpoint')].map((e) => [e.textContent, e.title]),
          copyTitles: [...document.querySelectorAll('#details-1 .copy-btn')].map((b) => b.title),
        };
      });
      assert.equal(graph.expanded, true);
      assert.equal(graph.atBottom, true);
      assert.equal(graph.heading, 'Query Latency Samples (3 Queries)');
      assert.deepEqual(graph.grid, ['0ms', '50ms', '100ms', '150ms']);
      assert.deepEqual(graph.values, ['120ms', 'FAIL', '90ms']);
      assert.equal(graph.classes[1].split(' ').includes('failed'), true);
      assert.equal(graph.classes[2].split(' ').includes('latest'), true);
      assert.deepEqual(graph.titles, ['cb-k3j9x0aa.a.example (120ms)', 'b.example (FAIL)', 'c.example (90ms)']);
      assert.equal(
        graph.link,
        'https://nimbrel.app/results/?name=Measured&method=UDP&ips=192.0.2.10&pings=cb-k3j9x0aa.a.example%3A120%2Cc.example%3A90&avg=Offline',
      );
      assert.deepEqual(graph.activeEndpoint, [['192.0.2.10', 'Active testing endpoint']]);
      assert.deepEqual(graph.copyTitles, ['Copy URL', 'Copy IP 1', 'Copy IP 2', 'Copy IPv6 1']);
      await page.waitForTimeout(1400); // the rebuild's animations are over
      await screenshot(page, 'card-expanded-dark.png');

      // Tooltip on the failed point.
      await page.hover('#graph-wrapper-1 .graph-point[data-k="1"] .graph-dot');
      const tip = await page.evaluate(() => {
        const t = document.querySelector('.graph-tooltip');
        return { html: t.innerHTML, visible: t.classList.contains('visible'), parent: t.parentElement.id };
      });
      assert.deepEqual(tip, { html: '<strong>b.example</strong><br>FAIL', visible: true, parent: 'nimbrel-root' });

      // A click inside the details does not collapse; another card's click moves the expansion.
      await page.click('#details-1 .detail-label');
      assert.equal(await page.evaluate(() => document.getElementById('dns-card-1').classList.contains('expanded')), true);
      await page.click('#dns-card-0 .chart-name');
      const after = await page.evaluate(() => [...document.querySelectorAll('.chart-row.expanded')].map((c) => c.id));
      assert.deepEqual(after, ['dns-card-0']);
      assert.equal(await page.textContent('#graph-wrapper-0'), 'No test samples yet. Run a test to visualize query latency.');
      await page.click('#dns-card-0 .chart-name');
      assert.equal(await page.evaluate(() => document.querySelector('.control-panel').classList.contains('at-bottom')), false);
    });
  });

  test('names, addresses, URLs and domains from settings show as text', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">Evil & "Co" \'s';
    const doc = catalogue([
      record(evil, {
        fullName: '<b>full</b>',
        url: 'https://x.example/"><script>window.__pwned=2</script>',
        ips: ['<i>1.2.3.4</i>'],
        domain: 'evil.example"><svg onload="window.__pwned=3">',
        samples: [10],
        queryDomains: ['<img src=y onerror="window.__pwned=4">'],
        isSystemDns: false,
      }),
      record('<u>sys</u>', { isSystemDns: true, fullName: '<script>window.__pwned=5</script>System' }),
    ], { dns_test_domains: ['<b>d</b>'] });
    await withPage({}, async (handle) => {
      await openReady(handle, { dns_settings: JSON.stringify(doc) });
      const { page } = handle;
      await page.click('#dns-card-0 .chart-name');
      await page.click('#dns-card-1 .chart-name');
      await page.click('#dns-card-0 .chart-name');
      await page.waitForSelector('#graph-wrapper-0 svg.latency-graph');
      await page.hover('#graph-wrapper-0 .graph-dot');
      const seen = await page.evaluate(() => ({
        pwned: window.__pwned,
        name: document.querySelector('#dns-card-0 .chart-name').textContent,
        nameTitle: document.querySelector('#dns-card-0 .chart-name').title,
        alt: document.querySelector('#dns-card-0 .chart-icon').alt,
        ips: document.querySelector('#dns-card-0 .chart-ips').textContent,
        url: document.querySelector('#details-0 .detail-value').textContent,
        copy: document.querySelector('#details-0 .copy-btn').dataset.copy,
        pointTitle: document.querySelector('#graph-wrapper-0 .graph-point title').textContent,
        tooltip: document.querySelector('.graph-tooltip strong').textContent,
        system: document.querySelector('#details-1 .detail-text').textContent,
        elements: document.querySelectorAll('#dns-grid script, #dns-grid b, #dns-grid i, #dns-grid u, #dns-grid img:not(.chart-icon), #dns-grid svg [onload]').length,
      }));
      assert.deepEqual(seen, {
        pwned: undefined,
        name: evil,
        nameTitle: '<b>full</b>',
        alt: `${evil} logo`,
        ips: '<i>1.2.3.4</i>',
        url: 'https://x.example/"><script>window.__pwned=2</script>',
        copy: 'https://x.example/"><script>window.__pwned=2</script>',
        pointTitle: '<img src=y onerror="window.__pwned=4"> (10ms)',
        tooltip: '<img src=y onerror="window.__pwned=4">',
        system: '<script>window.__pwned=5</script>System',
        elements: 0,
      });
    });
  });

  test('figures rank the cards: fastest mark, bars, labels, order; an open card holds the order', async () => {
    const doc = catalogue(['A', 'B', 'C', 'D', 'E'].map((n) => record(n)));
    await withPage({}, async (handle) => {
      await openReady(handle, { dns_settings: JSON.stringify(doc) });
      const { page } = handle;
      const view = () =>
        page.evaluate(() => ({
          order: [...document.querySelectorAll('#dns-grid .chart-row')].map((c) => c.querySelector('.chart-name').textContent),
          fastest: [...document.querySelectorAll('#dns-grid .chart-row.fastest')].map((c) => c.id),
          bars: [0, 1, 2, 3, 4].map((i) => document.getElementById(`bar-${i}`).style.width),
          status: [0, 1, 2, 3, 4].map((i) => document.getElementById(`saving-${i}`).textContent),
        }));
      // Figures 30, null (failed), 30, 12 and null (untested).
      const result = await page.evaluate(() => {
        window.__nimbrelState.currentLatencies = [30, null, 30, 12, null];
        document.getElementById('dns-card-1').classList.add('failed');
        return window.sortCards(false);
      });
      assert.deepEqual(result, { fastestIndex: 3, minLatency: 12 });
      const ranked = await view();
      assert.deepEqual(ranked.order, ['D', 'A', 'C', 'B', 'E']);
      assert.deepEqual(ranked.fastest, ['dns-card-3']);
      assert.deepEqual(ranked.bars, ['0%', '0%', '0%', '60%', '0%']);
      assert.deepEqual(ranked.status, ['Baseline', 'Offline', 'Baseline', '2.5x faster', 'Ready']);
      await page.waitForFunction(() => document.getElementById('dns-speed-3').textContent === '12 ms');
      assert.equal(await page.textContent('#dns-speed-1'), 'FAIL');

      // While a card is open nothing moves; the skipped sort runs 320 ms after it closes.
      await page.click('#dns-card-4 .chart-name');
      await page.evaluate(() => {
        window.__nimbrelState.currentLatencies = [30, null, 30, 12, 5];
        return window.requestSortCards(true, false);
      });
      assert.deepEqual((await view()).order, ['D', 'A', 'C', 'B', 'E']);
      assert.deepEqual((await view()).fastest, ['dns-card-4'], 'the labels are refreshed in place');
      // Closed and read in one task, so that the delayed sort cannot have run yet.
      const atClose = await page.evaluate(() => {
        document.querySelector('#dns-card-4 .chart-name').click();
        return [...document.querySelectorAll('#dns-grid .chart-row')].map((c) => c.querySelector('.chart-name').textContent);
      });
      assert.deepEqual(atClose, ['D', 'A', 'C', 'B', 'E'], 'not at once');
      await page.waitForFunction(() => document.querySelector('#dns-grid .chart-row').id === 'dns-card-4', null, { timeout: 10000 });
      assert.deepEqual((await view()).order, ['E', 'D', 'A', 'C', 'B']);
    });
  });

  test('a second build started while the first is inserting leaves one set of cards', async () => {
    const doc = catalogue(Array.from({ length: 60 }, (_, i) => record(`S${i}`)));
    await withPage({}, async (handle) => {
      await openReady(handle, { dns_settings: JSON.stringify(doc) });
      const ids = await handle.page.evaluate(async () => {
        const first = window.renderCards();
        await new Promise((resolve) => setTimeout(resolve, 0));
        const partial = document.querySelectorAll('#dns-grid .chart-row').length;
        await Promise.all([first, window.renderCards()]);
        return { partial, ids: [...document.querySelectorAll('#dns-grid .chart-row')].map((c) => c.id) };
      });
      assert.ok(ids.partial > 0 && ids.partial < 60, `the first build was under way (${ids.partial} cards)`);
      assert.deepEqual(ids.ids, Array.from({ length: 60 }, (_, i) => `dns-card-${i}`));
    });
  });

  test('live readout: batching, the waiting text, and a single point at the right end', async () => {
    await withPage({}, async (handle) => {
      await openReady(handle);
      const { page } = handle;
      const live = await page.evaluate(async () => {
        const s = window.__nimbrelState;
        window.resetHeaderDashboard();
        window.drawLiveGraph();
        const waiting = document.getElementById('live-graph-wrapper').textContent;
        document.getElementById('app-header').classList.add('active');
        // The readout's clock, held still: drawing may take longer than a batch on a busy machine.
        const clock = { t: 5000 };
        performance.now = () => clock.t;
        window.updateLiveLatency(25);
        clock.t += 100;
        window.updateLiveLatency(30);
        window.updateLiveLatency(null);
        window.updateLiveLatency('40');
        delete performance.now;
        const afterOne = { points: [...s.liveLatencySamples], batch: [...s.liveUpdateBuffer] };
        const badge = document.querySelector('#live-graph-wrapper .live-badge');
        const text = document.querySelector('#live-graph-wrapper .live-badge-text').textContent;
        const svg = document.querySelector('#live-graph-wrapper svg');
        const width = Number(svg.getAttribute('viewBox').split(' ')[2]);
        window.flushLiveLatency();
        return { waiting, afterOne, points: [...s.liveLatencySamples], badgeX: Number(badge.getAttribute('x')), width, text };
      });
      assert.equal(live.waiting, 'Waiting for latency measurements...');
      assert.deepEqual(live.afterOne, { points: [25], batch: [30] });
      assert.deepEqual(live.points, [25, 30]);
      assert.equal(live.text, '25ms');
      assert.equal(live.badgeX, live.width - 20 - 48, 'the badge moved to the left of the point at the right end');
    });
  });
});

describe('card details in use', () => {
  const copyable = record('Copyable', {
    url: 'https://doh.example/q?a="1"&b=2',
    samples: [20, 30],
    queryDomains: ['a.example', 'b.example'],
  });

  test('copy, the watermark link to the opener, and a redraw at the new width after a resize', async () => {
    await withPage({ colorScheme: 'dark' }, async (handle) => {
      await openReady(handle, { dns_settings: JSON.stringify(catalogue([copyable], { dns_test_domains: ['a.example', 'b.example'] })) });
      const { page, context, shellCalls, waitForShellCalls } = handle;
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(page.url()).origin });
      await page.click('#dns-card-0 .chart-name');
      await page.waitForSelector('#graph-wrapper-0 svg.latency-graph');

      await page.click('#details-0 .copy-btn[title="Copy URL"]');
      await page.waitForFunction(() => document.querySelector('#details-0 .copy-btn').classList.contains('copied'));
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://doh.example/q?a="1"&b=2');
      assert.equal(await page.evaluate(() => document.getElementById('dns-card-0').classList.contains('expanded')), true);
      await page.waitForFunction(() => !document.querySelector('#details-0 .copy-btn').classList.contains('copied'), null, { timeout: 10000 });
      assert.equal(await page.evaluate(() => document.querySelector('#details-0 .copy-btn svg rect') !== null), true, 'the copy icon is back');

      await page.click('#graph-wrapper-0 .graph-watermark .wm-text');
      await waitForShellCalls((calls) => calls.some((c) => c.operation === 'opener.open_url'));
      assert.deepEqual(
        shellCalls.filter((c) => c.operation === 'opener.open_url').map((c) => c.args.url),
        ['https://nimbrel.app/results/?name=Copyable&method=UDP&ips=192.0.2.1&pings=a.example%3A20%2Cb.example%3A30&avg=Offline'],
      );

      const widthBefore = await page.evaluate(() => document.querySelector('#graph-wrapper-0 svg').getAttribute('width'));
      await page.setViewportSize({ width: 900, height: 750 });
      await page.waitForFunction(
        (w) => document.querySelector('#graph-wrapper-0 svg').getAttribute('width') !== w,
        widthBefore,
        { timeout: 10000 },
      );
      const after = await page.evaluate(() => ({
        svg: Number(document.querySelector('#graph-wrapper-0 svg').getAttribute('width')),
        wrapper: document.getElementById('graph-wrapper-0').clientWidth,
      }));
      assert.equal(after.svg, after.wrapper);
    });
  });
});

describe('a card measured while it is open', () => {
  test('its graph follows the samples in place, and the card ends completed with its figure', async () => {
    const doc = catalogue([record('Live')], { dns_test_domains: ['a.example', 'b.example', 'c.example'] });
    await withPage({}, async (handle) => {
      await openReady(handle, { dns_settings: JSON.stringify(doc) });
      const { page } = handle;
      await page.click('#dns-card-0 .chart-name');
      const steps = await page.evaluate(async () => {
        const s = window.__nimbrelState;
        const server = s.dnsServers[0];
        const seen = [];
        const look = () => {
          const svg = document.querySelector('#graph-wrapper-0 svg');
          return {
            svg,
            values: svg ? [...svg.querySelectorAll('.graph-point')].map((g) => (g.classList.contains('pending') ? '-' : g.querySelector('.graph-value').textContent)) : null,
            bar: document.getElementById('bar-0').style.width,
            testing: document.getElementById('bar-0').classList.contains('testing'),
          };
        };
        window.beginCardMeasurement(0);
        server.samples = [];
        server.queryDomains = [];
        let first = null;
        for (const [k, value] of [[1, 40], [2, null], [3, 25]]) {
          server.samples.push(value);
          server.queryDomains.push(['a.example', 'b.example', 'c.example'][k - 1]);
          window.recordCardSample(0, k, 3);
          const now = look();
          if (!first) first = now.svg;
          seen.push({ values: now.values, bar: now.bar, testing: now.testing, same: now.svg === first });
        }
        s.currentLatencies[0] = 33;
        window.finishCardMeasurement(0, 33);
        const card = document.getElementById('dns-card-0');
        // The label counts to the figure on animation frames; wait for its end.
        while (document.getElementById('dns-speed-0').textContent !== '33 ms') await new Promise((resolve) => setTimeout(resolve, 50));
        return {
          seen,
          classes: [...card.classList].sort().join(' '),
          status: document.getElementById('saving-0').textContent,
          speed: document.getElementById('dns-speed-0').textContent,
          share: document.getElementById('share-btn-0').style.display,
          inPlaceAtEnd: look().svg === first,
          testing: document.getElementById('bar-0').classList.contains('testing'),
        };
      });
      assert.deepEqual(steps.seen, [
        { values: ['40ms', '-', '-'], bar: '33%', testing: true, same: true },
        { values: ['40ms', 'FAIL', '-'], bar: '67%', testing: true, same: true },
        { values: ['40ms', 'FAIL', '25ms'], bar: '100%', testing: true, same: true },
      ]);
      assert.deepEqual(
        { classes: steps.classes, status: steps.status, speed: steps.speed, share: steps.share, inPlace: steps.inPlaceAtEnd, testing: steps.testing },
        { classes: 'chart-row completed expanded', status: 'Completed', speed: '33 ms', share: 'flex', inPlace: true, testing: false },
      );
    });
  });
});

describe('performance figures (printed, not asserted)', () => {
  const many = (n) =>
    Array.from({ length: n }, (_, i) =>
      record(`Resolver ${i}`, { domain: `r${i}.example`, url: `https://r${i}.example/dns-query`, ips: [`10.0.${i >> 8}.${i & 255}`] }),
    );
  const load = () => readFile('/proc/loadavg', 'utf8').then((t) => t.split(' ')[0], () => '?');

  test('renderCards with 1,000 servers: longest main-thread task and total time', async () => {
    await withPage({}, async (handle) => {
      await openReady(handle, { dns_settings: JSON.stringify(catalogue([record('One')])) });
      const { page } = handle;
      const figures = await page.evaluate(async (servers) => {
        window.__nimbrelState.dnsServers = servers;
        const tasks = [];
        const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries()));
        observer.observe({ entryTypes: ['longtask'] });
        const t0 = performance.now();
        await window.renderCards();
        const total = performance.now() - t0;
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 100)));
        observer.disconnect();
        const during = tasks.filter((t) => t.startTime >= t0 - 1);
        // The same number of bare yields, for scale: most of the total is waiting between batches.
        const y0 = performance.now();
        for (let i = 0; i < servers.length / 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
        return {
          total,
          yields: performance.now() - y0,
          cards: document.querySelectorAll('#dns-grid .chart-row').length,
          longTasks: during.length,
          longest: during.reduce((m, t) => Math.max(m, t.duration), 0),
        };
      }, many(1000));
      assert.equal(figures.cards, 1000);
      console.log(
        `# renderCards, 1,000 servers: total ${Math.round(figures.total)} ms (200 bare yields alone: ${Math.round(figures.yields)} ms); ` +
          `long tasks (> 50 ms): ${figures.longTasks}, longest ${Math.round(figures.longest)} ms; load average ${await load()}`,
      );
    });
  });

  test('animated re-sort of 200 cards: frames per second', async () => {
    await withPage({}, async (handle) => {
      await openReady(handle, { dns_settings: JSON.stringify(catalogue([record('One')])) });
      const { page } = handle;
      await page.bringToFront();
      const figures = await page.evaluate(async (servers) => {
        const s = window.__nimbrelState;
        s.dnsServers = servers;
        await window.renderCards();
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50)));
        // Reverse the order: every card moves. The labels count to their figures first, so
        // that only the reordering is measured (as at the end of a run).
        s.currentLatencies = s.dnsServers.map((_, i) => 1000 - i);
        window.updateCardVisuals();
        await new Promise((resolve) => setTimeout(resolve, 800));
        const rate = async (ms) => {
          let n = 0;
          let on = true;
          const tick = () => {
            if (!on) return;
            n++;
            requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
          await new Promise((resolve) => setTimeout(resolve, ms));
          on = false;
          return (n * 1000) / ms;
        };
        const idle = await rate(1000);
        let frames = 0;
        let counting = true;
        const count = () => {
          if (!counting) return;
          frames++;
          requestAnimationFrame(count);
        };
        const animated = window.shouldAnimateUi();
        const t0 = performance.now();
        requestAnimationFrame(count);
        window.sortCards(true);
        while (s.isCardSortAnimating) await new Promise((resolve) => setTimeout(resolve, 20));
        counting = false;
        const seconds = (performance.now() - t0) / 1000;
        const first = document.querySelector('#dns-grid .chart-row').id;
        return { animated, frames, seconds, first, idle };
      }, many(200));
      assert.equal(figures.first, 'dns-card-199');
      assert.equal(figures.animated, true, 'the page counts as visible and focused');
      console.log(
        `# animated re-sort, 200 cards: ${(figures.frames / figures.seconds).toFixed(1)} frames/s ` +
          `(${figures.frames} frames in ${figures.seconds.toFixed(2)} s; the same page at rest: ${figures.idle.toFixed(1)} frames/s); ` +
          `load average ${await load()}`,
      );
    });
  });
});

describe('looks', () => {
  // A run in progress on the default catalogue: figures, one failure, one card being measured
  // and opened, the live graph in the header.
  const RUN_STATE = () => {
    const s = window.__nimbrelState;
    const byName = (name) => s.dnsServers.findIndex((x) => x.name === name);
    const figures = { Cloudflare: 12, Google: 18, Quad9: 21, OpenDNS: 24, NextDNS: 29, AdGuard: 35, ControlD: 40, Mullvad: 55 };
    const domains = s.activeDomains;
    for (const [name, figure] of Object.entries(figures)) {
      const i = byName(name);
      s.dnsServers[i].samples = domains.map((_, k) => figure + ((k * 7) % 11) - 4);
      s.dnsServers[i].queryDomains = [...domains];
      s.currentLatencies[i] = figure;
      window.finishCardMeasurement(i, figure);
    }
    const failed = byName('360');
    s.dnsServers[failed].samples = [null];
    s.dnsServers[failed].queryDomains = [domains[0]];
    window.finishCardMeasurement(failed, null);
    window.updateCardVisuals();
    window.sortCards(false);

    const busy = byName('DNSPod');
    window.beginCardMeasurement(busy);
    s.dnsServers[busy].samples = [48, 61, null];
    s.dnsServers[busy].queryDomains = domains.slice(0, 3);
    window.setCardStatus(busy, 'Query 3/10');
    window.recordCardSample(busy, 3, domains.length);

    document.getElementById('app-header').classList.add('active');
    document.getElementById('header-progress-fill').style.width = '64%';
    s.liveLatencySamples = [31, 24, 40, 28, 19, 35, 22, 27, 45, 30, 18, 26, 33, 21, 29];
    window.drawLiveGraph();
    return busy;
  };

  for (const theme of ['dark', 'light']) {
    test(`a run in progress, ${theme}`, async () => {
      await withPage({ colorScheme: theme }, async (handle) => {
        await openReady(handle);
        const { page } = handle;
        const busy = await page.evaluate(RUN_STATE);
        await page.evaluate(() => document.querySelector('.control-panel').classList.add('hidden'));
        await page.waitForTimeout(1500);
        await screenshot(page, `cards-run-${theme}.png`);
        await page.click(`#dns-card-${busy} .chart-name`);
        await page.waitForTimeout(1500);
        await page.evaluate((i) => document.getElementById(`dns-card-${i}`).scrollIntoView({ block: 'center' }), busy);
        await page.waitForTimeout(300);
        await screenshot(page, `cards-expanded-${theme}.png`);
        const points = await page.$$eval(`#graph-wrapper-${busy} .graph-point`, (gs) =>
          gs.map((g) => (g.classList.contains('pending') ? '-' : g.querySelector('.graph-value').textContent)),
        );
        assert.deepEqual(points, ['48ms', '61ms', 'FAIL', '-', '-', '-', '-', '-', '-', '-']);
      });
    });
  }

  test('narrow window, dark', async () => {
    await withPage({ colorScheme: 'dark', viewport: { width: 420, height: 760 } }, async (handle) => {
      await openReady(handle);
      const { page } = handle;
      await page.evaluate(RUN_STATE);
      await page.evaluate(() => document.querySelector('.control-panel').classList.add('hidden'));
      await page.click('#dns-grid .chart-row .chart-name');
      await page.waitForTimeout(1500);
      await screenshot(page, 'cards-narrow-dark.png');
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.chart-ips')).display), 'none');
    });
  });
});
