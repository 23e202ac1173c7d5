// The machine's own resolvers as catalogue records: ordering of the native
// list, the short and full labels from the interface name, the record fields,
// and the server pictogram (blue for an active interface, grey otherwise).

import { SYSTEM_DNS_GROUP } from "./settings-doc.js";

export const PRIMARY_STROKE = "#3da6ff";
export const INACTIVE_STROKE = "#6b7280";

/** Primary entries first, native order kept within each part. */
export function orderSystemDnsEntries(entries) {
  return [...entries.filter((e) => e.is_primary), ...entries.filter((e) => !e.is_primary)];
}

/**
 * The labels of one entry: {shortType, displayName, name, fullName}.
 * The interface name's first parenthesised part, if any, is the display name;
 * the rules below are tried in order and the first match wins.
 */
export function systemDnsLabels(entry) {
  const iface = entry.interface || "";
  const isPrivate = iface === "Private DNS";
  let display = iface;
  const paren = /\(([^)]*)\)/.exec(iface);
  if (paren) display = paren[1];

  const lower = display.toLowerCase();
  let shortType = "";
  if (isPrivate) {
    shortType = "Private";
  } else if (["vpn", ".ts.net", "tailscale", "wireguard"].some((w) => lower.includes(w))) {
    shortType = "VPN";
    if (lower.includes(".ts.net")) display = "Tailscale";
  } else if (display.startsWith("en") || lower.includes("ethernet")) {
    shortType = display === "en0" || display === "en1" ? "Wi-Fi" : "LAN";
    if (display.startsWith("en")) display = `LAN (${display})`;
  } else if (lower.includes("wi-fi") || lower.includes("wlan")) {
    shortType = "Wi-Fi";
  } else if (display.startsWith("utun") || display.startsWith("ipsec")) {
    shortType = "VPN";
    display = `VPN (${display})`;
  } else if (display.startsWith("pdp_ip") || lower.includes("cellular")) {
    shortType = "Cellular";
    if (!lower.includes("cellular")) display = `Cellular (${display})`;
  } else if (display !== "") {
    shortType = display;
  }

  let fullName = "System DNS";
  if (display !== "") fullName += ` · ${display}`;
  if (!entry.is_primary) fullName += " (Inactive)";
  const name = shortType ? `System DNS - ${shortType}` : "System DNS";
  return { shortType, displayName: display, name, fullName };
}

/** The server pictogram's SVG text. */
export function serverPictogramSvg(primary) {
  const stroke = primary ? PRIMARY_STROKE : INACTIVE_STROKE;
  return (
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="24" height="24" fill="none" ' +
    `stroke="${stroke}" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">` +
    '<rect x="2" y="2" width="20" height="8" rx="2" ry="2"/>' +
    '<rect x="2" y="14" width="20" height="8" rx="2" ry="2"/>' +
    '<line x1="6" y1="6" x2="6.01" y2="6"/>' +
    '<line x1="6" y1="18" x2="6.01" y2="18"/>' +
    "</svg>"
  );
}

/** The pictogram as a data URL. */
export function serverPictogramDataUrl(primary) {
  return `data:image/svg+xml;base64,${btoa(serverPictogramSvg(primary))}`;
}

/** One native entry {ip, interface, is_primary} as a catalogue record of the group "System DNS". */
export function systemDnsRecord(entry) {
  const ip = String(entry.ip);
  const isV6 = ip.includes(":");
  const { name, fullName } = systemDnsLabels(entry);
  const isPrivate = (entry.interface || "") === "Private DNS";
  return {
    name,
    fullName,
    url: `https://${isV6 ? `[${ip}]` : ip}/dns-query`,
    ips: isV6 ? [] : [ip],
    ipv6: isV6 ? [ip] : [],
    domain: ip,
    group: SYSTEM_DNS_GROUP,
    protocols: isPrivate ? ["DoT", "DoH", "UDP", "TCP", "Ping"] : ["UDP", "TCP", "Ping"],
    customIcon: serverPictogramDataUrl(entry.is_primary),
    isSystemDns: true,
    isSystemDnsPrimary: entry.is_primary,
  };
}

/** The native list converted for the cache: ordered, then one record per entry. */
export function systemDnsRecords(entries) {
  return orderSystemDnsEntries(entries).map(systemDnsRecord);
}

/** The catalogue with the system records in front: cached records first, then the others in order. */
export function injectSystemRecords(servers, systemRecords) {
  return [...systemRecords, ...servers.filter((s) => !(s && s.isSystemDns))];
}
