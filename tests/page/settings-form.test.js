import { test } from "node:test";
import assert from "node:assert/strict";
import { timeoutForSave } from "../../page/src/lib/settings-form.js";

const refused = {
  ok: false,
  title: "Invalid Timeout",
  message: "The query timeout must be between 500 and 10000 ms.",
};

test("timeout field at save time", () => {
  const cases = [
    // field text, timeout in force, expected
    ["3000", 2500, { ok: true, value: 3000 }],
    ["500", 2500, { ok: true, value: 500 }],
    ["10000", 2500, { ok: true, value: 10000 }],
    ["1500ms", 2500, { ok: true, value: 1500 }], // leading integer
    ["", 4000, { ok: true, value: 2500 }], // empty, non-numeric or 0: 2500
    ["abc", 4000, { ok: true, value: 2500 }],
    ["0", 4000, { ok: true, value: 2500 }],
    ["499", 2500, refused],
    ["10001", 2500, refused],
    ["-100", 2500, refused],
    ["60000", 2500, refused], // typed
    ["60000", 60000, { ok: true, value: 60000 }], // kept from an imported file, untouched
    ["200", 200, { ok: true, value: 200 }],
  ];
  for (const [text, current, expected] of cases) {
    assert.deepEqual(timeoutForSave(text, current), expected, `${JSON.stringify(text)} with ${current} in force`);
  }
});
