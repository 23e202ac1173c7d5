import { test } from "node:test";
import assert from "node:assert/strict";
import {
  buildDnsQuery,
  dohGetUrl,
  isLocalHttpHost,
  browserDohUrlError,
  dohTestUrlError,
  DOH_URL_EXAMPLE,
} from "../../page/src/lib/dns-query.js";

const decode = (b64url) => [...Buffer.from(b64url, "base64url")];

test("query encoding", () => {
  assert.equal(buildDnsQuery("example.com"), "AAABAAABAAAAAAAAB2V4YW1wbGUDY29tAAABAAE");
  const header = [0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0];
  const tail = [0, 0, 1, 0, 1];
  const cases = [
    ["a.b", [1, 97, 1, 98]],
    ["a..b", [1, 97, 0, 1, 98]], // empty piece: a zero length byte of its own
    ["a.", [1, 97, 0]],
    ["", [0]],
    ["\u0141", [1, 0x41]], // only the low byte of a character above 255
  ];
  for (const [domain, name] of cases) {
    const encoded = buildDnsQuery(domain);
    assert.doesNotMatch(encoded, /[+/=]/);
    assert.deepEqual(decode(encoded), [...header, ...name, ...tail], domain);
  }
  // a label longer than 63 is not refused; 300 characters give the length byte 300 & 255
  assert.equal(decode(buildDnsQuery("x".repeat(300)))[12], 300 & 255);
});

test("GET address", () => {
  assert.equal(dohGetUrl("https://dns.example/dns-query", "AAA"), "https://dns.example/dns-query?dns=AAA");
  assert.equal(dohGetUrl("https://dns.example/q?x=1", "AAA"), "https://dns.example/q?x=1&dns=AAA");
});

test("local hosts for plain HTTP", () => {
  const local = ["localhost", "127.0.0.1", "[::1]", "192.168.1.1", "10.0.0.5", "172.16.0.1", "172.31.255.1"];
  const notLocal = ["172.15.0.1", "172.32.0.1", "172.160.0.1", "203.0.113.5", "127.0.0.2", "dns.example", "10example.com"];
  for (const h of local) assert.equal(isLocalHttpHost(h), true, h);
  for (const h of notLocal) assert.equal(isLocalHttpHost(h), false, h);
  // a host name that merely starts with "10." is accepted by the prefix rule
  assert.equal(isLocalHttpHost("10.example.com"), true);
});

test("browser measurement: http only for local hosts", () => {
  const refused = "HTTP protocol not supported for public DoH server.";
  const cases = [
    ["http://192.168.1.1/dns-query", null],
    ["http://[::1]:8053/dns-query", null],
    ["http://203.0.113.5/dns-query", refused],
    ["https://203.0.113.5/dns-query", null],
  ];
  for (const [url, error] of cases) assert.equal(browserDohUrlError(url), error, url);
});

test("server form: DoH URL checks before a connection test", () => {
  const cases = [
    ["https://host.example/dns-query", null],
    ["http://192.168.1.1/dns-query", null],
    ["http://localhost:8080/dns-query", null],
    ["http://203.0.113.5/dns-query", "HTTP protocol is not supported for public DoH servers."],
    ["HTTPS://host.example/dns-query", "URL must use HTTPS protocol (e.g. https://...)."],
    ["ftp://host.example/", "URL must use HTTPS protocol (e.g. https://...)."],
    ["not a url", `Invalid URL format. Please enter a valid URL (e.g. ${DOH_URL_EXAMPLE}).`],
  ];
  for (const [url, error] of cases) assert.equal(dohTestUrlError(url), error, url);
  assert.equal(new URL(DOH_URL_EXAMPLE).pathname, "/dns-query");
});
