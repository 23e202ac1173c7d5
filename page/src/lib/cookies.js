// Cookie text handling without the DOM: the document's cookie string goes in, a value or an
// assignment string comes out.

// The value of cookie `name` in a `document.cookie` string, or "" when it is absent.
export function readCookie(cookieText, name) {
  if (!cookieText) return '';
  for (const part of String(cookieText).split(';')) {
    const eq = part.indexOf('=');
    const key = (eq < 0 ? part : part.slice(0, eq)).trim();
    if (key !== name) continue;
    const raw = eq < 0 ? '' : part.slice(eq + 1).trim();
    try {
      return decodeURIComponent(raw);
    } catch {
      return raw;
    }
  }
  return '';
}

// The string to assign to `document.cookie` so that `name` holds `value` for `days` days on
// every path. `now` is the current time in milliseconds.
export function cookieAssignment(name, value, days, now = Date.now()) {
  let text = `${name}=${encodeURIComponent(String(value))}`;
  if (days) {
    const expires = new Date(now + days * 24 * 60 * 60 * 1000);
    text += `; expires=${expires.toUTCString()}`;
  }
  return `${text}; path=/; SameSite=Lax`;
}
