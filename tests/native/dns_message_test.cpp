/*
 * Checks the DNS query builder and its helpers: the wire bytes build_dns_query produces after the
 * random ID, the name encoding rules, how IDs are drawn per thread, the length limits
 * checked_dns_query enforces, reply_matches_query's header check, millisecond truncation, and
 * two-byte length framing for stream transports.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "probe/dns_message.hpp"

namespace nimbrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Drops the two ID bytes, which differ on every call, so that the rest of the message can be
// compared with fixed bytes.
Bytes without_id(const DnsQuery& query) { return Bytes(query.message.begin() + 2, query.message.end()); }

// The first two expected bytes only hold the place of the ID; the real ID is instead checked to
// sit at offsets 0 and 1.
TEST(DnsMessage, ExampleComMatchesTheWorkedExampleAfterTheId) {
  const DnsQuery query = build_dns_query("example.com");
  const Bytes expected{0xAB, 0xCD, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x65, 0x78,
                       0x61, 0x6D, 0x70, 0x6C, 0x65, 0x03, 0x63, 0x6F, 0x6D, 0x00, 0x00, 0x01, 0x00, 0x01};
  ASSERT_EQ(query.message.size(), expected.size());
  EXPECT_EQ(query.message[0], query.id[0]);
  EXPECT_EQ(query.message[1], query.id[1]);
  EXPECT_EQ(without_id(query), Bytes(expected.begin() + 2, expected.end()));
}

// Empty labels from leading, trailing or doubled dots are dropped, so an empty or all-dot name
// encodes to the single zero byte; every other label is prefixed with its byte count.
TEST(DnsMessage, NameEncodings) {
  struct Case {
    const char* domain;
    Bytes name;  // QNAME bytes
  };
  const Bytes mail{4, 'm', 'a', 'i', 'l', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
  const Case cases[] = {
      {"mail.example.com", mail},
      {"mail.example.com.", mail},
      {".mail..example.com", mail},
      {"", {0}},
      {".", {0}},
      {"...", {0}},
      // Non-ASCII names go out as their UTF-8 bytes; the length byte counts bytes.
      {"m\xC3\xBC"
       "nchen.de",
       {8, 'm', 0xC3, 0xBC, 'n', 'c', 'h', 'e', 'n', 2, 'd', 'e', 0}},
      // No case folding.
      {"ExAmple.COM", {7, 'E', 'x', 'A', 'm', 'p', 'l', 'e', 3, 'C', 'O', 'M', 0}},
  };
  for (const auto& c : cases) {
    const DnsQuery query = build_dns_query(c.domain);
    // Each expected message is the same fixed header, then the case's name bytes, then the same
    // four trailing bytes.
    Bytes expected{0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    expected.insert(expected.end(), c.name.begin(), c.name.end());
    expected.insert(expected.end(), {0x00, 0x01, 0x00, 0x01});
    EXPECT_EQ(without_id(query), expected) << "domain: " << c.domain;
  }
  // The 10 header bytes after the ID, plus the 2 ID bytes, the 1 zero byte of an empty name and
  // the 4 trailing bytes, give 17.
  EXPECT_EQ(build_dns_query("").message.size(), 17u);
}

TEST(DnsMessage, EveryQueryDrawsAFreshIdAndIdsCoverTheWholeRange) {
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 2000; ++i) {
    const DnsQuery query = build_dns_query("example.com");
    // Each ID is rebuilt from its two bytes, the first byte taken as the high one.
    ids.insert(static_cast<std::uint16_t>(query.id[0] << 8 | query.id[1]));
  }
  // 2000 draws from 65536 values: a generator stuck on a counter, a constant or a narrow range fails this.
  EXPECT_GT(ids.size(), 1900u);
  // The spread between the smallest and largest ID drawn must exceed 60000 of the 65535 possible.
  EXPECT_GT(*ids.rbegin() - *ids.begin(), 60000);
}

// Two threads draw 8 IDs each; identical sequences would mean they shared one seed or generator
// state.
TEST(DnsMessage, ThreadsDoNotShareTheirIdSequence) {
  std::vector<std::uint16_t> first, second;
  std::thread a([&] {
    for (int i = 0; i < 8; ++i) first.push_back(next_query_id());
  });
  std::thread b([&] {
    for (int i = 0; i < 8; ++i) second.push_back(next_query_id());
  });
  a.join();
  b.join();
  EXPECT_NE(first, second);  // each thread seeds from the system's entropy
}

// A label may hold 63 bytes, and one more is refused; the label limit and the whole-name limit
// each have their own error text.
TEST(DnsMessage, OverlongNamesAreRefused) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  EXPECT_TRUE(checked_dns_query(label63 + ".com"));
  const auto long_label = checked_dns_query(label64 + ".com");
  ASSERT_FALSE(long_label);
  EXPECT_EQ(long_label.error(), "Invalid domain: a label is longer than 63 bytes");

  // 4 labels of 62 bytes and one of 1 byte: 4*63 + 2 + 1 = 255 bytes on the wire, the most allowed.
  const std::string label62(62, 'b');
  const std::string longest = label62 + "." + label62 + "." + label62 + "." + label62 + ".x";
  EXPECT_TRUE(checked_dns_query(longest));
  // One more byte on the last label makes 256 bytes on the wire, one past the limit.
  const auto too_long = checked_dns_query(longest + "y");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "Invalid domain: the name is longer than 255 bytes");
}

// Only a length of at least 12 bytes and the two ID bytes are checked: the TC flag and any RCODE
// are accepted, while an 11-byte or empty reply, or a difference in either ID byte, is refused.
TEST(DnsMessage, ReplyCheck) {
  const std::array<std::uint8_t, 2> id{0x12, 0x34};
  struct Case {
    Bytes reply;
    bool accepted;
  };
  Bytes header12{0x12, 0x34, 0x81, 0x83, 0, 0, 0, 0, 0, 0, 0, 0};  // RCODE 3, QR set
  Bytes truncated = header12;
  truncated[2] |= 0x02;  // TC
  Bytes refused = header12;
  refused[3] = 0x85;  // RCODE 5
  Bytes short11(header12.begin(), header12.end() - 1);
  Bytes second_byte_differs = header12;
  second_byte_differs[1] = 0x35;
  Bytes first_byte_differs = header12;
  first_byte_differs[0] = 0x13;
  const Case cases[] = {
      {header12, true}, {truncated, true}, {refused, true}, {short11, false},
      {second_byte_differs, false}, {first_byte_differs, false}, {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_matches_query(c.reply, id), c.accepted);
}

// Conversion truncates toward zero, so 1999 microseconds gives 1, and 999999 nanoseconds adds
// nothing to 2 seconds.
TEST(DnsMessage, MillisecondsAreTruncated) {
  using namespace std::chrono;
  EXPECT_EQ(duration_to_millis(seconds(2) + nanoseconds(999'999)), 2000u);
  EXPECT_EQ(duration_to_millis(nanoseconds(999'999)), 0u);
  EXPECT_EQ(duration_to_millis(microseconds(1999)), 1u);
  EXPECT_EQ(duration_to_millis(microseconds(400)), 0u);
  EXPECT_EQ(duration_to_millis(seconds(3600) + milliseconds(7)), 3'600'007u);
}

// The prefix is the message length as two big-endian bytes: 29 for this query gives 0, then 29.
TEST(DnsMessage, StreamFramingPrefixesTheLength) {
  const DnsQuery query = build_dns_query("example.com");
  const auto framed = frame_for_stream(query.message);
  ASSERT_EQ(framed.size(), query.message.size() + 2);
  EXPECT_EQ(framed[0], 0);
  EXPECT_EQ(framed[1], 29);
  EXPECT_TRUE(std::equal(query.message.begin(), query.message.end(), framed.begin() + 2));
}

}  // namespace
}  // namespace nimbrel
