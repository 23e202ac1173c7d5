import { test } from "node:test";
import assert from "node:assert/strict";
import { cleanDomain, isValidDomain } from "../../page/src/lib/domains.js";

test("cleanDomain normalises typed URLs and names", () => {
  const cases = [
    ["HTTPS://WWW.Example.ORG:8443/x?y#z", "Example.ORG"],
    [".example.org.", "example.org"],
    ["  http://www.example.com/  ", "example.com"],
    ["hTtP://WwW.example.com", "example.com"],
    ["example.com?q=1", "example.com"],
    ["example.com#frag", "example.com"],
    ["example.com:53", "example.com"],
    ["www.www.example.com", "www.example.com"], // only one leading "www." goes
    ["ftp://example.com", "ftp"], // other schemes are not removed; cut at ":"
    ["...", ""],
    ["   ", ""],
    ["sub.Example.COM", "sub.Example.COM"],
  ];
  for (const [input, expected] of cases) {
    assert.equal(cleanDomain(input), expected, `cleanDomain(${JSON.stringify(input)})`);
  }
});

test("domain rule", () => {
  const valid = [
    "example.com",
    "Example.ORG",
    "a.b",
    "xn--bcher-kva.example",
    "a-b.c-d.e",
    `${"a".repeat(63)}.com`,
    "1.2.3.4", // digits-only labels are allowed by the rule
  ];
  const invalid = [
    "localhost", // no dot
    "",
    "-a.com",
    "a-.com",
    "a..com",
    ".a.com",
    "a.com.",
    `${"a".repeat(64)}.com`,
    "exa mple.com",
    "exa_mple.com",
    "bücher.de",
    "a.com/",
    null,
    undefined,
  ];
  for (const d of valid) assert.equal(isValidDomain(d), true, `valid: ${d}`);
  for (const d of invalid) assert.equal(isValidDomain(d), false, `invalid: ${d}`);
});

test("cleaned input then checked: the dialog's sequence", () => {
  assert.equal(isValidDomain(cleanDomain("https://localhost:8080/")), false);
  assert.equal(isValidDomain(cleanDomain("HTTPS://WWW.Example.ORG:8443/x?y#z")), true);
});
