import { test } from "node:test";
import assert from "node:assert/strict";
import { cardIcon, addressLine, samplesHeading, activeEndpoint } from "../../page/src/lib/card-content.js";
import { generateLetterIcon } from "../../page/src/lib/letter-icon.js";

test("icon choice", () => {
  const letter = (name) => generateLetterIcon(name);
  const cases = [
    [{ name: "Q", domain: "quad9.net" }, "https://t1.gstatic.com/faviconV2?client=SOCIAL&type=FAVICON&fallback_opts=TYPE,SIZE,URL&url=http://quad9.net&size=64", true],
    [{ name: "Q", domain: "9.9.9.9" }, letter("Q"), false],
    [{ name: "Q", domain: "2620:fe::fe" }, letter("Q"), false],
    [{ name: "Q", domain: "" }, letter("Q"), false],
    [{ name: "DNS4EU", domain: "joindns4.eu", customIcon: "fallback" }, letter("DNS4EU"), false],
    [{ name: "S", domain: "10.0.0.1", customIcon: "data:image/png;base64,AAAA" }, "data:image/png;base64,AAAA", false],
  ];
  for (const [server, src, isFavicon] of cases) {
    const icon = cardIcon(server);
    assert.equal(icon.src, src, JSON.stringify(server));
    assert.equal(icon.isFavicon, isFavicon);
    assert.equal(icon.letter, letter(server.name));
  }
});

test("address line and heading", () => {
  assert.equal(addressLine({ ips: ["1.1.1.1", "1.0.0.1"], ipv6: ["::1"] }), "1.1.1.1, 1.0.0.1");
  assert.equal(addressLine({ ips: [], ipv6: ["2001:db8::1", "2001:db8::2"] }), "2001:db8::1, 2001:db8::2");
  assert.equal(addressLine({}), "");
  assert.equal(samplesHeading(1), "Query Latency Samples (1 Query)");
  assert.equal(samplesHeading(10), "Query Latency Samples (10 Queries)");
  assert.equal(samplesHeading(0), "Query Latency Samples (0 Queries)");
});

test("active endpoint mark", () => {
  const full = { url: "https://d.example/dns-query", ips: ["1.1.1.1"], ipv6: ["::1"] };
  const cases = [
    [full, "DoH", { kind: "url" }],
    [full, "UDP", { kind: "ipv4", index: 0 }],
    [{ ...full, ips: [] }, "DoT", { kind: "ipv6", index: 0 }],
    [{ ...full, url: "" }, "DoH", null],
    [{ url: "x" }, "Ping", null],
  ];
  for (const [server, protocol, mark] of cases) assert.deepEqual(activeEndpoint(server, protocol), mark);
});
