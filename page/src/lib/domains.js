// Test-domain input: normalising what the user typed (cleanDomain) and the
// domain rule shared by the domain list and the server form.

/**
 * Normalise a typed domain or URL to a bare host name: scheme and "www."
 * removed, path, port, query and fragment cut off, surrounding dots stripped.
 * Letter case is kept.
 */
export function cleanDomain(input) {
  let text = String(input ?? "").trim();
  text = text.replace(/^https?:\/\//i, "");
  text = text.replace(/^www\./i, "");
  for (const sep of ["/", ":", "?", "#"]) {
    const at = text.indexOf(sep);
    if (at !== -1) text = text.slice(0, at);
  }
  text = text.replace(/^\.+/, "").replace(/\.+$/, "");
  return text.trim();
}

// A label: 1 to 63 ASCII letters, digits and hyphens, no hyphen at either end.
const LABEL = "[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?";
const DOMAIN_RE = new RegExp(`^${LABEL}(?:\\.${LABEL})+$`);

/** True when the text is two or more valid labels joined by single dots. */
export function isValidDomain(text) {
  return typeof text === "string" && DOMAIN_RE.test(text);
}
