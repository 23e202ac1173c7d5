#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "probe/probe_result.hpp"

namespace nimbrel {

// The time to open (and close again) a TCP connection to port 53 of serverIp; nothing is sent.
asio::awaitable<ProbeResult> test_ping(std::string server_ip, std::uint64_t timeout_ms);

}  // namespace nimbrel
