import { test } from "node:test";
import assert from "node:assert/strict";
import {
  systemDnsLabels,
  systemDnsRecords,
  systemDnsRecord,
  serverPictogramSvg,
  injectSystemRecords,
  PRIMARY_STROKE,
  INACTIVE_STROKE,
} from "../../page/src/lib/system-dns.js";

const pictogramOf = (record) =>
  Buffer.from(record.customIcon.slice("data:image/svg+xml;base64,".length), "base64").toString("utf8");

test("labelling rules, first match wins", () => {
  const cases = [
    // interface, primary, name, full label
    ["Wi-Fi", true, "System DNS - Wi-Fi", "System DNS · Wi-Fi"],
    ["Ethernet 2", false, "System DNS - LAN", "System DNS · Ethernet 2 (Inactive)"],
    ["Wireless (Wi-Fi)", true, "System DNS - Wi-Fi", "System DNS · Wi-Fi"],
    ["Private DNS", true, "System DNS - Private", "System DNS · Private DNS"],
    ["tailnet.ts.net", true, "System DNS - VPN", "System DNS · Tailscale"],
    ["Tailscale", true, "System DNS - VPN", "System DNS · Tailscale"],
    ["Corp VPN Ethernet", true, "System DNS - VPN", "System DNS · Corp VPN Ethernet"], // VPN before LAN
    ["WireGuard Tunnel", true, "System DNS - VPN", "System DNS · WireGuard Tunnel"],
    ["en0", true, "System DNS - Wi-Fi", "System DNS · LAN (en0)"],
    ["en1", true, "System DNS - Wi-Fi", "System DNS · LAN (en1)"],
    ["en5", true, "System DNS - LAN", "System DNS · LAN (en5)"],
    ["enp3s0", true, "System DNS - LAN", "System DNS · LAN (enp3s0)"],
    ["En0", true, "System DNS - En0", "System DNS · En0"], // starts-with tests are case-sensitive
    ["wlan0", true, "System DNS - Wi-Fi", "System DNS · wlan0"],
    ["utun3", true, "System DNS - VPN", "System DNS · VPN (utun3)"],
    ["ipsec0", true, "System DNS - VPN", "System DNS · VPN (ipsec0)"],
    ["pdp_ip0", true, "System DNS - Cellular", "System DNS · Cellular (pdp_ip0)"],
    ["Cellular", true, "System DNS - Cellular", "System DNS · Cellular"],
    ["docker0", false, "System DNS - docker0", "System DNS · docker0 (Inactive)"],
    ["", true, "System DNS", "System DNS"],
    ["", false, "System DNS", "System DNS (Inactive)"],
    [undefined, true, "System DNS", "System DNS"],
    ["Adapter (Ethernet) (x)", true, "System DNS - LAN", "System DNS · Ethernet"],
  ];
  for (const [iface, primary, name, fullName] of cases) {
    const labels = systemDnsLabels({ ip: "192.0.2.1", interface: iface, is_primary: primary });
    assert.deepEqual([labels.name, labels.fullName], [name, fullName], String(iface));
  }
});

test("two entries: primary first, records as the table gives them", () => {
  const records = systemDnsRecords([
    { ip: "192.168.1.1", interface: "Ethernet 2", is_primary: false },
    { ip: "2001:db8::53", interface: "Wi-Fi", is_primary: true },
  ]);
  assert.equal(records[0].name, "System DNS - Wi-Fi");
  assert.deepEqual(records[0].ipv6, ["2001:db8::53"]);
  assert.deepEqual(records[0].ips, []);
  assert.equal(records[0].url, "https://[2001:db8::53]/dns-query");
  assert.ok(pictogramOf(records[0]).includes(`stroke="${PRIMARY_STROKE}"`));
  assert.deepEqual(records[1], {
    name: "System DNS - LAN",
    fullName: "System DNS · Ethernet 2 (Inactive)",
    url: "https://192.168.1.1/dns-query",
    ips: ["192.168.1.1"],
    ipv6: [],
    domain: "192.168.1.1",
    group: "System DNS",
    protocols: ["UDP", "TCP", "Ping"],
    customIcon: records[1].customIcon,
    isSystemDns: true,
    isSystemDnsPrimary: false,
  });
  assert.ok(pictogramOf(records[1]).includes(`stroke="${INACTIVE_STROKE}"`));
});

test("stable order within primary and inactive entries", () => {
  const entries = ["a", "b", "c", "d", "e"].map((ip, k) => ({ ip: `10.0.0.${k}`, interface: ip, is_primary: k % 2 === 1 }));
  assert.deepEqual(systemDnsRecords(entries).map((r) => r.domain), ["10.0.0.1", "10.0.0.3", "10.0.0.0", "10.0.0.2", "10.0.0.4"]);
});

test("a Private DNS entry offers all five transports", () => {
  assert.deepEqual(systemDnsRecord({ ip: "9.9.9.9", interface: "Private DNS", is_primary: true }).protocols, [
    "DoT",
    "DoH",
    "UDP",
    "TCP",
    "Ping",
  ]);
});

test("pictogram shape", () => {
  const svg = serverPictogramSvg(true);
  for (const part of [
    'viewBox="0 0 24 24"',
    'width="24" height="24"',
    'fill="none"',
    'stroke-width="2"',
    'stroke-linecap="round" stroke-linejoin="round"',
    '<rect x="2" y="2" width="20" height="8" rx="2" ry="2"/>',
    '<rect x="2" y="14" width="20" height="8" rx="2" ry="2"/>',
    '<line x1="6" y1="6" x2="6.01" y2="6"/>',
    '<line x1="6" y1="18" x2="6.01" y2="18"/>',
  ]) {
    assert.ok(svg.includes(part), part);
  }
  assert.notEqual(serverPictogramSvg(true), serverPictogramSvg(false));
});

test("injection puts the cached records in front and replaces older ones", () => {
  const old = { name: "System DNS", isSystemDns: true };
  const fresh = [{ name: "System DNS - LAN", isSystemDns: true }];
  const catalogue = [{ name: "A" }, old, { name: "B" }];
  assert.deepEqual(injectSystemRecords(catalogue, fresh).map((s) => s.name), ["System DNS - LAN", "A", "B"]);
});
