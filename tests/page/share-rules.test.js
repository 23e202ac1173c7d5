import { test } from "node:test";
import assert from "node:assert/strict";
import { autoRedirectIndex } from "../../page/src/lib/share-rules.js";
import { isAndroidClient, isMobileClient } from "../../page/src/lib/platform-info.js";

test("auto-redirect target", () => {
  const base = {
    platform: "website",
    enabled: true,
    lastUserInteractionTime: 1000,
    lastTestFinishedTime: 1000,
    latencies: [null, 30, 12, 12, 40],
  };
  const cases = [
    [{}, 2], // fastest, lowest index on a tie; an interaction at the very end does not count
    [{ platform: "app" }, null], // never on the desktop program
    [{ platform: "web" }, 2],
    [{ enabled: false }, null],
    [{ lastUserInteractionTime: 1001 }, null],
    [{ latencies: [null, undefined] }, null],
    [{ latencies: [] }, null],
    [{ latencies: [0, 5] }, 0],
  ];
  for (const [change, expected] of cases) {
    assert.equal(autoRedirectIndex({ ...base, ...change }), expected, JSON.stringify(change));
  }
});

test("mobile and Android clients", () => {
  const cases = [
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "iPhone", 5, true, false],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8)", "Linux armv8l", 5, true, true],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "MacIntel", 5, true, false], // an iPad asking for the desktop site
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "MacIntel", 0, false, false],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "Linux x86_64", 0, false, false],
    ["custom ANDROID shell", "", 0, false, true], // the Android test ignores case, the mobile one does not
  ];
  for (const [ua, platform, touch, mobile, android] of cases) {
    assert.equal(isMobileClient(ua, platform, touch), mobile, ua);
    assert.equal(isAndroidClient(ua), android, ua);
  }
});
