// Texts and choices of a result card that do not need the DOM: which icon a
// record shows, its address line, the samples heading, and which endpoint
// carries the "active testing endpoint" mark for the current transport.

import { faviconUrl, needsLetterIcon } from "./sites.js";
import { generateLetterIcon } from "./letter-icon.js";
import { textOf } from "./text.js";

/**
 * The icon of a record: its own `customIcon` unless that is "fallback";
 * the letter icon when the domain cannot be asked for a favicon; else the
 * favicon service (the DOM side falls back once to `letter` on a load error).
 * Returns {src, letter, isFavicon}.
 */
export function cardIcon(server) {
  const letter = generateLetterIcon(server.name);
  if (server.customIcon && server.customIcon !== "fallback") return { src: textOf(server.customIcon), letter, isFavicon: false };
  // An imported record may carry any value as its domain; only its text is asked for.
  const domain = server.domain ? textOf(server.domain) : "";
  if (server.customIcon === "fallback" || needsLetterIcon(domain)) return { src: letter, letter, isFavicon: false };
  return { src: faviconUrl(domain), letter, isFavicon: true };
}

/** The address line: the IPv4 addresses, else the IPv6 addresses, joined with ", "; else "". */
export function addressLine(server) {
  const ips = Array.isArray(server.ips) ? server.ips : [];
  const ipv6 = Array.isArray(server.ipv6) ? server.ipv6 : [];
  return (ips.length > 0 ? ips : ipv6).join(", ");
}

/** Heading of the details' graph: "Query Latency Samples (N Queries)", singular for one. */
export function samplesHeading(domainCount) {
  return `Query Latency Samples (${domainCount} ${domainCount === 1 ? "Query" : "Queries"})`;
}

/**
 * Which endpoint of the details carries the active mark:
 * {kind: "url"} under DoH, {kind: "ipv4", index: 0} or {kind: "ipv6", index: 0}
 * otherwise, or null when the record has no such endpoint.
 */
export function activeEndpoint(server, protocol) {
  if (protocol === "DoH") return server.url ? { kind: "url" } : null;
  if (Array.isArray(server.ips) && server.ips.length > 0) return { kind: "ipv4", index: 0 };
  if (Array.isArray(server.ipv6) && server.ipv6.length > 0) return { kind: "ipv6", index: 0 };
  return null;
}
