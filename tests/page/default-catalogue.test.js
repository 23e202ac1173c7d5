// assets/settings.json checked against the catalogue table it must follow.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { getActiveIndices } from "../../page/src/lib/run-state.js";
import { isValidIPv4, isValidIPv6 } from "../../page/src/lib/ip.js";
import { isValidDomain } from "../../page/src/lib/domains.js";
import { DEFAULT_TEST_DOMAINS, PROTOCOLS, applySettingsCore } from "../../page/src/lib/settings-doc.js";

const text = readFileSync(new URL("../../page/assets/settings.json", import.meta.url), "utf8");
const settings = JSON.parse(text);
const servers = settings.dns_servers;

const ALL = "UDP TCP DoH DoT Ping";
// name (null: the eleventh record, named by its provider), group, ips, ipv6,
// protocols, allowCors, URL path ("" = none), extra keys
const TABLE = [
  ["360", "Regional", "101.226.4.6 180.163.224.54", "2400:6180:0:d0::4", "UDP TCP DoH Ping", false, "/dns-query", {}],
  ["AdGuard", "Family & Ad-block", "94.140.14.14 94.140.15.15", "2a10:50c0::ad1:ff 2a10:50c0::ad2:ff", ALL, false, "/dns-query", {}],
  ["AliDNS", "Regional", "223.5.5.5 223.6.6.6", "2400:3200::1 2400:3200:baba::1", ALL, false, "/dns-query", {}],
  ["Canadian Shield", "Security First", "149.112.121.10 149.112.122.10", "2620:10A:8080::10 2620:10A:8081::10", "UDP TCP DoT Ping", false, "/dns-query", {}],
  ["CleanBrowsing", "Family & Ad-block", "185.228.168.9 185.228.169.9", "2a0d:2a00:1::2 2a0d:2a00:2::2", ALL, false, "/doh/family-filter/", {}],
  ["Cloudflare", "Default", "1.1.1.1 1.0.0.1", "2606:4700:4700::1111 2606:4700:4700::1001", ALL, true, "/dns-query", {}],
  ["Comcast Xfinity", "Regional", "75.75.75.75 75.75.76.76", "2001:558:feed::1 2001:558:feed::2", "", false, "/dns-query", {}],
  ["ControlD", "Family & Ad-block", "76.76.2.0 76.223.122.150", "2606:1a40:: 2606:1a40:1::", "UDP TCP DoH Ping", false, "/p0", {}],
  ["Digitale Gesellschaft", "Privacy First", "185.95.218.42 185.95.218.43", "2a0c:500:0:18::2", "DoH DoT", false, "/dns-query", {}],
  ["DNS for Family", "Family & Ad-block", "94.130.180.225 78.47.64.161", "2a01:4f8:c2c:23d6::1 2a01:4f8:10a:3a82::1", "UDP TCP Ping", false, "/dns-query", {}],
  [null, "Regional", "185.222.222.222 45.11.45.11", "2a09:: 2a11::", ALL, true, "/dns-query", { tlsHost: true }],
  ["DNS4EU", "Regional", "86.54.11.100 86.54.11.200", "2a0e:e700:1::100 2a0e:e700:1::200", "UDP TCP DoT Ping", false, "/dns-query", { customIcon: "fallback" }],
  ["DNSPod", "Regional", "119.29.29.29 182.254.116.116", "2402:4e00::", "UDP TCP DoH Ping", false, "/dns-query", {}],
  ["Foundation for Applied Privacy", "Privacy First", "146.255.56.98", "2a0c:5bc0:40:10e::98", "DoH DoT", false, "/query", {}],
  ["Google", "Default", "8.8.8.8 8.8.4.4", "2001:4860:4860::8888 2001:4860:4860::8844", ALL, true, "/dns-query", {}],
  ["IIJ", "Regional", "203.180.164.45 203.180.166.45", "2001:240:2403:3::1", "DoH", false, "/dns-query", {}],
  ["LibreDNS", "Privacy First", "116.202.176.26 147.135.76.183", "2a01:4f8:c010:97d::1", "DoH DoT Ping", false, "/dns-query", {}],
  ["Mullvad", "Privacy First", "194.242.2.2 194.242.2.2", "2001:67c:10ec:3888::1", "UDP TCP DoT Ping", false, "/dns-query", {}],
  ["Mullvad Base", "Privacy First", "194.242.2.4 194.242.2.4", "2001:67c:10ec:3888::2", "UDP TCP DoT Ping", false, "/dns-query", {}],
  ["NextDNS", "Privacy First", "45.90.28.0 45.90.30.0", "2a07:a8c0:: 2a07:a8c1::", ALL, false, "", {}],
  ["OpenBLD", "Default", "146.112.41.2 146.112.41.102", "2001:41d0:302:2200::2a3", "UDP TCP DoH Ping", true, "/dns-query", {}],
  ["OpenDNS", "Default", "208.67.222.222 208.67.220.220", "2620:119:35::35 2620:119:53::53", ALL, false, "/dns-query", {}],
  ["Quad9", "Security First", "9.9.9.9 149.112.112.112", "2620:fe::fe 2620:fe::9", ALL, false, "/dns-query", {}],
  ["Restena", "Security First", "158.64.1.29", "2001:a18:1::29", "DoH DoT", false, "/dns-query", {}],
  ["RethinkDNS", "Family & Ad-block", "104.21.83.62 172.67.214.246", "2606:4700:3030::6815:533e", "DoH", false, "/dns-query", {}],
  ["Switch", "Privacy First", "130.59.31.248 130.59.31.251", "2001:620:0:ff::2", "DoH DoT Ping", false, "/dns-query", {}],
  ["UncensoredDNS", "Privacy First", "91.239.100.100 89.233.43.71", "2001:67c:28a4::", "DoH DoT", false, "/dns-query", { customIcon: "fallback" }],
];
const words = (s) => (s === "" ? [] : s.split(" "));

function sortedDeep(value) {
  if (Array.isArray(value)) return value.map(sortedDeep);
  if (value && typeof value === "object") {
    return Object.fromEntries(Object.keys(value).sort().map((k) => [k, sortedDeep(value[k])]));
  }
  return value;
}

test("file form: two-space indentation, keys sorted at every level", () => {
  assert.equal(text, `${JSON.stringify(sortedDeep(settings), null, 2)}\n`);
});

test("top-level values", () => {
  assert.deepEqual(Object.keys(settings), ["dns_active_group", "dns_concurrency", "dns_servers", "dns_test_domains", "dns_timeout", "version"]);
  assert.equal(settings.dns_active_group, "All");
  assert.equal(settings.dns_concurrency, 4);
  assert.equal(settings.dns_timeout, 2500);
  assert.equal(settings.version, 1);
  assert.deepEqual(settings.dns_test_domains, DEFAULT_TEST_DOMAINS);
  assert.equal(settings.dns_test_domains.length, 10);
  for (const d of settings.dns_test_domains) {
    assert.ok(isValidDomain(d) && d.split(".").length === 2, `second-level name: ${d}`);
  }
});

test("records follow the table, in order", () => {
  assert.equal(servers.length, TABLE.length);
  TABLE.forEach(([name, group, ips, ipv6, protocols, allowCors, path, extra], i) => {
    const s = servers[i];
    const label = `record ${i + 1} (${s.name})`;
    if (name !== null) assert.equal(s.name, name, label);
    assert.equal(s.group, group, label);
    assert.deepEqual(s.ips, words(ips), label);
    assert.deepEqual(s.ipv6, words(ipv6), label);
    assert.deepEqual(s.protocols, words(protocols), label);
    assert.equal(s.allowCors, allowCors, label);
    const keys = ["allowCors", "domain", "group", "ips", "ipv6", "name", "protocols", "url", ...Object.keys(extra)].sort();
    assert.deepEqual(Object.keys(s), keys, label);
    if (extra.customIcon) assert.equal(s.customIcon, extra.customIcon, label);

    const url = new URL(s.url);
    assert.equal(url.protocol, "https:", label);
    assert.equal(url.search + url.hash, "", label);
    // "(none)": no path at all, not even "/"
    assert.equal(path === "" ? s.url : url.pathname, path === "" ? `https://${url.host}` : path, label);
    assert.ok(isValidDomain(s.domain), `${label}: web domain`);
    assert.notEqual(s.domain, url.hostname, `${label}: web domain differs from the DoH host`);
  });
});

test("the eleventh record is named by its own domain", () => {
  const s = servers[10];
  assert.equal(s.name, s.name.toUpperCase());
  assert.equal(s.tlsHost, s.name.toLowerCase());
  assert.equal(s.domain, s.tlsHost);
  assert.match(s.tlsHost, /^[a-z0-9-]+\.[a-z]{2}$/);
  assert.notEqual(new URL(s.url).hostname, s.tlsHost);
});

test("addresses are valid and protocol lists agree with them", () => {
  for (const s of servers) {
    assert.ok(s.ips.length > 0 && s.ips.every(isValidIPv4), `${s.name}: IPv4`);
    assert.ok(s.ipv6.length > 0 && s.ipv6.every(isValidIPv6), `${s.name}: IPv6`);
    assert.ok(s.protocols.every((p) => PROTOCOLS.includes(p)), `${s.name}: protocol names`);
    assert.equal(new Set(s.protocols).size, s.protocols.length, `${s.name}: no repeats`);
    assert.deepEqual(s.protocols, PROTOCOLS.filter((p) => s.protocols.includes(p)), `${s.name}: list order`);
  }
  assert.equal(servers.find((s) => s.name === "Canadian Shield").ipv6[0], "2620:10A:8080::10");
  for (const name of ["Mullvad", "Mullvad Base"]) {
    const s = servers.find((r) => r.name === name);
    assert.equal(s.ips[0], s.ips[1], `${name} lists one address twice`);
  }
});

test("counts by group and by transport", () => {
  const byGroup = {};
  for (const s of servers) byGroup[s.group] = (byGroup[s.group] ?? 0) + 1;
  assert.deepEqual(byGroup, { Regional: 7, "Family & Ad-block": 5, "Security First": 3, Default: 4, "Privacy First": 8 });

  // as the page sees them once the defaults are applied
  const { vars } = applySettingsCore(settings, "app");
  const counts = Object.fromEntries(
    PROTOCOLS.map((p) => [p, getActiveIndices(vars.dnsServers, { activeProtocol: p, activeDnsGroup: "All" }).length]),
  );
  assert.deepEqual(counts, { UDP: 18, TCP: 18, DoH: 21, DoT: 19, Ping: 20 });
  const comcast = vars.dnsServers.findIndex((s) => s.name === "Comcast Xfinity");
  for (const p of PROTOCOLS) {
    assert.ok(!getActiveIndices(vars.dnsServers, { activeProtocol: p, activeDnsGroup: "All" }).includes(comcast));
  }
});
