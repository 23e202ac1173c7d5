#pragma once
// The one DNS query every native probe sends, the one rule by which a reply is accepted,
// and the one conversion of a measured duration into whole milliseconds.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

using Clock = std::chrono::steady_clock;

struct DnsQuery {
  std::vector<std::uint8_t> message;  // RFC 1035 query for the A record of the name
  std::array<std::uint8_t, 2> id{};   // the two ID bytes as they stand at the start of message
};

// Builds a fresh query with a random ID. Never fails; see checked_dns_query for the size limits.
DnsQuery build_dns_query(std::string_view domain);

// The query, or an error text when the name cannot be a DNS name on the wire:
// a label over 63 bytes or a name over 255 bytes in wire form.
std::expected<DnsQuery, std::string> checked_dns_query(std::string_view domain);

// The two-byte big-endian length prefix followed by the message, in one buffer (TCP and TLS framing).
std::vector<std::uint8_t> frame_for_stream(const std::vector<std::uint8_t>& message);

// True when the reply holds a whole DNS header and starts with the query's ID bytes.
bool reply_matches_query(std::span<const std::uint8_t> reply, const std::array<std::uint8_t, 2>& id);

// Whole milliseconds elapsed since start, truncated.
std::uint64_t elapsed_millis(Clock::time_point start);
std::uint64_t duration_to_millis(Clock::duration elapsed);

// The next ID from this thread's generator (exposed for tests).
std::uint16_t next_query_id();

}  // namespace nimbrel
