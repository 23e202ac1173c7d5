// The letter icon of a server without a usable provider icon: the name's first
// letter, white, on a rounded square whose colour comes from a hash of the
// name. Returned as a data URL of an SVG image; the letter is escaped.

import { escapeHtml } from "./escape.js";

/**
 * The name's hash: for each UTF-16 code unit u, value = u + ((value as int32
 * << 5) as int32 - value), with the subtraction and addition unwrapped. The
 * running value stays an exact integer in a double for any practical name.
 */
export function letterIconHash(name) {
  let hash = 0;
  const text = String(name ?? "");
  for (let i = 0; i < text.length; i++) {
    hash = text.charCodeAt(i) + ((hash << 5) - hash);
  }
  return hash;
}

/** {hue, saturation, lightness} (degrees, percent, percent) of a name's icon. */
export function letterIconColor(name) {
  const a = Math.abs(letterIconHash(name));
  return { hue: a % 360, saturation: 65 + (a % 15), lightness: 55 + (a % 10) };
}

/** The first character of the name in upper case; "D" when there is none. */
export function iconLetter(name) {
  if (!name) return "D";
  const [first] = String(name);
  return first.toUpperCase();
}

/** The SVG text of a name's letter icon. */
export function letterIconSvg(name) {
  const { hue, saturation, lightness } = letterIconColor(name);
  return (
    '<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100" viewBox="0 0 100 100">' +
    `<rect width="100" height="100" rx="25" ry="25" fill="hsl(${hue}, ${saturation}%, ${lightness}%)"/>` +
    '<text x="50" y="50" dy="0.1em" fill="#ffffff" font-family="system-ui, -apple-system, sans-serif" ' +
    'font-size="55" font-weight="bold" text-anchor="middle" dominant-baseline="middle">' +
    `${escapeHtml(iconLetter(name))}</text></svg>`
  );
}

/** Base64 of a text's UTF-8 form. */
export function base64Utf8(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

/** The letter icon as a data URL. */
export function generateLetterIcon(name) {
  return `data:image/svg+xml;base64,${base64Utf8(letterIconSvg(name))}`;
}
