// Text to HTML: the one way a value from settings, files, samples or the
// network enters markup. Both functions escape & < > " ' so the result is safe
// in element content and in quoted attribute values alike.

import { textOf } from "./text.js";

const ENTITIES = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  '"': "&quot;",
  "'": "&#39;",
};

function escapeAll(text) {
  return textOf(text ?? "").replace(/[&<>"']/g, (ch) => ENTITIES[ch]);
}

/** Escape text for element content. null and undefined become the empty text. */
export function escapeHtml(text) {
  return escapeAll(text);
}

/** Escape text for a quoted attribute value. */
export function escapeAttr(text) {
  return escapeAll(text);
}
