// The settings import on generated documents: valid ones, hostile ones and broken ones. Bounded by
// a fixed number of runs and a fixed seed (printed; NIMBREL_PROPERTY_SEED replays another).

import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import fc from 'fast-check';
import {
  LATENCY_METRICS,
  PROTOCOLS,
  applySettingsCore,
  checkImportedSettingsText,
  deepCopy,
  exportSettingsText,
} from '../../page/src/lib/settings-doc.js';
import { isValidIPv4, isValidIPv6 } from '../../page/src/lib/ip.js';
import { activeEndpoint, addressLine, cardIcon } from '../../page/src/lib/card-content.js';
import { escapeAttr, escapeHtml } from '../../page/src/lib/escape.js';
import { cardGraphModel } from '../../page/src/lib/graph-geometry.js';
import { queryNameFor } from '../../page/src/lib/metrics.js';
import { probeCall } from '../../page/src/lib/probe-call.js';
import { resultsQueryString } from '../../page/src/lib/results-link.js';
import { formGroupOptions, groupFilterOptions } from '../../page/src/lib/settings-doc.js';
import { PROPERTY_SEED, anyImportText, settingsDocument } from './support/settings-documents.js';

const RUNS = 400;
const settings = { seed: PROPERTY_SEED, numRuns: RUNS };

before(() => console.log(`property seed ${PROPERTY_SEED} (NIMBREL_PROPERTY_SEED), ${RUNS} runs per property`));

const prototypesBefore = {
  object: Object.getOwnPropertyNames(Object.prototype).sort(),
  array: Object.getOwnPropertyNames(Array.prototype).sort(),
  function: Object.getOwnPropertyNames(Function.prototype).sort(),
};

function assertPrototypesUntouched() {
  assert.deepEqual(Object.getOwnPropertyNames(Object.prototype).sort(), prototypesBefore.object);
  assert.deepEqual(Object.getOwnPropertyNames(Array.prototype).sort(), prototypesBefore.array);
  assert.deepEqual(Object.getOwnPropertyNames(Function.prototype).sort(), prototypesBefore.function);
  assert.equal({}.polluted, undefined);
}

// Every object reachable from value is a plain object or an array: no key of a document became a
// prototype.
function assertPlainData(value, where = 'value') {
  if (value === null || typeof value !== 'object') return;
  const proto = Object.getPrototypeOf(value);
  assert.ok(proto === Object.prototype || proto === Array.prototype, `${where} has a foreign prototype`);
  for (const key of Object.keys(value)) assertPlainData(value[key], `${where}.${key}`);
}

// The variables of an accepted document, by the settings table: what the checks let through is
// within its range, whatever the unchecked keys held.
function assertWellFormed(vars) {
  assert.ok(PROTOCOLS.includes(vars.activeProtocol), `protocol ${vars.activeProtocol}`);
  assert.ok(Number.isInteger(vars.activeConcurrency) && vars.activeConcurrency >= 1 && vars.activeConcurrency <= 10);
  assert.ok(Number.isInteger(vars.activeTimeout) && vars.activeTimeout >= 500, `timeout ${vars.activeTimeout}`);
  assert.ok(Array.isArray(vars.activeDomains));
  assert.ok(LATENCY_METRICS.includes(vars.activeLatencyMetric));
  for (const flag of ['activeEnableCacheBusting', 'activeEnableSystemDns', 'activeAutoRedirectResults'])
    assert.equal(typeof vars[flag], 'boolean', flag);
  assert.ok(Array.isArray(vars.dnsServers));
  for (const server of vars.dnsServers) {
    assert.equal(typeof server.name, 'string');
    assert.notEqual(server.name, '');
    assert.ok(Array.isArray(server.ips) && server.ips.length > 0 && server.ips.every(isValidIPv4));
    if (server.ipv6 !== undefined && server.ipv6 !== null)
      assert.ok(Array.isArray(server.ipv6) && server.ipv6.every(isValidIPv6));
    if (Object.hasOwn(server, 'url')) assert.equal(typeof server.url, 'string');
  }
}

describe('settings import on generated documents', () => {
  test('any text gives a verdict, never an exception', () => {
    fc.assert(
      fc.property(anyImportText, (text) => {
        const checked = checkImportedSettingsText(text);
        if (checked.ok) {
          assert.equal(typeof checked.settings, 'object');
          assert.notEqual(checked.settings, null);
        } else {
          assert.ok(checked.problems.length > 0 && checked.problems.every((p) => typeof p === 'string'));
        }
        assertPrototypesUntouched();
      }),
      settings,
    );
  });

  test('a document of valid values passes; what passes applies well-formed, stores as it says and exports back', () => {
    let accepted = 0;
    fc.assert(
      fc.property(settingsDocument, ({ text, allValid }) => {
        const checked = checkImportedSettingsText(text);
        if (allValid) assert.ok(checked.ok, `refused: ${checked.problems?.join('; ')}`);
        if (!checked.ok) return;
        accepted += 1;
        assertPlainData(checked.settings, 'settings');

        const core = applySettingsCore(checked.settings, 'app');
        assertWellFormed(core.vars);
        assertPlainData(core.vars, 'vars');
        // A restart reads back the stored text, and an import reads the exported file: both give
        // these settings, as far as JSON carries them (a number beyond double range was read as
        // Infinity and is written as null).
        const carried = applySettingsCore(deepCopy(checked.settings), 'app').vars;
        assert.deepEqual(applySettingsCore(JSON.parse(core.storedText), 'app').vars, carried, 'restart');
        const again = checkImportedSettingsText(exportSettingsText(core.vars, 1));
        assert.ok(again.ok, `export refused on import: ${again.problems?.join('; ')}`);
        assert.deepEqual(applySettingsCore(again.settings, 'app').vars, carried, 'export and import');
        assertPrototypesUntouched();
      }),
      settings,
    );
    console.log(`${accepted} of ${RUNS} generated documents passed the import checks`);
    assert.ok(accepted >= RUNS / 10, 'the generator yields enough documents that pass to test what follows');
  });

  test('what passes goes through the display and run helpers without an exception; escaped texts hold no markup', () => {
    const markupFree = (html) => assert.doesNotMatch(html, /[<>"']/);
    fc.assert(
      fc.property(settingsDocument, ({ text }) => {
        const checked = checkImportedSettingsText(text);
        if (!checked.ok) return;
        const { vars } = applySettingsCore(checked.settings, 'app');
        groupFilterOptions(vars.dnsServers, vars.activeDnsGroup);
        formGroupOptions(vars.dnsServers, vars.dnsServers[0]?.group);
        for (const server of vars.dnsServers) {
          for (const value of [server.name, server.fullName, server.group, server.url, server.tlsHost, server.domain]) {
            markupFree(escapeHtml(value));
            markupFree(escapeAttr(value));
          }
          const icon = cardIcon(server);
          markupFree(escapeAttr(icon.src));
          markupFree(escapeHtml(addressLine(server)));
          activeEndpoint(server, vars.activeProtocol);
          resultsQueryString(server, vars.activeProtocol, 12);
          const model = cardGraphModel({ samples: server.samples, queryDomains: server.queryDomains ?? [], testDomains: vars.activeDomains, width: 600 });
          for (const point of model?.points ?? []) {
            markupFree(escapeHtml(point.title));
            assert.ok(Number.isFinite(point.x) && Number.isFinite(point.y), 'graph points have coordinates');
          }
          if (model) assert.doesNotMatch(`${model.curve} ${model.area}`, /NaN|Infinity/);
          for (let i = 0; i <= vars.activeDomains.length; i++) {
            let name;
            try {
              name = queryNameFor(i, vars.activeDomains, vars.activeEnableCacheBusting);
            } catch {
              continue; // a name that cannot be made counts as a failed query
            }
            assert.equal(JSON.parse(JSON.stringify(probeCall(vars.activeProtocol, server, name, vars.activeTimeout))).command.startsWith('test_'), true);
          }
        }
      }),
      settings,
    );
  });
});
