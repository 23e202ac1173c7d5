#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "probe/probe_result.hpp"

namespace nimbrel {

// One DNS query over UDP to port 53 of serverIp, timed from just before the send to the
// first datagram that carries the query's ID.
asio::awaitable<ProbeResult> test_udp_dns(std::string server_ip, std::string domain, std::uint64_t timeout_ms);

}  // namespace nimbrel
