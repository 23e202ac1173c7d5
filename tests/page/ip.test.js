import { test } from "node:test";
import assert from "node:assert/strict";
import {
  isValidIPv4,
  isValidIPv6,
  splitAddressList,
  deriveServerDomain,
  buildServerFromForm,
  NAME_REQUIRED_MESSAGE,
} from "../../page/src/lib/ip.js";

test("IPv4 rule", () => {
  const valid = ["1.1.1.1", "0.0.0.0", "255.255.255.255", "001.002.003.004", "192.0.2.53"];
  const invalid = [
    "256.1.1.1",
    "1.1.1",
    "1.1.1.1.1",
    "1.1.1.1 ",
    "1.1.1.0001",
    "a.b.c.d",
    "1..1.1",
    "",
    "١.1.1.1", // Arabic-Indic digit
    null,
    11111,
  ];
  for (const ip of valid) assert.equal(isValidIPv4(ip), true, `valid: ${ip}`);
  for (const ip of invalid) assert.equal(isValidIPv4(ip), false, `invalid: ${ip}`);
});

test("IPv6 forms", () => {
  const valid = [
    "2001:db8:0:0:0:0:0:1", // eight groups
    "2620:10A:8080::10", // upper-case hex
    "2606:1a40::", // groups then ::
    "1:2:3:4:5:6:7::",
    "2606:4700:4700::1111",
    "1::2:3:4:5:6:7", // 1 + 6 groups
    "1:2:3:4:5:6::7",
    "::",
    "::1",
    "::2:3:4:5:6:7:8",
    "fe80::1%eth0",
    "fe80::0:0:1%en0",
    "fe80:::::%en0", // up to four empty parts
    "fe80::%1",
    "::ffff:192.0.2.1",
    "::ffff:0:192.0.2.1",
    "::ffff:0000:192.0.2.1",
    "::192.0.2.1",
    "::ffff:1.02.3.4", // two-digit value with a leading zero
    "2001:db8::192.0.2.1",
    "1:2:3:4::1.2.3.4",
  ];
  const invalid = [
    "1:2:3:4:5:6:7:8:9",
    "1:2:3:4:5:6:7", // seven groups, no ::
    "1::2:3:4:5:6:7:8", // eight groups plus ::
    "1:2:3:4:5:6:7::8", // more than seven groups around ::
    "1::2::3",
    ":::",
    "12345::",
    "g::1",
    "FE80::1%eth0", // the word fe80 must be lower case
    "fe80::1%", // empty zone
    "fe80::1%eth-0",
    "fe80:0:0:0:1%en0", // the zone form continues "fe80:" with colon-led parts only
    "fe80::1:2:3:4:5%en0", // five parts
    "::FFFF:1.2.3.4", // the word ffff must be lower case
    "::ffff:256.1.1.1",
    "::ffff:1.2.3.004", // leading zero before a three-digit value
    "::ffff:1.2.3",
    "1:2:3:4:5::1.2.3.4", // five groups before the dotted quad
    "1.2.3.4",
    "",
    " ::1",
    null,
  ];
  for (const ip of valid) assert.equal(isValidIPv6(ip), true, `valid: ${ip}`);
  for (const ip of invalid) assert.equal(isValidIPv6(ip), false, `invalid: ${ip}`);
});

test("address lists split at commas, trimmed, empty pieces dropped", () => {
  assert.deepEqual(splitAddressList("1.1.1.1, , 8.8.8.8"), ["1.1.1.1", "8.8.8.8"]);
  assert.deepEqual(splitAddressList(""), []);
  assert.deepEqual(splitAddressList(" ,, "), []);
});

test("derived domain of a saved server record", () => {
  const cases = [
    [["dns.example", "https://host.example/dns-query", ["9.9.9.9"], []], "dns.example"],
    [["", "https://host.example/dns-query", [], []], "host.example"],
    [["", "http://192.168.1.1/dns-query", [], []], "192.168.1.1"],
    [["", "https://host.example:8443/q", [], []], "host.example:8443"],
    [["", "host.example/q", [], []], "host.example"],
    [["", "", ["9.9.9.9", "1.1.1.1"], ["::1"]], "9.9.9.9"],
    [["", "", [], ["2606:4700::1111"]], "2606:4700::1111"],
    [["", "", [], []], ""],
  ];
  for (const [args, expected] of cases) assert.equal(deriveServerDomain(...args), expected);
});

test("server form: refusals in the form's order", () => {
  const base = { name: "X", domain: "", url: "", ipsText: "1.1.1.1", ipv6Text: "", group: "Custom", protocols: [] };
  const cases = [
    [{ ...base, name: "  " }, NAME_REQUIRED_MESSAGE],
    [{ ...base, ipsText: " ", url: "", ipv6Text: "" }, NAME_REQUIRED_MESSAGE],
    [{ ...base, domain: "localhost" }, '"localhost" is not a valid domain name.'],
    [{ ...base, ipsText: "1.1.1.1, 256.1.1.1, 300.1.1.1" }, '"256.1.1.1" is not a valid IPv4 address.'],
    [{ ...base, ipv6Text: "::1, 1::2::3" }, '"1::2::3" is not a valid IPv6 address.'],
    // the domain check comes before the address checks
    [{ ...base, domain: "bad domain", ipsText: "999.1.1.1" }, '"bad domain" is not a valid domain name.'],
  ];
  for (const [fields, message] of cases) {
    const result = buildServerFromForm(fields);
    assert.equal(result.ok, false);
    assert.equal(result.title, "Validation Error");
    assert.equal(result.message, message);
  }
});

test("server form: record built in field order", () => {
  const result = buildServerFromForm({
    name: " My DNS ",
    domain: "",
    url: " https://host.example/dns-query ",
    ipsText: "1.1.1.1, , 8.8.8.8",
    ipv6Text: "",
    group: "__NEW__",
    customGroup: "  ",
    ignoreCors: true,
    protocols: ["Ping", "DoT", "UDP"],
  });
  assert.equal(result.ok, true);
  assert.deepEqual(Object.keys(result.record), ["name", "domain", "url", "ips", "allowCors", "group", "protocols"]);
  assert.deepEqual(result.record, {
    name: "My DNS",
    domain: "host.example",
    url: "https://host.example/dns-query",
    ips: ["1.1.1.1", "8.8.8.8"],
    allowCors: false,
    group: "Custom",
    protocols: ["UDP", "DoT", "Ping"],
  });

  const v6 = buildServerFromForm({
    name: "V6",
    url: "",
    ipsText: "",
    ipv6Text: "2001:db8::1",
    group: "__NEW__",
    customGroup: "Lab",
    ignoreCors: false,
    protocols: [],
  });
  assert.deepEqual(Object.keys(v6.record), ["name", "domain", "url", "ips", "ipv6", "allowCors", "group", "protocols"]);
  assert.equal(v6.record.domain, "2001:db8::1");
  assert.equal(v6.record.group, "Lab");
  assert.equal(v6.record.allowCors, true);
  assert.deepEqual(v6.record.protocols, []);

  const byIp = buildServerFromForm({ name: "Q", ipsText: "9.9.9.9", group: "Default", protocols: ["UDP"] });
  assert.equal(byIp.record.domain, "9.9.9.9");
  assert.equal(byIp.record.url, "");
});
