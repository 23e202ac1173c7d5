// DNS over HTTPS from the page itself: the GET form of a query (RFC 8484,
// base64url without padding, ID 0) and the rules for which DoH URLs the page
// may request over plain HTTP.

/**
 * The A/IN query for `domain` with ID 0 and recursion desired, as unpadded
 * base64url. Labels are taken as they are: an empty piece gives a zero length
 * byte of its own, and each character contributes its low byte.
 */
export function buildDnsQuery(domain) {
  const bytes = [0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00];
  for (const label of String(domain).split(".")) {
    bytes.push(label.length & 0xff);
    for (let i = 0; i < label.length; i++) bytes.push(label.charCodeAt(i) & 0xff);
  }
  bytes.push(0x00, 0x00, 0x01, 0x00, 0x01);
  return base64Url(bytes);
}

/** Unpadded base64url of a byte list. */
export function base64Url(bytes) {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** The GET address of a DoH query: the URL plus "dns=" after "?" or "&". */
export function dohGetUrl(url, encodedQuery) {
  return `${url}${url.includes("?") ? "&" : "?"}dns=${encodedQuery}`;
}

/** Hosts that may be asked over plain "http://": loopback and private IPv4 ranges. */
export function isLocalHttpHost(host) {
  return (
    host === "localhost" ||
    host === "127.0.0.1" ||
    host === "[::1]" ||
    host.startsWith("192.168.") ||
    host.startsWith("10.") ||
    /^172\.(1[6-9]|2[0-9]|3[01])\./.test(host)
  );
}

function hostOf(url) {
  try {
    return new URL(url).hostname;
  } catch {
    return null;
  }
}

/** The browser measurement's refusal of a plain-HTTP URL on a public host; null when allowed. */
export function browserDohUrlError(url) {
  if (!url.startsWith("http://")) return null;
  const host = hostOf(url);
  return host !== null && isLocalHttpHost(host) ? null : "HTTP protocol not supported for public DoH server.";
}

/** Example shown when the server form's DoH URL does not parse. */
export const DOH_URL_EXAMPLE = "https://cloudflare-dns.com/dns-query";

/**
 * The server form's checks of a DoH URL before its connection test; the
 * error text, or null when the URL may be tested. The scheme is compared
 * case-sensitively.
 */
export function dohTestUrlError(url) {
  const host = hostOf(url);
  if (host === null) return `Invalid URL format. Please enter a valid URL (e.g. ${DOH_URL_EXAMPLE}).`;
  if (url.startsWith("http://")) {
    return isLocalHttpHost(host) ? null : "HTTP protocol is not supported for public DoH servers.";
  }
  if (!url.startsWith("https://")) return "URL must use HTTPS protocol (e.g. https://...).";
  return null;
}
