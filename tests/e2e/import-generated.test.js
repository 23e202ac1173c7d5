// Generated settings documents imported through the real page and the native open dialog: the
// hostile texts they carry never run as script nor become markup, and the page keeps working.
// The documents come from the page suite's generator with its printed seed.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import fc from 'fast-check';
import { checkImportedSettingsText } from '../../page/src/lib/settings-doc.js';
import { PROPERTY_SEED, settingsDocument } from '../page/support/settings-documents.js';
import { launchBrowser, openPage, startNative, startWebServer, waitForReady } from './harness.js';

const ACCEPTED_DOCUMENTS = 8;
// Objects that String() cannot convert (their own toString and valueOf are data), everywhere the
// checks let any value through; generated documents hold them only now and then.
const UNCONVERTIBLE = { toString: '<b id="injected">', valueOf: 1 };
const UNCONVERTIBLE_DOCUMENT = JSON.stringify({
  dns_active_group: UNCONVERTIBLE,
  dns_stop_button_mode: UNCONVERTIBLE,
  dns_enable_system_dns: UNCONVERTIBLE,
  dns_test_domains: [UNCONVERTIBLE, 'example.com'],
  dns_servers: [
    {
      name: 'Unconvertible',
      ips: ['127.0.0.1'],
      group: UNCONVERTIBLE,
      fullName: UNCONVERTIBLE,
      domain: UNCONVERTIBLE,
      tlsHost: UNCONVERTIBLE,
      customIcon: UNCONVERTIBLE,
      protocols: [UNCONVERTIBLE, 'UDP'],
      samples: [UNCONVERTIBLE],
      queryDomains: [UNCONVERTIBLE],
    },
  ],
});
const REFUSED_DOCUMENTS = 2;

let browser;
let native;
let server;
let folder;

before(async () => {
  folder = await mkdtemp(path.join(tmpdir(), 'nimbrel-e2e-import-'));
  native = startNative();
  server = await startWebServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await native?.stop();
  if (folder) await rm(folder, { recursive: true, force: true });
});

function generated(count, accepted) {
  const documents = settingsDocument.filter(({ text }) => checkImportedSettingsText(text).ok === accepted);
  return fc.sample(documents, { seed: PROPERTY_SEED + (accepted ? 0 : 1), numRuns: count }).map(({ text }) => text);
}

async function importFile(page, name, text) {
  const file = path.join(folder, name);
  await writeFile(file, text);
  native.answerDialogsWith((dialog) => (dialog.kind === 'open' ? file : null));
  await page.evaluate(() => window.triggerImportSettings());
  await page.waitForFunction(() => document.getElementById('custom-dialog-overlay')?.classList.contains('active'));
  const title = await page.$eval('#custom-dialog-title', (e) => e.textContent);
  await page.click('#custom-dialog-confirm');
  await page.waitForFunction(() => !document.getElementById('custom-dialog-overlay').classList.contains('active'));
  return title;
}

// Every place an imported text goes to: the cards (one expanded), the share dialog, the settings
// dialog's lists and the group filter.
async function showEverything(page) {
  await page.waitForFunction(() => !document.querySelector('#dns-grid .chart-row') || document.querySelectorAll('#dns-grid .chart-row').length > 0);
  const first = await page.$('#dns-grid .chart-row');
  if (first) {
    await first.click();
    const index = Number((await first.getAttribute('id')).replace('dns-card-', ''));
    await page.evaluate((i) => window.openShareDialog(i), index);
    await page.evaluate(() => window.closeShareDialog());
  }
  await page.evaluate(() => window.openSettings());
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
  await page.evaluate(() => window.closeSettings());
}

// Nothing from the file became markup or ran.
async function assertNothingInjected(page, label) {
  const found = await page.evaluate(() => ({
    ran: window.__ran,
    handlers: document.querySelectorAll('[onerror], [onload]').length,
    injected: document.querySelectorAll('#injected, iframe, svg[onload]').length,
    scripts: [...document.scripts].filter((s) => s.textContent.includes('__ran')).length,
    polluted: {}.polluted,
  }));
  assert.deepEqual(found, { ran: [], handlers: 0, injected: 0, scripts: 0, polluted: undefined }, label);
}

// Each card shows its record's name as the text it is.
async function assertNamesLiteral(page, label) {
  const mismatches = await page.evaluate(() =>
    [...document.querySelectorAll('#dns-grid .chart-row')].filter((card) => {
      const index = Number(card.id.replace('dns-card-', ''));
      return card.querySelector('.chart-name').textContent !== window.__nimbrelState.dnsServers[index].name;
    }).length,
  );
  assert.equal(mismatches, 0, label);
}

test('generated documents import through the page without running anything; the page still works', async () => {
  const accepted = [...generated(ACCEPTED_DOCUMENTS, true), UNCONVERTIBLE_DOCUMENT];
  const refused = generated(REFUSED_DOCUMENTS, false);
  console.log(`property seed ${PROPERTY_SEED} (NIMBREL_PROPERTY_SEED): ${accepted.length} accepted, ${refused.length} refused documents`);

  const handle = await openPage(browser, native, { initScripts: ['window.__ran = [];'] });
  const { page } = handle;
  try {
    await page.goto(`${server.origin}/index.html`);
    await waitForReady(page);

    for (const [k, text] of accepted.entries()) {
      const label = `accepted document ${k}: ${text.slice(0, 300)}`;
      assert.equal(await importFile(page, `accepted-${k}.json`, text), 'Import Successful', label);
      await showEverything(page);
      await assertNothingInjected(page, label);
      await assertNamesLiteral(page, label);
    }
    for (const [k, text] of refused.entries()) {
      const before = await page.evaluate(() => localStorage.getItem('dns_settings'));
      assert.equal(await importFile(page, `refused-${k}.json`, text), 'Import Error', text.slice(0, 300));
      assert.equal(await page.evaluate(() => localStorage.getItem('dns_settings')), before, 'a refused file changes nothing');
    }

    // Afterwards an ordinary file imports and runs: one server on loopback that refuses, one domain.
    const plain = {
      dns_protocol: 'Ping',
      dns_timeout: 500,
      dns_test_domains: ['example.com'],
      dns_servers: [{ name: 'Plain Loopback', ips: ['127.0.0.1'], protocols: ['Ping'] }],
    };
    assert.equal(await importFile(page, 'plain.json', JSON.stringify(plain)), 'Import Successful');
    await page.waitForFunction(() => document.querySelector('#dns-card-0 .chart-name')?.textContent === 'Plain Loopback');
    await page.evaluate(() => window.startTest());
    await page.waitForFunction(() => !window.__nimbrelState.isTestingGlobal, null, { timeout: 15000 });
    assert.notEqual(await page.$eval('#dns-speed-0', (e) => e.textContent), '-- ms', 'the card shows the run');
    await assertNothingInjected(page, 'after the run');

    const scriptErrors = handle.consoleErrors.filter((e) => !/^Failed to load resource/.test(e));
    assert.deepEqual(scriptErrors, [], 'no script errors');
  } finally {
    await handle.context.close();
  }
});
