#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "probe/probe_result.hpp"

namespace nimbrel {

// One DNS query over a new TCP connection to port 53 of serverIp, timed from just before the
// connect to the checked reply. Every stage (connect, write, length read, body read) has a timer of
// the full timeout of its own.
asio::awaitable<ProbeResult> test_tcp_dns(std::string server_ip, std::string domain, std::uint64_t timeout_ms);

}  // namespace nimbrel
