#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "probe/probe_result.hpp"

namespace nimbrel {

// One DNS query over TLS to port 853 of serverIp, with serverDomain as the TLS server name.
// Connections are kept: after a successful exchange the connection goes back into a process-wide
// pool keyed by the server's socket address, so that the next call for that address measures the
// query alone. A pooled connection that has gone stale is replaced once within the same call.
asio::awaitable<ProbeResult> test_dot_dns(std::string server_ip, std::string server_domain, std::string domain,
                                          std::uint64_t timeout_ms);

}  // namespace nimbrel
