// The results link of a server: the product site's results page with the
// server's name, transport, measured endpoint, per-query times and figure,
// encoded as HTML form data.

import { PRODUCT_SITE, RESULTS_PATH } from "./sites.js";
import { textOf } from "./text.js";

const HEX = "0123456789ABCDEF";

/**
 * HTML form encoding: ASCII letters, digits and "*-._" stay, a space becomes
 * "+", every other byte of the UTF-8 form becomes "%XX" (upper-case hex).
 * Lone surrogates are encoded as U+FFFD.
 */
export function formEncode(text) {
  let out = "";
  for (const b of new TextEncoder().encode(textOf(text))) {
    const isAlnum = (b >= 0x30 && b <= 0x39) || (b >= 0x41 && b <= 0x5a) || (b >= 0x61 && b <= 0x7a);
    if (isAlnum || b === 0x2a || b === 0x2d || b === 0x2e || b === 0x5f) out += String.fromCharCode(b);
    else if (b === 0x20) out += "+";
    else out += `%${HEX[b >> 4]}${HEX[b & 15]}`;
  }
  return out;
}

/**
 * The results link's key/value pairs, in order, for a server record measured
 * with `protocol` and holding the figure `latency` (null or undefined: "Offline").
 */
export function resultsLinkParams(server, protocol, latency) {
  const params = [
    ["name", server.name],
    ["method", protocol],
  ];
  const ips = Array.isArray(server.ips) ? server.ips : [];
  const ipv6 = Array.isArray(server.ipv6) ? server.ipv6 : [];
  if (protocol === "DoH") {
    if (server.url) params.push(["doh", server.url]);
  } else if (ips.length > 0) {
    params.push(["ips", ips[0]]);
  } else if (ipv6.length > 0) {
    params.push(["ipv6", ipv6[0]]);
  }
  const samples = Array.isArray(server.samples) ? server.samples : [];
  const domains = Array.isArray(server.queryDomains) ? server.queryDomains : [];
  const pings = [];
  // Through text: an imported record may hold values that neither String() nor Number() convert.
  samples.forEach((sample, k) => {
    if (sample !== null && sample !== undefined && domains[k])
      pings.push(`${textOf(domains[k])}:${Math.round(Number(textOf(sample)))}`);
  });
  if (pings.length > 0) params.push(["pings", pings.join(",")]);
  params.push(["avg", latency === null || latency === undefined ? "Offline" : String(latency)]);
  return params;
}

/** The form-encoded query string of a server's results link. */
export function resultsQueryString(server, protocol, latency) {
  return resultsLinkParams(server, protocol, latency)
    .map(([key, value]) => `${key}=${formEncode(value)}`)
    .join("&");
}

/** The whole results link. */
export function buildResultsLink(server, protocol, latency, site = PRODUCT_SITE) {
  return `${site}${RESULTS_PATH}?${resultsQueryString(server, protocol, latency)}`;
}
