import { test } from "node:test";
import assert from "node:assert/strict";
import { escapeHtml, escapeAttr } from "../../page/src/lib/escape.js";

test("the five markup characters are escaped, everything else kept", () => {
  const cases = [
    [`<img src=x onerror="alert('1')">`, "&lt;img src=x onerror=&quot;alert(&#39;1&#39;)&quot;&gt;"],
    ["Tom & Jerry", "Tom &amp; Jerry"],
    ["&amp;", "&amp;amp;"],
    ["Яндекс 😀", "Яндекс 😀"],
    [42, "42"],
    [null, ""],
    [undefined, ""],
    [{ toString: "<b>", valueOf: 1 }, ""], // an imported object String() cannot convert
  ];
  for (const [text, html] of cases) {
    assert.equal(escapeHtml(text), html);
    assert.equal(escapeAttr(text), html);
  }
});
