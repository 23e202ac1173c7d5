import { test, describe } from "node:test";
import assert from "node:assert/strict";
import {
  parseLeadingInt,
  intOrDefault,
  deriveSettingsVariables,
  applySettingsCore,
  builtInFallbackSettings,
  domainsForSave,
  migrateLegacySettings,
  planSettingsStartup,
  readPageFormatVersion,
  buildExportDocument,
  exportSettingsText,
  checkImportedSettingsText,
  groupFilterOptions,
  formGroupOptions,
  protocolOptions,
  LEGACY_SETTINGS_KEYS,
  DEFAULT_TEST_DOMAINS,
} from "../../page/src/lib/settings-doc.js";

const STORED_KEY_ORDER = [
  "version",
  "dns_protocol",
  "dns_concurrency",
  "dns_timeout",
  "dns_active_group",
  "dns_test_domains",
  "dns_servers",
  "dns_enable_system_dns",
  "dns_latency_metric",
  "dns_enable_cache_busting",
  "dns_auto_redirect_results",
  "dns_stop_button_mode",
];

function fakeStorage(entries) {
  const map = new Map(Object.entries(entries));
  return { getItem: (k) => (map.has(k) ? map.get(k) : null) };
}

const systemRecord = { name: "System DNS - LAN", group: "System DNS", ips: ["192.168.1.1"], isSystemDns: true };
const userRecord = {
  name: "Lab",
  group: "Custom",
  ips: ["127.0.0.2"],
  samples: [12, null],
  queryDomains: ["a.example", "b.example"],
};

describe("leading-integer parsing", () => {
  test("values and defaults", () => {
    const cases = [
      ["2500ms", 2500, 2500],
      ["6", 4, 6],
      [6, 4, 6],
      [0, 4, 4],
      ["0", 4, 4],
      ["abc", 2500, 2500],
      [null, 4, 4],
      [undefined, 4, 4],
      ["", 4, 4],
      [" 42 ", 4, 42],
      [2500.9, 2500, 2500],
      ["-5", 4, -5], // parses to a non-zero integer: kept
      [true, 4, 4],
    ];
    for (const [value, fallback, expected] of cases) {
      assert.equal(intOrDefault(value, fallback), expected, `intOrDefault(${JSON.stringify(value)})`);
    }
    assert.ok(Number.isNaN(parseLeadingInt("ms2500")));
  });
});

describe("deriving the settings variables", () => {
  test("an empty document takes every default, per platform", () => {
    const app = deriveSettingsVariables({}, "app");
    assert.deepEqual(app, {
      activeProtocol: "UDP",
      activeConcurrency: 4,
      activeTimeout: 2500,
      activeDnsGroup: "All",
      activeDomains: [],
      dnsServers: [],
      activeEnableSystemDns: true,
      activeLatencyMetric: "optimized_average",
      activeEnableCacheBusting: false,
      activeAutoRedirectResults: false,
      activeStopButtonMode: "after_15s",
    });
    assert.equal(deriveSettingsVariables({}, "web").activeProtocol, "DoH");
    assert.equal(deriveSettingsVariables({}, "web").activeAutoRedirectResults, false);
    assert.equal(deriveSettingsVariables({}, "website").activeAutoRedirectResults, true);
  });

  test("booleans: only false switches system DNS off, only true switches the others on", () => {
    const cases = [
      ["dns_enable_system_dns", null, "app", "activeEnableSystemDns", true],
      ["dns_enable_system_dns", "false", "app", "activeEnableSystemDns", true],
      ["dns_enable_system_dns", 0, "app", "activeEnableSystemDns", true],
      ["dns_enable_system_dns", false, "app", "activeEnableSystemDns", false],
      ["dns_enable_cache_busting", "true", "app", "activeEnableCacheBusting", false],
      ["dns_enable_cache_busting", 1, "app", "activeEnableCacheBusting", false],
      ["dns_enable_cache_busting", true, "app", "activeEnableCacheBusting", true],
      ["dns_auto_redirect_results", "yes", "app", "activeAutoRedirectResults", false],
      ["dns_auto_redirect_results", true, "app", "activeAutoRedirectResults", true],
      ["dns_auto_redirect_results", null, "website", "activeAutoRedirectResults", true],
      ["dns_auto_redirect_results", false, "website", "activeAutoRedirectResults", false],
    ];
    for (const [key, value, platform, variable, expected] of cases) {
      assert.equal(deriveSettingsVariables({ [key]: value }, platform)[variable], expected, `${key}=${value} on ${platform}`);
    }
  });

  test("empty texts and lists take defaults, given values are kept as they are", () => {
    const v = deriveSettingsVariables(
      { dns_protocol: "", dns_active_group: "", dns_latency_metric: "", dns_stop_button_mode: "", dns_servers: null },
      "app",
    );
    assert.equal(v.activeProtocol, "UDP");
    assert.equal(v.activeDnsGroup, "All");
    assert.equal(v.activeLatencyMetric, "optimized_average");
    assert.equal(v.activeStopButtonMode, "after_15s");
    assert.deepEqual(v.dnsServers, []);
    // text values are not validated here
    assert.equal(deriveSettingsVariables({ dns_protocol: "Carrier pigeon" }, "app").activeProtocol, "Carrier pigeon");
  });

  test("a dns_servers value that is not a list makes applying fail", () => {
    for (const bad of [{}, "servers", 3, true]) {
      assert.throws(() => applySettingsCore({ dns_servers: bad }, "app"));
    }
  });
});

describe("applySettingsObject core", () => {
  test("stored document: key order, version rule, system records left out", () => {
    const input = {
      dns_stop_button_mode: "always",
      dns_servers: [systemRecord, userRecord],
      dns_concurrency: "6",
      dns_test_domains: ["example.com"],
    };
    const { document, storedText, vars } = applySettingsCore(input, "app");
    assert.deepEqual(Object.keys(document), STORED_KEY_ORDER);
    assert.deepEqual(Object.keys(JSON.parse(storedText)), STORED_KEY_ORDER);
    assert.ok(!storedText.includes("\n"), "the stored document is compact");
    assert.equal(document.version, 1);
    assert.equal(document.dns_concurrency, 6);
    assert.deepEqual(document.dns_servers, [userRecord], "runtime fields stay on the record");
    assert.equal(vars.dnsServers.length, 2, "the live catalogue keeps the system record");

    const versions = [
      [undefined, 1],
      [0, 1],
      [null, 1],
      [1, 1],
      [2, 2],
      ["1", "1"],
    ];
    for (const [given, stored] of versions) {
      assert.equal(applySettingsCore({ version: given }, "app").document.version, stored, `version ${given}`);
    }
  });

  test("copies: servers deep-copied, domains list shared, working copies separate", () => {
    const domains = ["example.com"];
    const input = { dns_servers: [systemRecord, userRecord], dns_test_domains: domains };
    const result = applySettingsCore(input, "app");
    assert.equal(result.vars.activeDomains, domains, "activeDomains is the given list itself");
    assert.notEqual(result.activeDomainsCopy, domains);
    assert.deepEqual(result.activeDomainsCopy, domains);
    assert.deepEqual(result.activeDnsServers, [userRecord]);

    result.vars.dnsServers[1].name = "changed";
    result.activeDnsServers[0].ips.push("127.0.0.3");
    assert.equal(userRecord.name, "Lab");
    assert.deepEqual(userRecord.ips, ["127.0.0.2"]);
    assert.equal(result.vars.dnsServers[1].ips.length, 1, "working copy is independent of dnsServers");
  });

  test("the built-in fallback applies with version 1 and two test domains", () => {
    const { document } = applySettingsCore(builtInFallbackSettings("app"), "app");
    assert.equal(document.version, 1);
    assert.deepEqual(document.dns_test_domains, DEFAULT_TEST_DOMAINS.slice(0, 2));
    assert.deepEqual(document.dns_servers, []);
    assert.equal(document.dns_auto_redirect_results, false);
    assert.equal(builtInFallbackSettings("website").dns_auto_redirect_results, true);
  });

  test("test domains kept by a dialog save", () => {
    assert.deepEqual(domainsForSave(["a.example"], null), ["a.example"]);
    assert.deepEqual(domainsForSave([], { dns_test_domains: ["x.example", "y.example"] }), ["x.example", "y.example"]);
    assert.deepEqual(domainsForSave([], null), [DEFAULT_TEST_DOMAINS[0]]);
  });
});

describe("start-up: stored document, migration and the version rule", () => {
  const legacy = {
    dns_settings_version: "1",
    dns_protocol: "DoT",
    dns_concurrency: "8",
    dns_timeout: "3000ms",
    dns_active_group: "Regional",
    dns_test_domains: '["example.com"]',
    dns_servers: JSON.stringify([userRecord]),
    dns_enable_system_dns: "false",
    dns_latency_metric: "p95",
    dns_enable_cache_busting: "true",
    dns_auto_redirect_results: "TRUE",
  };

  test("the older layout migrates with its conversions", () => {
    const result = migrateLegacySettings(fakeStorage(legacy));
    assert.equal(result.status, "migrated");
    assert.deepEqual(result.document, {
      version: 1,
      dns_protocol: "DoT",
      dns_concurrency: 8,
      dns_timeout: 3000,
      dns_active_group: "Regional",
      dns_test_domains: ["example.com"],
      dns_servers: [userRecord],
      dns_enable_system_dns: false,
      dns_latency_metric: "p95",
      dns_enable_cache_busting: true,
      dns_auto_redirect_results: false,
      dns_stop_button_mode: "after_15s",
    });
    assert.equal(LEGACY_SETTINGS_KEYS.length, 12);
  });

  test("migration needs version, protocol and servers", () => {
    for (const missing of ["dns_settings_version", "dns_protocol", "dns_servers"]) {
      const entries = { ...legacy };
      delete entries[missing];
      assert.equal(migrateLegacySettings(fakeStorage(entries)).status, "absent", `without ${missing}`);
    }
  });

  test("start-up decisions", () => {
    const doc = (version) => JSON.stringify({ version, dns_servers: [] });
    const cases = [
      // [storage entries, page version, useStored, warnings, removeLegacyKeys, document version]
      [{}, 1, false, [], false, undefined],
      [{ dns_settings: doc(1) }, 1, true, [], false, 1],
      [{ dns_settings: doc(2) }, 1, false, [], false, 2],
      [{ dns_settings: doc("1") }, 1, false, [], false, "1"],
      [{ dns_settings: JSON.stringify({ dns_servers: [] }) }, 1, false, [], false, undefined],
      [{ dns_settings: doc(1) }, null, false, [], false, 1], // no meta element
      [{ dns_settings: "{oops" }, 1, false, ["Error parsing dns_settings"], false, undefined],
      [{ dns_settings: "{oops", ...legacy }, 1, true, ["Error parsing dns_settings"], true, 1],
      [{ ...legacy }, 1, true, [], true, 1],
      [{ ...legacy, dns_settings_version: "2" }, 1, false, [], true, 2],
      [{ ...legacy, dns_servers: "[broken" }, 1, false, ["Error during settings migration"], false, undefined],
      [{ dns_settings: doc(1), ...legacy }, 1, true, [], false, 1], // a stored document wins; no migration
    ];
    for (const [entries, pageVersion, useStored, warnings, removeLegacyKeys, version] of cases) {
      const plan = planSettingsStartup(fakeStorage(entries), pageVersion);
      const label = `${JSON.stringify(entries).slice(0, 60)} / page ${pageVersion}`;
      assert.equal(plan.useStored, useStored, label);
      assert.deepEqual(plan.warnings, warnings, label);
      assert.equal(plan.removeLegacyKeys, removeLegacyKeys, label);
      assert.equal(plan.document?.version, version, label);
    }
  });

  test("page format version from the meta element", () => {
    assert.equal(readPageFormatVersion("1"), 1);
    assert.equal(readPageFormatVersion(null), null);
  });
});

describe("settings file", () => {
  const vars = {
    ...deriveSettingsVariables({ dns_servers: [systemRecord, userRecord], dns_test_domains: ["example.com"] }, "app"),
  };

  test("export: key order with dns_enable_system_dns last, indentation, records", () => {
    const text = exportSettingsText(vars, null);
    const parsed = JSON.parse(text);
    assert.deepEqual(Object.keys(parsed), [
      ...STORED_KEY_ORDER.filter((k) => k !== "dns_enable_system_dns"),
      "dns_enable_system_dns",
    ]);
    assert.equal(parsed.version, 1, "version 1 without a meta element");
    assert.deepEqual(parsed.dns_servers, [userRecord], "no system records; runtime fields kept");
    assert.ok(text.startsWith('{\n  "version": 1,\n  "dns_protocol": "UDP",'));
    assert.ok(text.includes('\n      "samples": [\n        12,\n        null\n      ],'));
    assert.equal(buildExportDocument(vars, 3).version, 3);
  });

  test("export then import gives back the same settings", () => {
    const imported = checkImportedSettingsText(exportSettingsText(vars, 1));
    assert.equal(imported.ok, true);
    const again = applySettingsCore(imported.settings, "app");
    assert.deepEqual(again.vars, { ...vars, dnsServers: [userRecord] });
  });

  test("import checks", () => {
    const server = (extra) => ({ name: "S", ips: ["1.1.1.1"], ...extra });
    const cases = [
      // [file text, accepted]
      ["{}", true],
      ["[]", true],
      ["null", false],
      ['"text"', false],
      ["42", false],
      ["{broken", false],
      ['{"dns_timeout": 300}', false],
      ['{"dns_timeout": "abc"}', false],
      ['{"dns_timeout": 60000}', true],
      ['{"dns_timeout": "500ms"}', true],
      ['{"dns_concurrency": "8"}', true],
      ['{"dns_concurrency": 0}', false],
      ['{"dns_concurrency": 11}', false],
      ['{"dns_enable_cache_busting": "true"}', false],
      ['{"dns_enable_cache_busting": false}', true],
      ['{"dns_latency_metric": "median"}', false],
      ['{"dns_latency_metric": "p99"}', true],
      ['{"dns_protocol": "udp"}', false],
      ['{"dns_protocol": null}', false],
      ['{"dns_test_domains": "example.com"}', false],
      ['{"dns_test_domains": [1, null]}', true],
      ['{"dns_servers": {}}', false],
      [JSON.stringify({ dns_servers: [server()] }), true],
      [JSON.stringify({ dns_servers: [server({ name: "" })] }), false],
      [JSON.stringify({ dns_servers: [server({ name: 7 })] }), false],
      [JSON.stringify({ dns_servers: [null] }), false],
      [JSON.stringify({ dns_servers: [server({ url: "" })] }), true],
      [JSON.stringify({ dns_servers: [server({ url: "not a url" })] }), false],
      [JSON.stringify({ dns_servers: [server({ url: null })] }), false],
      [JSON.stringify({ dns_servers: [server({ ips: [] })] }), false], // DoH- or IPv6-only records
      [JSON.stringify({ dns_servers: [server({ ips: ["1.1.1.1", "256.0.0.1"] })] }), false],
      [JSON.stringify({ dns_servers: [server({ ipv6: null })] }), true],
      [JSON.stringify({ dns_servers: [server({ ipv6: ["2001:db8::1"] })] }), true],
      [JSON.stringify({ dns_servers: [server({ ipv6: ["2001:db8::g"] })] }), false],
      [JSON.stringify({ dns_servers: [server({ ipv6: "2001:db8::1" })] }), false],
      // keys that are not checked
      ['{"version": "x", "dns_active_group": 5, "dns_stop_button_mode": 1, "dns_enable_system_dns": "no"}', true],
      // older names
      ['{"protocol": "DoT", "concurrency": "2", "timeout": 900, "domains": ["a.example"], "dnsServers": []}', true],
      ['{"timeout": 300}', false], // an older name is checked under its new key
      ['{"dns_timeout": 0, "timeout": 300}', false], // 0 is unset, the older value fills it
      ['{"dns_timeout": 1000, "timeout": 300}', true], // the new key wins; the older value is ignored
      // objects that String() cannot turn into text have no leading integer
      ['{"dns_timeout": {"toString": "x"}}', false],
      ['{"timeout": {"toString": 1, "valueOf": 2}}', false],
      ['{"dns_concurrency": {"valueOf": 5, "toString": null}}', false],
      // from 1e21 on a number's text is in exponent form: 1e21 reads as 1
      ['{"dns_timeout": 99999999999999999999}', true],
      ['{"dns_timeout": 1e21}', false],
    ];
    for (const [text, accepted] of cases) {
      assert.equal(checkImportedSettingsText(text).ok, accepted, text);
    }
  });

  test("every check is evaluated", () => {
    const result = checkImportedSettingsText(
      JSON.stringify({ dns_timeout: 1, dns_protocol: "x", dns_servers: [{ ips: [] }, { name: "ok", ips: ["1.1.1.1"] }] }),
    );
    assert.equal(result.ok, false);
    assert.equal(result.problems.length, 4, result.problems.join("; "));
  });

  test("older names import like the new ones", () => {
    const older = checkImportedSettingsText(
      '{"protocol": "DoT", "concurrency": "2", "timeout": 900, "domains": ["a.example"], "dnsServers": [{"name": "S", "ips": ["1.1.1.1"]}]}',
    );
    const newer = checkImportedSettingsText(
      '{"dns_protocol": "DoT", "dns_concurrency": "2", "dns_timeout": 900, "dns_test_domains": ["a.example"], "dns_servers": [{"name": "S", "ips": ["1.1.1.1"]}]}',
    );
    assert.deepEqual(applySettingsCore(older.settings, "app").document, applySettingsCore(newer.settings, "app").document);
  });

  test("a file with only servers: everything else takes its default", () => {
    const r = checkImportedSettingsText('{"dns_servers": [{"name": "S", "ips": ["1.1.1.1"]}]}');
    const { vars: v } = applySettingsCore(r.settings, "app");
    assert.equal(v.activeProtocol, "UDP");
    assert.deepEqual(v.activeDomains, []);
    assert.equal(v.activeTimeout, 2500);
  });
});

describe("option lists", () => {
  test("group filter: standard groups, then used groups once; fallback to All", () => {
    const servers = [
      { group: "System DNS" },
      { group: "Regional" },
      {},
      { group: "Lab <b>" },
      { group: "System DNS" },
      { group: "Custom" },
    ];
    const { options, selected } = groupFilterOptions(servers, "Lab <b>");
    assert.deepEqual(
      options.map((o) => o.value),
      ["All", "Default", "Privacy First", "Security First", "Family & Ad-block", "Regional", "System DNS", "Custom", "Lab <b>"],
    );
    assert.equal(options[0].label, "All Servers");
    assert.equal(selected, "Lab <b>");
    assert.equal(groupFilterOptions([], "Gone").selected, "All");
    assert.equal(groupFilterOptions([], undefined).selected, "All");
  });

  test("server form groups: Custom first, edited group, then __NEW__", () => {
    const values = formGroupOptions([{ group: "Lab" }, {}, { group: "Regional" }], "Old").map((o) => o.value);
    assert.deepEqual(values, [
      "Custom",
      "Default",
      "Privacy First",
      "Security First",
      "Family & Ad-block",
      "Regional",
      "Lab",
      "Old",
      "__NEW__",
    ]);
  });

  test("transport list per platform", () => {
    assert.deepEqual(
      protocolOptions("app").map((o) => [o.value, o.disabled]),
      [["UDP", false], ["TCP", false], ["DoH", false], ["DoT", false], ["Ping", false]],
    );
    assert.deepEqual(
      protocolOptions("web").map((o) => `${o.value}:${o.label}:${o.disabled}`),
      ["DoH:DoH (DNS-over-HTTPS):false", "UDP:UDP (App Only):true", "TCP:TCP (App Only):true", "DoT:DoT (App Only):true", "Ping:Ping (App Only):true"],
    );
  });
});
