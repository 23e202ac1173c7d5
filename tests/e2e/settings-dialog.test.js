// The settings dialog in Chromium against the real `nimbrel --stdio`: every general setting
// saved and applied again after a reload, the test-domain list, reset, the server editor with
// its connection test against lab servers on loopback, the edit index across deletions, and
// the machine's resolvers from a stubbed source at the head of the catalogue, never stored.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPage, startNative, startWebServer, waitForReady } from './harness.js';

const topDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const labScript = path.join(topDir, 'tests', 'lab', 'lab.sh');

let browser;
let server;
let tmpDir;

before(async () => {
  tmpDir = mkdtempSync(path.join(os.tmpdir(), 'nimbrel-dialog-e2e-'));
  server = await startWebServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (tmpDir) rmSync(tmpDir, { recursive: true, force: true });
});

// In the page: every native call and every answer, in the order the page saw them.
const RECORD_INVOKES = `(() => {
  const events = (window.__invokeEvents = []);
  const wrap = (inner) => (cmd, args) => {
    events.push('send ' + cmd);
    return Promise.resolve(inner(cmd, args)).then((answer) => {
      events.push('answer ' + cmd);
      return answer;
    });
  };
  if (typeof window.__nimbrelInvoke === 'function') {
    window.__nimbrelInvoke = wrap(window.__nimbrelInvoke);
    return;
  }
  let inner;
  Object.defineProperty(window, '__nimbrelInvoke', {
    configurable: true,
    get: () => inner && wrap(inner),
    set: (value) => { inner = value; },
  });
})();`;

// A page on a fresh context with its own native host; storage survives reloads of that page.
// `calls` records every native command the page sends, as the host receives it.
async function withApp({ env } = {}, fn) {
  const native = startNative(undefined, { env });
  const calls = [];
  const recording = {
    call(cmd, args) {
      calls.push({ cmd, args });
      return native.call(cmd, args);
    },
  };
  const handle = await openPage(browser, recording, { initScripts: [RECORD_INVOKES] });
  try {
    await handle.page.goto(`${server.origin}/index.html`);
    await waitForReady(handle.page);
    await fn({ ...handle, calls });
    assert.deepEqual(handle.consoleErrors, [], 'no script errors');
  } finally {
    await handle.context.close();
    await native.stop();
  }
}

async function openDialog(page) {
  await page.click('#settings-toggle');
  await page.waitForSelector('#settings-overlay:not(.hidden)');
}

// The message dialog's title and message once it is shown.
async function dialogShown(page) {
  await page.waitForSelector('#custom-dialog-overlay.active');
  return page.evaluate(() => ({
    title: document.getElementById('custom-dialog-title').textContent,
    message: document.getElementById('custom-dialog-message').textContent,
    confirm: document.getElementById('custom-dialog-confirm').textContent,
    cancelShown: getComputedStyle(document.getElementById('custom-dialog-cancel')).display !== 'none',
  }));
}

async function answerDialog(page, button) {
  await page.click(`#custom-dialog-${button}`);
  await page.waitForSelector('#custom-dialog-overlay:not(.active)', { state: 'attached' });
}

// The check boxes are drawn as switches; the user clicks the switch, not the hidden box.
async function setSwitch(page, id, on) {
  if ((await page.isChecked(`#${id}`)) !== on) await page.click(`label.switch:has(#${id})`);
  assert.equal(await page.isChecked(`#${id}`), on);
}

const storedDocument = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('dns_settings')));
const domainRows = (page) =>
  page.$$eval('#settings-domains-list .domain-text', (rows) => rows.map((r) => r.textContent));
const serverRowNames = (page) =>
  page.$$eval('#settings-dns-list .dns-row-name', (rows) => rows.map((r) => r.textContent));

describe('general settings', () => {
  test('every general setting is saved, stored and shown again after a reload', async () => {
    await withApp({}, async ({ page }) => {
      await openDialog(page);
      const before = await storedDocument(page);
      assert.equal(before.dns_protocol, 'UDP');

      await page.selectOption('#protocol-setting', 'TCP');
      await page.selectOption('#dns-group-setting', 'Privacy First');
      await page.selectOption('#concurrency-setting', '6');
      await page.fill('#timeout-setting', '3000');
      await page.selectOption('#metric-setting', 'p95');
      await setSwitch(page, 'cache-busting-setting', true);
      await page.selectOption('#stop-button-setting', 'always');
      await setSwitch(page, 'system-dns-setting', false);

      // A URL in the domain field is normalised; Enter adds it.
      await page.fill('#domain-add-input', 'HTTPS://WWW.Example.ORG:8443/x?y#z');
      await page.press('#domain-add-input', 'Enter');
      assert.equal(await page.inputValue('#domain-add-input'), '');
      // Remove the first default domain through its row button and the confirmation.
      const firstDomain = (await domainRows(page))[0];
      await page.click('#settings-domains-list li:first-child button');
      const question = await dialogShown(page);
      assert.deepEqual(question, {
        title: 'Delete Test Domain',
        message: `Are you sure you want to remove "${firstDomain}" from the test domains?`,
        confirm: 'Delete',
        cancelShown: true,
      });
      await answerDialog(page, 'confirm');
      const domains = await domainRows(page);
      assert.equal(domains.includes(firstDomain), false);
      assert.equal(domains.at(-1), 'Example.ORG');

      await page.click('.settings-footer button:has-text("Save Settings")');
      await page.waitForSelector('#settings-overlay.hidden', { state: 'attached' });
      assert.ok(await page.$eval('.control-panel', (el) => el.classList.contains('faded-bottom')));

      const saved = await storedDocument(page);
      assert.deepEqual(Object.keys(saved), [
        'version', 'dns_protocol', 'dns_concurrency', 'dns_timeout', 'dns_active_group', 'dns_test_domains',
        'dns_servers', 'dns_enable_system_dns', 'dns_latency_metric', 'dns_enable_cache_busting',
        'dns_auto_redirect_results', 'dns_stop_button_mode',
      ]);
      assert.equal(saved.version, 1);
      assert.equal(saved.dns_protocol, 'TCP');
      assert.equal(saved.dns_concurrency, 6);
      assert.equal(saved.dns_timeout, 3000);
      assert.equal(saved.dns_active_group, 'Privacy First');
      assert.deepEqual(saved.dns_test_domains, domains);
      assert.equal(saved.dns_enable_system_dns, false);
      assert.equal(saved.dns_latency_metric, 'p95');
      assert.equal(saved.dns_enable_cache_busting, true);
      assert.equal(saved.dns_stop_button_mode, 'always');
      assert.deepEqual(saved.dns_servers, before.dns_servers);

      await page.reload();
      await waitForReady(page);
      await openDialog(page);
      const shown = await page.evaluate(() => ({
        protocol: document.getElementById('protocol-setting').value,
        group: document.getElementById('dns-group-setting').value,
        concurrency: document.getElementById('concurrency-setting').value,
        timeout: document.getElementById('timeout-setting').value,
        metric: document.getElementById('metric-setting').value,
        cacheBusting: document.getElementById('cache-busting-setting').checked,
        stopButton: document.getElementById('stop-button-setting').value,
        systemDns: document.getElementById('system-dns-setting').checked,
      }));
      assert.deepEqual(shown, {
        protocol: 'TCP',
        group: 'Privacy First',
        concurrency: '6',
        timeout: '3000',
        metric: 'p95',
        cacheBusting: true,
        stopButton: 'always',
        systemDns: false,
      });
      assert.deepEqual(await domainRows(page), domains);
    });
  });

  test('refusals: bad and duplicate domains, a typed timeout out of range; closing discards', async () => {
    await withApp({}, async ({ page }) => {
      await openDialog(page);
      const domainsBefore = await domainRows(page);
      const cases = [
        ['localhost', 'Invalid Domain', '"localhost" does not appear to be a valid domain.'],
        ['<b>x</b>.example', 'Invalid Domain', '"<b>x<" does not appear to be a valid domain.'],
        [domainsBefore[0], 'Duplicate Domain', 'This domain is already in the list.'],
      ];
      for (const [typed, title, message] of cases) {
        await page.fill('#domain-add-input', typed);
        await page.click('.domain-add-row button');
        assert.deepEqual(await dialogShown(page), { title, message, confirm: 'OK', cancelShown: false });
        await answerDialog(page, 'confirm');
      }
      assert.equal(await page.$('#custom-dialog-message b'), null, 'the message is text');
      // Another letter case is another name; leading and trailing dots are stripped.
      await page.fill('#domain-add-input', '.EXAMPLE.org.');
      await page.click('.domain-add-row button');
      await page.fill('#domain-add-input', 'example.org');
      await page.click('.domain-add-row button');
      assert.deepEqual((await domainRows(page)).slice(-2), ['EXAMPLE.org', 'example.org']);

      const stored = await storedDocument(page);
      await page.fill('#timeout-setting', '60000');
      await page.click('.settings-footer button:has-text("Save Settings")');
      assert.deepEqual(await dialogShown(page), {
        title: 'Invalid Timeout',
        message: 'The query timeout must be between 500 and 10000 ms.',
        confirm: 'OK',
        cancelShown: false,
      });
      await answerDialog(page, 'confirm');
      assert.deepEqual(await storedDocument(page), stored, 'nothing saved');
      assert.equal(await page.$eval('#settings-overlay', (el) => el.classList.contains('hidden')), false);

      // Closing drops the edits: the next opening starts from the settings in force.
      await setSwitch(page, 'system-dns-setting', false);
      await page.click('.settings-dialog .dialog-close');
      await openDialog(page);
      assert.equal(await page.isChecked('#system-dns-setting'), true);
      assert.deepEqual(await domainRows(page), domainsBefore);
      assert.equal(await page.inputValue('#timeout-setting'), String(stored.dns_timeout));
    });
  });

  test('reset to defaults restores the defaults and keeps the dialog open', async () => {
    await withApp({}, async ({ page }) => {
      const defaults = await storedDocument(page);
      await openDialog(page);
      await page.selectOption('#metric-setting', 'mean');
      await page.click('#settings-domains-list li:first-child button');
      await dialogShown(page);
      await answerDialog(page, 'confirm');
      await page.click('.settings-footer button:has-text("Save Settings")');
      await page.waitForSelector('#settings-overlay.hidden', { state: 'attached' });
      assert.equal((await storedDocument(page)).dns_latency_metric, 'mean');

      await openDialog(page);
      await page.click('.settings-footer button:has-text("Reset to Defaults")');
      const question = await dialogShown(page);
      assert.equal(question.title, 'Reset to Defaults');
      assert.equal(
        question.message,
        'Are you sure you want to reset all test domains, DNS servers, and configuration parameters to defaults?',
      );
      assert.equal(question.confirm, 'Reset');
      await answerDialog(page, 'confirm');
      await page.waitForFunction(() => JSON.parse(localStorage.getItem('dns_settings')).dns_latency_metric !== 'mean');
      assert.deepEqual(await storedDocument(page), defaults);
      assert.equal(await page.inputValue('#metric-setting'), 'optimized_average');
      assert.deepEqual(await domainRows(page), defaults.dns_test_domains);
      assert.equal(await page.$eval('#settings-overlay', (el) => el.classList.contains('hidden')), false);
    });
  });
});

// Probe commands the program does not have yet: their names come back as unknown commands.
async function missingProbeCommands() {
  const native = startNative();
  try {
    const names = ['test_udp_dns', 'test_tcp_dns', 'test_doh_dns', 'test_dot_dns', 'test_ping'];
    const answers = await Promise.all(names.map((name) => native.call(name, {})));
    return names.filter((name, i) => !answers[i].ok && answers[i].error === `command \`${name}\` not found`);
  } finally {
    await native.stop();
  }
}

describe('server editor', () => {
  test('deleting an earlier record keeps the form on the record being edited', async () => {
    await withApp({}, async ({ page }) => {
      await openDialog(page);
      await page.click('#tab-btn-dns');
      const names = await serverRowNames(page);
      await page.click('#settings-dns-list li:nth-child(6) button[title="Edit"]');
      assert.equal(await page.inputValue('#dns-edit-index'), '5');
      assert.equal(await page.textContent('#dns-form-title'), 'Edit DNS Server');
      assert.equal(await page.textContent('#btn-dns-submit'), 'Update Server');

      await page.click('#settings-dns-list li:nth-child(3) button[title="Delete"]');
      assert.deepEqual(await dialogShown(page), {
        title: 'Delete DNS Server',
        message: `Are you sure you want to remove "${names[2]}"?`,
        confirm: 'Delete',
        cancelShown: true,
      });
      await answerDialog(page, 'confirm');
      assert.equal(await page.inputValue('#dns-edit-index'), '4');
      assert.deepEqual(await serverRowNames(page), names.filter((_, i) => i !== 2));

      // Save the edit without a connection test (no transport ticked): the same record changes.
      await page.fill('#dns-name-input', 'Renamed');
      for (const id of ['udp', 'tcp', 'doh', 'dot', 'ping']) await page.uncheck(`#dns-proto-${id}`);
      await page.click('#btn-dns-submit');
      const after = await serverRowNames(page);
      assert.equal(after[4], 'Renamed');
      assert.equal(after.length, names.length - 1);
      assert.equal(await page.inputValue('#dns-edit-index'), '-1');
      assert.equal(await page.textContent('#dns-form-title'), 'Add DNS Server');

      // Deleting the record being edited clears the form.
      await page.click('#settings-dns-list li:nth-child(2) button[title="Edit"]');
      await page.click('#settings-dns-list li:nth-child(2) button[title="Delete"]');
      await dialogShown(page);
      await answerDialog(page, 'confirm');
      assert.equal(await page.inputValue('#dns-edit-index'), '-1');
      assert.equal(await page.inputValue('#dns-name-input'), '');

      // A duplicate is an add with " (Copy)".
      await page.click('#settings-dns-list li:nth-child(1) button[title="Duplicate"]');
      assert.equal(await page.inputValue('#dns-edit-index'), '-1');
      assert.equal(await page.inputValue('#dns-name-input'), `${after[0]} (Copy)`);
      assert.equal(await page.textContent('#dns-form-title'), 'Duplicate DNS Server');
    });
  });

  test('form refusals are shown as text and change nothing', async () => {
    await withApp({}, async ({ page }) => {
      await openDialog(page);
      await page.click('#tab-btn-dns');
      const names = await serverRowNames(page);
      const cases = [
        [{ name: 'Only a name' }, 'Name is required. You must also provide at least one of: DoH URL, IPv4 Address, or IPv6 Address.'],
        [{ name: 'x', ips: '256.1.1.1' }, '"256.1.1.1" is not a valid IPv4 address.'],
        [{ name: 'x', ips: '127.0.0.1', domain: '<i>evil</i>' }, '"<i>evil</i>" is not a valid domain name.'],
        [{ name: 'x', ipv6: '::1, 12345::1' }, '"12345::1" is not a valid IPv6 address.'],
      ];
      for (const [fields, message] of cases) {
        await page.click('.form-actions button:has-text("Clear")');
        await page.fill('#dns-name-input', fields.name);
        await page.fill('#dns-ips-input', fields.ips ?? '');
        await page.fill('#dns-ipv6-input', fields.ipv6 ?? '');
        await page.fill('#dns-domain-input', fields.domain ?? '');
        await page.click('#btn-dns-submit');
        assert.deepEqual(await dialogShown(page), { title: 'Validation Error', message, confirm: 'OK', cancelShown: false });
        await answerDialog(page, 'confirm');
      }
      assert.deepEqual(await serverRowNames(page), names);
      assert.equal(await page.isVisible('#dns-test-status'), false);
    });
  });

  test('a lab server with all five transports: five probes at once, a failing DoT is a partial failure', async (t) => {
    const missing = await missingProbeCommands();
    if (missing.length > 0) return t.skip(`${missing.join(', ')} not in this build`);
    const labDir = mkdtempSync(path.join(os.tmpdir(), 'nimbrel-dialog-lab-'));
    execFileSync(labScript, ['start', labDir, '--bind', 'auto', '--untrusted', 'auto'], { stdio: 'inherit' });
    try {
      const lab = JSON.parse(readFileSync(path.join(labDir, 'lab.json'), 'utf8'));
      const trusted = lab.servers.bind;
      const untrusted = lab.servers.untrusted;
      const env = { NIMBREL_EXTRA_CA_CERTS: lab.caFile };
      await withApp({ env }, async ({ page, calls }) => {
        await openDialog(page);
        await page.click('#tab-btn-dns');
        const name = `<img src=x onerror="window.__pwned=1"> "Lab" & 'co'`;
        await page.fill('#dns-name-input', name);
        // UDP, TCP, DoT and Ping go to the first IPv4 address, whose certificate comes from a CA
        // nobody trusts; DoH goes to the trusted server's URL.
        await page.fill('#dns-ips-input', `${untrusted.address}, , ${trusted.address}`);
        await page.fill('#dns-url-input', trusted.dohUrl);
        await page.selectOption('#dns-group-input', '__NEW__');
        await page.fill('#dns-group-custom-input', '<Lab & "group">');
        const firstCall = calls.length;
        const firstEvent = await page.evaluate(() => window.__invokeEvents.length);
        await page.click('#btn-dns-submit');

        const result = await dialogShown(page);
        // One call per transport, each with 3,500 ms and the first default test domain, all
        // started before any of them answered.
        const probes = calls.slice(firstCall);
        assert.deepEqual(
          probes.map((c) => [c.cmd, c.args]),
          [
            ['test_udp_dns', { serverIp: untrusted.address, domain: 'google.com', timeoutMs: 3500 }],
            ['test_tcp_dns', { serverIp: untrusted.address, domain: 'google.com', timeoutMs: 3500 }],
            ['test_doh_dns', { url: trusted.dohUrl, domain: 'google.com', timeoutMs: 3500 }],
            ['test_dot_dns', { serverIp: untrusted.address, serverDomain: trusted.address, domain: 'google.com', timeoutMs: 3500 }],
            ['test_ping', { serverIp: untrusted.address, timeoutMs: 3500 }],
          ],
        );
        const events = await page.evaluate((n) => window.__invokeEvents.slice(n), firstEvent);
        assert.deepEqual(
          events.slice(0, 5).map((e) => e.split(' ')[0]),
          ['send', 'send', 'send', 'send', 'send'],
          `all five sent before the first answer: ${events.join(', ')}`,
        );
        assert.equal(result.title, 'Partial Verification Failure');
        assert.equal(result.confirm, 'Save Anyway');
        const lines = result.message.split('\n');
        assert.equal(lines[0], 'Connection verification results:');
        assert.deepEqual(lines.slice(2, 4), ['UDP: ✅ OK', 'TCP: ✅ OK']);
        assert.equal(lines[4], 'DoH: ✅ OK');
        assert.match(lines[5], /^DoT: ❌ .+/);
        assert.equal(lines[6], 'Ping: ✅ OK');
        assert.equal(lines.at(-1), 'Do you want to save this server anyway?');
        assert.equal(await page.textContent('#dns-test-status'), '⚠️ Partial Success. Failed: DoT');
        assert.equal(await page.$eval('#dns-test-status', (el) => getComputedStyle(el).color), 'rgb(239, 68, 68)');
        assert.equal(await page.isDisabled('#btn-dns-submit'), false);

        await answerDialog(page, 'confirm');
        const rows = await serverRowNames(page);
        assert.equal(rows.at(-1), name, 'the name shows literally');
        // The cleared form offers the new group at once, just before "+ Create New Category...".
        const groupOptions = await page.$$eval('#dns-group-input option', (options) => options.map((o) => o.value));
        assert.deepEqual(groupOptions.slice(-2), ['<Lab & "group">', '__NEW__']);
        assert.equal(await page.inputValue('#dns-group-input'), 'Custom');
        assert.equal(await page.isVisible('#dns-group-custom-input'), false);
        assert.equal(await page.$('#settings-dns-list img'), null);
        assert.equal(await page.isVisible('#dns-test-status'), false);

        await page.click('.settings-footer button:has-text("Save Settings")');
        await page.waitForSelector('#settings-overlay.hidden', { state: 'attached' });
        const saved = (await storedDocument(page)).dns_servers.at(-1);
        assert.deepEqual(saved, {
          name,
          domain: trusted.address,
          url: trusted.dohUrl,
          ips: [untrusted.address, trusted.address],
          allowCors: true,
          group: '<Lab & "group">',
          protocols: ['UDP', 'TCP', 'DoH', 'DoT', 'Ping'],
        });
        assert.equal(await page.evaluate(() => window.__pwned), undefined);

        // The delete question shows the name as text too.
        await openDialog(page);
        await page.click('#tab-btn-dns');
        await page.click('#settings-dns-list li:last-child button[title="Delete"]');
        assert.equal((await dialogShown(page)).message, `Are you sure you want to remove "${name}"?`);
        await answerDialog(page, 'cancel');
        assert.equal(await page.$('#custom-dialog-message img'), null);
      });
    } finally {
      execFileSync(labScript, ['stop', labDir], { stdio: 'inherit' });
      rmSync(labDir, { recursive: true, force: true });
    }
  });
});

describe('system resolvers', () => {
  test('a stubbed source comes first as "System DNS - ..." and is never stored', async () => {
    const source = path.join(tmpDir, 'system-dns-source.sh');
    writeFileSync(
      source,
      '#!/bin/sh\nprintf \'Wi-Fi|127.0.0.2\\r\\nEthernet|::1\\n<b>Team</b> "A"|127.0.0.3\\nWi-Fi|127.0.0.2\\n\'\n',
    );
    chmodSync(source, 0o755);
    await withApp({ env: { NIMBREL_SYSTEM_DNS_COMMAND: source } }, async ({ page }) => {
      const cardTitles = () =>
        page.$$eval('#dns-grid [id^="dns-card-"]', (cards) => cards.map((c) => c.textContent));
      const head = await page.evaluate(() =>
        window.__nimbrelState.dnsServers.slice(0, 3).map((s) => [s.name, s.fullName, s.ips, s.group, !!s.isSystemDns]),
      );
      assert.deepEqual(head.slice(0, 2), [
        ['System DNS - Wi-Fi', 'System DNS · Wi-Fi', ['127.0.0.2'], 'System DNS', true],
        ['System DNS - <b>Team</b> "A"', 'System DNS · <b>Team</b> "A"', ['127.0.0.3'], 'System DNS', true],
      ]);
      assert.equal(head[2][4], false, 'the catalogue follows');
      const titles = await cardTitles();
      assert.match(titles[0], /System DNS - Wi-Fi/);
      assert.match(titles[1], /System DNS - <b>Team<\/b> "A"/);
      assert.equal(await page.$('#dns-grid b'), null, 'the alias shows as text');
      assert.equal(await page.textContent('#run-btn'), 'Start Nimbrel');
      const groups = await page.$$eval('#dns-group-setting option', (o) => o.map((x) => x.value));
      assert.ok(groups.includes('System DNS'));

      const stored = await storedDocument(page);
      assert.equal(stored.dns_servers.some((s) => s.isSystemDns || s.group === 'System DNS'), false);

      // The dialog's list leaves them out; a save stores none and puts them back in front.
      await openDialog(page);
      await page.click('#tab-btn-dns');
      assert.equal((await serverRowNames(page)).some((n) => n.startsWith('System DNS')), false);
      await page.click('.settings-footer button:has-text("Save Settings")');
      await page.waitForSelector('#settings-overlay.hidden', { state: 'attached' });
      assert.equal((await storedDocument(page)).dns_servers.some((s) => s.isSystemDns), false);
      assert.match((await cardTitles())[0], /System DNS - Wi-Fi/);

      // Switched off and saved: gone from the cards and the group filter.
      await openDialog(page);
      await page.selectOption('#dns-group-setting', 'System DNS');
      await setSwitch(page, 'system-dns-setting', false);
      await page.click('.settings-footer button:has-text("Save Settings")');
      await page.waitForSelector('#settings-overlay.hidden', { state: 'attached' });
      assert.equal((await cardTitles()).some((t) => t.includes('System DNS')), false);
      const after = await page.$$eval('#dns-group-setting option', (o) => o.map((x) => x.value));
      assert.equal(after.includes('System DNS'), false);
      assert.equal(await page.inputValue('#dns-group-setting'), 'All');
    });
  });
});
