// Address checks of the server form and of settings import, and the pure part
// of saving the server form: splitting address lists, deriving the record's
// web domain and building the record in its field order.

import { isValidDomain } from "./domains.js";

const IPV4_RE = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

/** Dotted quad of four numbers 0..255, one to three digits each (leading zeros allowed). */
export function isValidIPv4(text) {
  if (typeof text !== "string") return false;
  const m = IPV4_RE.exec(text);
  return m !== null && m.slice(1).every((part) => Number(part) <= 255);
}

const H = "[0-9A-Fa-f]{1,4}";
// An embedded dotted quad: 0..255, at most three digits, no leading zero
// before a three-digit value.
const OCTET = "(?:25[0-5]|(?:2[0-4]|1?[0-9])?[0-9])";
const QUAD = `(?:${OCTET}\\.){3}${OCTET}`;

const IPV6_FORMS = [
  `(?:${H}:){7}${H}`, // eight groups
  `(?:${H}:){1,7}:`, // one to seven groups, then "::"
  // groups on both sides of one "::", at least one each side, at most seven in all
  `(?:${H}:){1,6}:${H}`,
  `(?:${H}:){1,5}(?::${H}){1,2}`,
  `(?:${H}:){1,4}(?::${H}){1,3}`,
  `(?:${H}:){1,3}(?::${H}){1,4}`,
  `(?:${H}:){1,2}(?::${H}){1,5}`,
  `${H}:(?::${H}){1,6}`,
  `:(?:(?::${H}){1,7}|:)`, // "::" alone or followed by one to seven groups
  `fe80:(?::[0-9A-Fa-f]{0,4}){0,4}%[0-9A-Za-z]+`, // link-local with a zone
  `::(?:ffff(?::0{1,4})?:)?${QUAD}`, // IPv4-mapped / -compatible
  `(?:${H}:){1,4}:${QUAD}`, // groups, "::", dotted quad
];
const IPV6_RE = new RegExp(`^(?:${IPV6_FORMS.join("|")})$`);

/** True when the text has one of the IPv6 forms the server form accepts. */
export function isValidIPv6(text) {
  return typeof text === "string" && IPV6_RE.test(text);
}

/** Split a comma-separated address field: pieces trimmed, empty pieces dropped. */
export function splitAddressList(text) {
  return String(text ?? "")
    .split(",")
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

/**
 * The web domain a saved server record gets: the entered domain; else the DoH
 * URL without its first "https://" and then its first "http://", cut at the
 * first "/"; else the first IPv4 address; else the first IPv6 address; else "".
 */
export function deriveServerDomain(domain, url, ips, ipv6) {
  if (domain) return domain;
  if (url) return url.replace("https://", "").replace("http://", "").split("/")[0];
  if (ips.length > 0) return ips[0];
  if (ipv6.length > 0) return ipv6[0];
  return "";
}

export const FORM_PROTOCOL_ORDER = ["UDP", "TCP", "DoH", "DoT", "Ping"];

export const NAME_REQUIRED_MESSAGE =
  "Name is required. You must also provide at least one of: DoH URL, IPv4 Address, or IPv6 Address.";

/**
 * Check the server form's fields and build the record to save.
 * fields: {name, domain, url, ipsText, ipv6Text, group, customGroup,
 *          ignoreCors, protocols (the checked transport names, any order)}.
 * Returns {ok: true, record} or {ok: false, title, message} for the refusal dialog.
 */
export function buildServerFromForm(fields) {
  const trim = (v) => String(v ?? "").trim();
  const name = trim(fields.name);
  const domain = trim(fields.domain);
  const url = trim(fields.url);
  const ipsText = trim(fields.ipsText);
  const ipv6Text = trim(fields.ipv6Text);
  let group = trim(fields.group);
  if (group === "__NEW__") group = trim(fields.customGroup) || "Custom";

  const refuse = (message) => ({ ok: false, title: "Validation Error", message });

  if (!name || (!url && !ipsText && !ipv6Text)) return refuse(NAME_REQUIRED_MESSAGE);

  const ips = splitAddressList(ipsText);
  const ipv6 = splitAddressList(ipv6Text);

  if (domain && !isValidDomain(domain)) {
    return refuse(`"${domain}" is not a valid domain name.`);
  }
  const badV4 = ips.find((ip) => !isValidIPv4(ip));
  if (badV4 !== undefined) return refuse(`"${badV4}" is not a valid IPv4 address.`);
  const badV6 = ipv6.find((ip) => !isValidIPv6(ip));
  if (badV6 !== undefined) return refuse(`"${badV6}" is not a valid IPv6 address.`);

  const checked = new Set(fields.protocols ?? []);
  const record = {
    name,
    domain: deriveServerDomain(domain, url, ips, ipv6),
    url,
    ips,
  };
  if (ipv6.length > 0) record.ipv6 = ipv6;
  record.allowCors = !fields.ignoreCors;
  record.group = group;
  record.protocols = FORM_PROTOCOL_ORDER.filter((p) => checked.has(p));
  return { ok: true, record };
}
