/*
 * Builds the wire form of a recursive A-record query with a per-thread random ID, and checks the
 * name against DNS size limits before building. It also frames a message for stream transports,
 * accepts a reply by its header length and ID, and turns steady-clock durations into whole
 * milliseconds. checked_dns_query uses the same label split as build_dns_query, so the size it
 * checks is the size that gets built.
 */
#include "probe/dns_message.hpp"

#include <random>

namespace nimbrel {
namespace {

constexpr std::size_t max_label_bytes = 63;
constexpr std::size_t max_name_wire_bytes = 255;
// Draws between reseeds from the operating system's entropy source.
constexpr unsigned reseed_interval = 1u << 16;

// The draw counter wraps at reseed_interval, so it is zero on the first call and again after each
// 65,536 draws, and each time it is zero the engine is reseeded before drawing.
class QueryIdGenerator {
 public:
  std::uint32_t next() {
    if (draws_since_seed_ == 0) reseed();
    draws_since_seed_ = (draws_since_seed_ + 1) % reseed_interval;
    return static_cast<std::uint32_t>(engine_());
  }

 private:
  void reseed() {
    std::random_device entropy;  // getrandom(2) on Linux
    // Eight 32-bit entropy values are spread by seed_seq over the 64-bit engine's state.
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy()};
    engine_.seed(seed);
  }
  std::mt19937_64 engine_;
  unsigned draws_since_seed_ = 0;
};

// Empty labels are skipped, so "a..b." yields "a" and "b", and an empty domain yields no label,
// which encodes the root name.
template <typename OnLabel>
void for_each_label(std::string_view domain, OnLabel on_label) {
  std::size_t pos = 0;
  while (pos <= domain.size()) {
    std::size_t dot = domain.find('.', pos);
    if (dot == std::string_view::npos) dot = domain.size();
    if (dot > pos) on_label(domain.substr(pos, dot - pos));
    pos = dot + 1;
  }
}

}  // namespace

std::uint16_t next_query_id() {
  thread_local QueryIdGenerator generator;
  return static_cast<std::uint16_t>(generator.next() & 0xFFFF);
}

DnsQuery build_dns_query(std::string_view domain) {
  DnsQuery query;
  auto& m = query.message;
  m.reserve(domain.size() + 32);
  const std::uint16_t id = next_query_id();
  query.id = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF)};
  // ID, flags 0x0100 (recursion desired), one question and zero answer, authority and additional
  // records.
  m.insert(m.end(), {query.id[0], query.id[1], 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  for_each_label(domain, [&](std::string_view label) {
    m.push_back(static_cast<std::uint8_t>(label.size()));
    m.insert(m.end(), label.begin(), label.end());
  });
  // Root terminator, then QTYPE 1 (A) and QCLASS 1 (IN).
  m.insert(m.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
  return query;
}

std::expected<DnsQuery, std::string> checked_dns_query(std::string_view domain) {
  std::size_t wire_bytes = 1;  // the terminating zero byte
  bool label_too_long = false;
  for_each_label(domain, [&](std::string_view label) {
    if (label.size() > max_label_bytes) label_too_long = true;
    // For "example.com" this gives 1 + (1+7) + (1+3) = 13.
    wire_bytes += 1 + label.size();
  });
  if (label_too_long)
    return std::unexpected("Invalid domain: a label is longer than 63 bytes");
  if (wire_bytes > max_name_wire_bytes)
    return std::unexpected("Invalid domain: the name is longer than 255 bytes");
  return build_dns_query(domain);
}

std::vector<std::uint8_t> frame_for_stream(const std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> framed;
  framed.reserve(message.size() + 2);
  framed.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(message.size() & 0xFF));
  framed.insert(framed.end(), message.begin(), message.end());
  return framed;
}

bool reply_matches_query(std::span<const std::uint8_t> reply, const std::array<std::uint8_t, 2>& id) {
  // Twelve bytes is the fixed DNS header.
  return reply.size() >= 12 && reply[0] == id[0] && reply[1] == id[1];
}

std::uint64_t duration_to_millis(Clock::duration elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // For 1.2345 s this gives 1 s and 234,500,000 ns, and 1 * 1000 + 234 = 1234.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

std::uint64_t elapsed_millis(Clock::time_point start) { return duration_to_millis(Clock::now() - start); }

}  // namespace nimbrel
