import { test } from "node:test";
import assert from "node:assert/strict";
import {
  connectionTestSummary,
  editIndexAfterRemoval,
  rejectionText,
  verificationErrorSummary,
} from "../../page/src/lib/server-editor.js";

test("edit index after a removal", () => {
  const cases = [
    // editIndex, removed, expected
    [5, 2, { clear: false, editIndex: 4 }], // a later record moves up with the list
    [2, 2, { clear: true, editIndex: -1 }], // the edited record itself: form cleared
    [1, 2, { clear: false, editIndex: 1 }], // an earlier record keeps its index
    [-1, 0, { clear: false, editIndex: -1 }], // adding: nothing to follow
  ];
  for (const [editIndex, removed, expected] of cases) {
    assert.deepEqual(editIndexAfterRemoval(editIndex, removed), expected, `${editIndex} after removing ${removed}`);
  }
});

const ok = (protocol) => ({ success: true, protocol });
const fail = (protocol, error, extra = {}) => ({ success: false, protocol, error, ...extra });

test("all transports verified: green line naming them, no dialog", () => {
  const summary = connectionTestSummary([ok("UDP"), ok("TCP"), ok("DoH")], false);
  assert.deepEqual(summary, {
    allOk: true,
    statusTone: "success",
    statusText: "✅ Connections successful! (UDP, TCP, DoH)",
  });
});

test("partial failure: red line naming the failed, dialog with one line per transport", () => {
  const results = [ok("UDP"), ok("TCP"), ok("DoH"), fail("DoT", "TLS handshake failed: bad cert"), ok("Ping")];
  const summary = connectionTestSummary(results, false);
  assert.equal(summary.statusTone, "failure");
  assert.equal(summary.statusText, "⚠️ Partial Success. Failed: DoT");
  assert.deepEqual(summary.dialog, {
    title: "Partial Verification Failure",
    message:
      "Connection verification results:\n\nUDP: ✅ OK\nTCP: ✅ OK\nDoH: ✅ OK\nDoT: ❌ TLS handshake failed: bad cert\nPing: ✅ OK" +
      "\n\nDo you want to save this server anyway?",
    confirmText: "Save Anyway",
    corsRetry: false,
  });
});

test("everything failed: 'Connection Failed', a missing error shows as Failed", () => {
  const summary = connectionTestSummary([fail("UDP", "UDP query timed out"), fail("Ping", "")], false);
  assert.equal(summary.statusText, "❌ All tests failed");
  assert.equal(summary.dialog.title, "Connection Failed");
  assert.match(summary.dialog.message, /\nUDP: ❌ UDP query timed out\nPing: ❌ Failed\n/);
});

test("a CORS block offers the retry only while Ignore CORS is off", () => {
  const results = [ok("UDP"), fail("DoH", "CORS error: ...", { isCorsBlock: true })];
  const offered = connectionTestSummary(results, false);
  assert.equal(offered.dialog.title, "CORS Blocked");
  assert.equal(offered.dialog.confirmText, "Use Ignore CORS");
  assert.equal(offered.dialog.corsRetry, true);
  assert.ok(
    offered.dialog.message.endsWith(
      "\n\nDoH failed due to CORS. Would you like to automatically check 'Ignore CORS' and try again?",
    ),
  );
  const already = connectionTestSummary(results, true);
  assert.equal(already.dialog.title, "Partial Verification Failure");
  assert.equal(already.dialog.corsRetry, false);
});

test("unexpected verification error texts", () => {
  assert.deepEqual(verificationErrorSummary(new Error("boom")), {
    statusText: "❌ Error: boom",
    dialog: {
      title: "Verification Error",
      message: "An unexpected error occurred during verification:\nboom\n\nDo you want to save this server anyway?",
      confirmText: "Save Anyway",
    },
  });
  const bare = verificationErrorSummary(undefined);
  assert.equal(bare.statusText, "❌ Error: Verification failed");
  assert.match(bare.dialog.message, /verification:\nFailed to connect\n/);
});

test("rejection texts: message, else the value, else Failed to connect", () => {
  const cases = [
    ["TCP connect failed: Connection refused (os error 111)", "TCP connect failed: Connection refused (os error 111)"],
    [new Error("from an Error"), "from an Error"],
    [{ message: "" }, "Failed to connect"],
    ["", "Failed to connect"],
    [undefined, "Failed to connect"],
    [null, "Failed to connect"],
  ];
  for (const [reason, text] of cases) assert.equal(rejectionText(reason), text, String(reason));
});
