// The settings dialog's reading of its timeout field at save time.
//
// The field declares 500 to 10,000 ms. A value typed outside that range is
// refused with a message, so nothing the user did not choose is stored. A value
// equal to the timeout already in force is kept even when it lies outside the
// range: a settings file may carry, say, 60,000 ms, and saving an unrelated
// change must neither refuse it nor quietly alter it.

import { parseLeadingInt } from "./settings-doc.js";

export const TIMEOUT_MIN_MS = 500;
export const TIMEOUT_MAX_MS = 10000;
export const TIMEOUT_FALLBACK_MS = 2500;

/**
 * fieldText: the field's text; current: the timeout in force.
 * Returns {ok: true, value} or {ok: false, title, message}.
 * Empty, non-numeric or 0 gives 2500 (leading-integer parsing, as stored documents are read).
 */
export function timeoutForSave(fieldText, current) {
  const parsed = parseLeadingInt(String(fieldText ?? "").trim());
  const value = parsed || TIMEOUT_FALLBACK_MS;
  if (value === current) return { ok: true, value };
  if (value < TIMEOUT_MIN_MS || value > TIMEOUT_MAX_MS) {
    return {
      ok: false,
      title: "Invalid Timeout",
      message: `The query timeout must be between ${TIMEOUT_MIN_MS} and ${TIMEOUT_MAX_MS} ms.`,
    };
  }
  return { ok: true, value };
}
