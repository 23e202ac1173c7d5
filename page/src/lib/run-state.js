// The active set of a run: which catalogue entries the current transport and
// group select. Pure; the DOM side passes the live catalogue and settings.

/**
 * Indices into `servers` (dnsServers), in catalogue order, of the servers
 * active for the settings' transport and group: the server lists
 * `activeProtocol` (or has no list), and `activeDnsGroup` is "All" or exactly
 * the server's group. `settings` is any object with those two fields, such as
 * the page's state object.
 */
export function getActiveIndices(servers, settings) {
  const { activeProtocol: protocol, activeDnsGroup: group } = settings;
  const indices = [];
  servers.forEach((server, i) => {
    const protocols = server.protocols;
    const offersProtocol = !Array.isArray(protocols) || protocols.includes(protocol);
    const inGroup = group === "All" || group === server.group;
    if (offersProtocol && inGroup) indices.push(i);
  });
  return indices;
}

/** A fresh `currentLatencies`: one null per catalogue entry. */
export function emptyLatencies(servers) {
  return servers.map(() => null);
}
