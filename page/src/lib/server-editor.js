// The decisions of the server editor that need no page: where the edit index
// goes when a record is removed, and what a finished connection test shows
// (status line, result dialog).

/**
 * The form's edit index after the record at removedIndex is removed:
 * {clear: true} when that record was being edited (the form is emptied),
 * else {clear: false, editIndex} with a later record's index lowered by one.
 */
export function editIndexAfterRemoval(editIndex, removedIndex) {
  if (editIndex === removedIndex) return { clear: true, editIndex: -1 };
  if (editIndex > removedIndex) return { clear: false, editIndex: editIndex - 1 };
  return { clear: false, editIndex };
}

/** Colours of the status line under the form. */
export const STATUS_TONES = {
  testing: { background: "rgba(234, 179, 8, 0.1)", border: "1px solid rgba(234, 179, 8, 0.2)", color: "#eab308" },
  success: { background: "rgba(34, 197, 94, 0.1)", border: "1px solid rgba(34, 197, 94, 0.2)", color: "#22c55e" },
  failure: { background: "rgba(239, 68, 68, 0.1)", border: "1px solid rgba(239, 68, 68, 0.2)", color: "#ef4444" },
};

export const TESTING_STATUS_TEXT = "⏳ Testing server connection...";

const CORS_QUESTION = "DoH failed due to CORS. Would you like to automatically check 'Ignore CORS' and try again?";
const SAVE_ANYWAY_QUESTION = "Do you want to save this server anyway?";

/**
 * What a finished connection test shows. results: one {success, protocol,
 * error?, isCorsBlock?} per tested transport, in test order; ignoreCors: the
 * form's box. Returns
 *   {allOk: true, statusTone: "success", statusText}
 *   {allOk: false, statusTone: "failure", statusText,
 *    dialog: {title, message, confirmText, corsRetry}}
 * where corsRetry says that confirming ticks "Ignore CORS" and tests again.
 */
export function connectionTestSummary(results, ignoreCors) {
  const failed = results.filter((r) => !r.success);
  if (failed.length === 0) {
    return {
      allOk: true,
      statusTone: "success",
      statusText: `✅ Connections successful! (${results.map((r) => r.protocol).join(", ")})`,
    };
  }
  const anySucceeded = failed.length < results.length;
  const statusText = anySucceeded
    ? `⚠️ Partial Success. Failed: ${failed.map((r) => r.protocol).join(", ")}`
    : "❌ All tests failed";
  const lines = results.map((r) => `${r.protocol}: ${r.success ? "✅ OK" : `❌ ${r.error || "Failed"}`}`);
  let message = `Connection verification results:\n\n${lines.join("\n")}`;
  const corsBlocked = results.some((r) => r.protocol === "DoH" && !r.success && r.isCorsBlock);
  let dialog;
  if (corsBlocked && !ignoreCors) {
    message += `\n\n${CORS_QUESTION}`;
    dialog = { title: "CORS Blocked", message, confirmText: "Use Ignore CORS", corsRetry: true };
  } else {
    message += `\n\n${SAVE_ANYWAY_QUESTION}`;
    dialog = {
      title: anySucceeded ? "Partial Verification Failure" : "Connection Failed",
      message,
      confirmText: "Save Anyway",
      corsRetry: false,
    };
  }
  return { allOk: false, statusTone: "failure", statusText, dialog };
}

/** The dialog and status text for an unexpected error during a connection test. */
export function verificationErrorSummary(error) {
  const message = error && error.message;
  return {
    statusText: `❌ Error: ${message || "Verification failed"}`,
    dialog: {
      title: "Verification Error",
      message: `An unexpected error occurred during verification:\n${message || "Failed to connect"}\n\n${SAVE_ANYWAY_QUESTION}`,
      confirmText: "Save Anyway",
    },
  };
}

/** The text of a rejected probe call: its message, else the value itself, else "Failed to connect". */
export function rejectionText(reason) {
  if (reason && typeof reason === "object" && reason.message) return String(reason.message);
  if (reason !== undefined && reason !== null && reason !== "" && typeof reason !== "object") return String(reason);
  return "Failed to connect";
}
