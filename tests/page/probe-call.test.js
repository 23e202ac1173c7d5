import { test } from "node:test";
import assert from "node:assert/strict";
import { serverIpFor, dotServerName, probeCall, connectionTestCall } from "../../page/src/lib/probe-call.js";

test("probe address", () => {
  const cases = [
    [{ ips: ["1.1.1.1", "1.0.0.1"], ipv6: ["::1"] }, "1.1.1.1"],
    [{ ips: [], ipv6: ["2001:db8::1"] }, "2001:db8::1"],
    [{ ips: [], ipv6: [] }, undefined], // the key drops out of the call
    [{ ips: [] }, ""],
    [{}, ""],
  ];
  for (const [server, ip] of cases) assert.equal(serverIpFor(server), ip, JSON.stringify(server));
  assert.equal(JSON.stringify(probeCall("UDP", { ips: [], ipv6: [] }, "a.example", 2500).args), '{"domain":"a.example","timeoutMs":2500}');
});

test("DoT name", () => {
  const cases = [
    [{ tlsHost: "dns.sb", url: "https://doh.dns.sb/dns-query", domain: "dns.sb" }, "dns.sb"],
    [{ url: "https://dns.quad9.net/dns-query", domain: "quad9.net" }, "dns.quad9.net"],
    [{ url: "", domain: "quad9.net" }, "quad9.net"],
    [{}, ""],
    [{ url: "https://[2001:db8::53]/dns-query" }, "[2001:db8::53]"],
  ];
  for (const [server, name] of cases) assert.equal(dotServerName(server), name);
  assert.throws(() => dotServerName({ url: "not a url" }));
});

test("measured query per transport", () => {
  const server = { ips: ["9.9.9.9"], url: "https://dns.quad9.net/dns-query", domain: "quad9.net" };
  assert.deepEqual(probeCall("UDP", server, "a.example", 2500), {
    command: "test_udp_dns",
    args: { serverIp: "9.9.9.9", domain: "a.example", timeoutMs: 2500 },
  });
  assert.deepEqual(probeCall("TCP", server, "a.example", 2500).command, "test_tcp_dns");
  assert.deepEqual(probeCall("DoH", server, "a.example", 2500).args, {
    url: "https://dns.quad9.net/dns-query",
    domain: "a.example",
    timeoutMs: 2500,
  });
  assert.deepEqual(probeCall("DoT", server, "a.example", 2500).args, {
    serverIp: "9.9.9.9",
    serverDomain: "dns.quad9.net",
    domain: "a.example",
    timeoutMs: 2500,
  });
  assert.deepEqual(probeCall("Ping", server, "a.example", 2500), {
    command: "test_ping",
    args: { serverIp: "9.9.9.9", timeoutMs: 2500 },
  });
  assert.throws(() => probeCall("QUIC", server, "a.example", 2500), { message: "Unsupported active protocol: QUIC" });
});

test("connection test per transport", () => {
  const opts = { desktop: true, domain: "google.com" };
  const full = { ips: ["127.0.0.2"], ipv6: ["::1"], url: "https://dns.lab.example/dns-query", domain: "lab.example" };
  const cases = [
    ["UDP", full, opts, { command: "test_udp_dns", args: { serverIp: "127.0.0.2", domain: "google.com", timeoutMs: 3500 } }],
    ["DoT", full, opts, { command: "test_dot_dns", args: { serverIp: "127.0.0.2", serverDomain: "dns.lab.example", domain: "google.com", timeoutMs: 3500 } }],
    ["Ping", { ips: [], ipv6: ["::1"] }, opts, { command: "test_ping", args: { serverIp: "::1", timeoutMs: 3500 } }],
    ["DoH", full, opts, { command: "test_doh_dns", args: { url: full.url, domain: "google.com", timeoutMs: 3500 } }],
    ["DoH", { ...full, url: "" }, opts, { error: "No DoH URL provided" }],
    ["DoH", { ...full, url: "http://203.0.113.5/dns-query" }, opts, { error: "HTTP protocol is not supported for public DoH servers." }],
    ["DoH", full, { desktop: false, domain: "google.com" }, { browserDoh: true }],
    ["UDP", full, { desktop: false, domain: "google.com" }, { error: "Not supported on Web" }],
    ["TCP", { ips: [], url: full.url }, opts, { error: "No IP provided" }],
    ["DoT", { ips: ["127.0.0.2"], url: "::bad" }, opts, { error: "Invalid URL" }],
    ["QUIC", full, opts, { error: "Unknown protocol" }],
  ];
  for (const [protocol, server, o, expected] of cases) {
    assert.deepEqual(connectionTestCall(protocol, server, o), expected, `${protocol} ${JSON.stringify(server)}`);
  }
});
