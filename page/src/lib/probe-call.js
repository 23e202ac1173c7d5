// Which native probe command a query calls, with which arguments: for a
// measurement (active transport, record, name asked, timeout) and for the
// server form's connection test.

import { dohTestUrlError } from "./dns-query.js";

/**
 * The probe address of a record: its first IPv4 address, else the first IPv6
 * address when it has an ipv6 list (undefined for an empty list, so the key
 * drops out of the call), else "".
 */
export function serverIpFor(server) {
  if (Array.isArray(server.ips) && server.ips.length > 0) return server.ips[0];
  if (Array.isArray(server.ipv6)) return server.ipv6[0];
  return "";
}

/**
 * The TLS name for DoT: `tlsHost`, else the host name of `url`, else
 * `domain`, else "". Throws when `url` is set but does not parse.
 */
export function dotServerName(server) {
  if (server.tlsHost) return server.tlsHost;
  if (server.url) return new URL(server.url).hostname;
  return server.domain || "";
}

/**
 * The command and arguments of one measured query. Throws
 * "Unsupported active protocol: X" for an unknown transport.
 */
export function probeCall(protocol, server, domain, timeoutMs) {
  switch (protocol) {
    case "UDP":
      return { command: "test_udp_dns", args: { serverIp: serverIpFor(server), domain, timeoutMs } };
    case "TCP":
      return { command: "test_tcp_dns", args: { serverIp: serverIpFor(server), domain, timeoutMs } };
    case "DoH":
      return { command: "test_doh_dns", args: { url: server.url, domain, timeoutMs } };
    case "DoT":
      return {
        command: "test_dot_dns",
        args: { serverIp: serverIpFor(server), serverDomain: dotServerName(server), domain, timeoutMs },
      };
    case "Ping":
      return { command: "test_ping", args: { serverIp: serverIpFor(server), timeoutMs } };
    default:
      throw new Error(`Unsupported active protocol: ${protocol}`);
  }
}

/** Time limit of a connection test, per transport. */
export const CONNECTION_TEST_TIMEOUT_MS = 3500;

/**
 * The server form's test of one transport, up to the call:
 *   {command, args}  call it; a resolved call is a success
 *   {browserDoh: true}  DoH off the desktop: the page's own GET test
 *   {error}          the test fails with this text without a call
 * `desktop` tells whether the page runs as the desktop program; `domain` is
 * the fixed test domain.
 */
export function connectionTestCall(protocol, server, { desktop, domain }) {
  const timeoutMs = CONNECTION_TEST_TIMEOUT_MS;
  if (protocol === "DoH") {
    if (!server.url) return { error: "No DoH URL provided" };
    const urlError = dohTestUrlError(server.url);
    if (urlError) return { error: urlError };
    if (!desktop) return { browserDoh: true };
    return { command: "test_doh_dns", args: { url: server.url, domain, timeoutMs } };
  }
  if (!desktop) return { error: "Not supported on Web" };
  const ips = Array.isArray(server.ips) ? server.ips : [];
  const ipv6 = Array.isArray(server.ipv6) ? server.ipv6 : [];
  const serverIp = ips[0] || ipv6[0];
  if (!serverIp) return { error: "No IP provided" };
  switch (protocol) {
    case "UDP":
      return { command: "test_udp_dns", args: { serverIp, domain, timeoutMs } };
    case "TCP":
      return { command: "test_tcp_dns", args: { serverIp, domain, timeoutMs } };
    case "DoT": {
      let serverDomain;
      try {
        serverDomain = dotServerName(server);
      } catch (error) {
        return { error: error.message || "Failed to connect" };
      }
      return { command: "test_dot_dns", args: { serverIp, serverDomain, domain, timeoutMs } };
    }
    case "Ping":
      return { command: "test_ping", args: { serverIp, timeoutMs } };
    default:
      return { error: "Unknown protocol" };
  }
}
