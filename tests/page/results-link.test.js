import { test } from "node:test";
import assert from "node:assert/strict";
import { formEncode, resultsQueryString, buildResultsLink } from "../../page/src/lib/results-link.js";
import { calculateMetric } from "../../page/src/lib/metrics.js";

const example = {
  name: "Example DNS",
  ips: ["192.0.2.53"],
  ipv6: ["2001:db8::53"],
  url: "https://dns.example/dns-query",
  samples: [12.4, null, 15.6],
  queryDomains: ["example.com", "example.net", "example.org"],
};

test("the worked example", () => {
  const figure = calculateMetric([12.4, 15.6], "optimized_average");
  assert.equal(
    resultsQueryString(example, "UDP", figure),
    "name=Example+DNS&method=UDP&ips=192.0.2.53&pings=example.com%3A12%2Cexample.org%3A16&avg=12",
  );
  assert.equal(
    buildResultsLink(example, "UDP", figure),
    "https://nimbrel.app/results/?name=Example+DNS&method=UDP&ips=192.0.2.53&pings=example.com%3A12%2Cexample.org%3A16&avg=12",
  );
});

test("endpoint key by transport", () => {
  const noSamples = { ...example, samples: [], queryDomains: [] };
  const cases = [
    [noSamples, "DoH", "name=Example+DNS&method=DoH&doh=https%3A%2F%2Fdns.example%2Fdns-query&avg=Offline"],
    [noSamples, "DoT", "name=Example+DNS&method=DoT&ips=192.0.2.53&avg=Offline"],
    [{ ...noSamples, ips: [] }, "TCP", "name=Example+DNS&method=TCP&ipv6=2001%3Adb8%3A%3A53&avg=Offline"],
    [{ ...noSamples, ips: [], ipv6: undefined }, "Ping", "name=Example+DNS&method=Ping&avg=Offline"],
    [{ ...noSamples, url: "" }, "DoH", "name=Example+DNS&method=DoH&avg=Offline"],
  ];
  for (const [server, protocol, expected] of cases) assert.equal(resultsQueryString(server, protocol, null), expected);
});

test("pings: failures and samples without a name are left out; avg", () => {
  const server = { name: "S", ips: [], samples: [null, 7.5, 3, 0], queryDomains: ["a.example", "b.example", ""] };
  assert.equal(resultsQueryString(server, "UDP", 0), "name=S&method=UDP&pings=b.example%3A8&avg=0");
  assert.equal(resultsQueryString({ name: "S", samples: [null, null] }, "UDP", undefined), "name=S&method=UDP&avg=Offline");
  const busted = { name: "S", ips: ["1.1.1.1"], samples: [20], queryDomains: ["cb-q3k9z0xa.example.com"] };
  assert.equal(resultsQueryString(busted, "UDP", 20), "name=S&method=UDP&ips=1.1.1.1&pings=cb-q3k9z0xa.example.com%3A20&avg=20");
});

test("form encoding", () => {
  const cases = [
    ["A & B", "A+%26+B"],
    ["a*b-c.d_e~f", "a*b-c.d_e%7Ef"],
    ["a+b=c?d#e/f:g,h", "a%2Bb%3Dc%3Fd%23e%2Ff%3Ag%2Ch"],
    ["Яндекс", "%D0%AF%D0%BD%D0%B4%D0%B5%D0%BA%D1%81"],
    ["😀", "%F0%9F%98%80"],
    ["<script>'\"", "%3Cscript%3E%27%22"],
    ["\ud800", "%EF%BF%BD"],
    ["", ""],
  ];
  for (const [text, encoded] of cases) assert.equal(formEncode(text), encoded, text);
  // the same bytes a browser's form serialisation produces
  for (const [text] of cases) assert.equal(formEncode(text), new URLSearchParams({ k: text }).toString().slice(2));
});
