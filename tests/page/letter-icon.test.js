import { test } from "node:test";
import assert from "node:assert/strict";
import {
  letterIconHash,
  letterIconColor,
  iconLetter,
  letterIconSvg,
  generateLetterIcon,
} from "../../page/src/lib/letter-icon.js";
import { faviconUrl, needsLetterIcon } from "../../page/src/lib/sites.js";

test("colours", () => {
  const cases = [
    ["Google", { hue: 191, saturation: 76, lightness: 56 }],
    ["A", { hue: 65, saturation: 70, lightness: 60 }],
    ["", { hue: 0, saturation: 65, lightness: 55 }],
  ];
  for (const [name, colour] of cases) assert.deepEqual(letterIconColor(name), colour, name);
});

test("hash keeps the unwrapped running value", () => {
  // 32-bit wrapping of the whole value would give a different result for long names
  const name = "Foundation for Applied Privacy";
  let wrapped = 0;
  for (const ch of name) wrapped = (ch.charCodeAt(0) + ((wrapped << 5) - wrapped)) | 0;
  const hash = letterIconHash(name);
  assert.ok(Number.isSafeInteger(hash));
  assert.notEqual(hash, wrapped);
  assert.equal(letterIconHash("Ab"), 98 + ((65 << 5) - 65));
});

test("letters", () => {
  const cases = [
    ["google", "G"],
    ["Яндекс", "Я"],
    ["ßeta", "SS"],
    ["", "D"],
    [undefined, "D"],
    ["😀 DNS", "😀"],
  ];
  for (const [name, letter] of cases) assert.equal(iconLetter(name), letter);
});

test("SVG: colour and letter, decoded from the data URL", () => {
  const url = generateLetterIcon("Яндекс");
  assert.ok(url.startsWith("data:image/svg+xml;base64,"));
  const svg = Buffer.from(url.slice("data:image/svg+xml;base64,".length), "base64").toString("utf8");
  assert.equal(svg, letterIconSvg("Яндекс"));
  const { hue, saturation, lightness } = letterIconColor("Яндекс");
  assert.ok(svg.includes(`fill="hsl(${hue}, ${saturation}%, ${lightness}%)"`));
  assert.match(svg, />Я<\/text><\/svg>$/);
  assert.match(svg, /viewBox="0 0 100 100"/);
  assert.match(svg, /rx="25"/);
});

test("SVG: markup in a name stays text", () => {
  for (const name of ["<script>", "&amp;", '"x', "'x"]) {
    const svg = letterIconSvg(name);
    assert.ok(!svg.includes(`>${name[0]}<`), name);
    assert.equal((svg.match(/</g) || []).length, 5, `${name}: no added elements`);
  }
  assert.match(letterIconSvg("<b>"), />&lt;<\/text>/);
});

test("favicon address and when the letter icon is used instead", () => {
  assert.equal(
    faviconUrl("quad9.net"),
    "https://t1.gstatic.com/faviconV2?client=SOCIAL&type=FAVICON&fallback_opts=TYPE,SIZE,URL&url=http://quad9.net&size=64",
  );
  const cases = [
    ["", true],
    [undefined, true],
    ["9.9.9.9", true],
    ["999.1.22.333", true],
    ["2606:4700::1111", true],
    ["quad9.net", false],
    ["1.2.3.4.example", false],
  ];
  for (const [domain, letter] of cases) assert.equal(needsLetterIcon(domain), letter, String(domain));
});
