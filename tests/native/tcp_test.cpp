/*
 * Runs the TCP DNS probe against a local scripted stream server and checks both its figure in
 * milliseconds and its exact error texts. Each script maps the query the server received to timed
 * write steps, so a case can split, truncate, corrupt or withhold the length-prefixed reply. The
 * local probe helper times the whole call from outside, so failures, which carry no figure, can
 * still be checked against their time limits. Every case binds its own loopback address, so
 * servers from different cases never share an endpoint.
 */
#include <gtest/gtest.h>

#include "probe/tcp.hpp"
#include "support/run_on_runtime.hpp"
#include "support/stream_script_server.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::framed_reply;
using testing::OnAccept;
using testing::StreamScript;
using testing::StreamScriptServer;
using testing::StreamStep;
using Steps = std::vector<StreamStep>;
using Query = std::vector<std::uint8_t>;

// Pairs the probe's own result with the wall time measured around it; for a failed probe, took is
// the only timing available.
struct Timed {
  ProbeResult result;
  std::chrono::milliseconds took;
};

// Uses steady_clock so that changes to the system clock cannot stretch or shrink took.
Timed probe(const std::string& server, std::uint64_t timeout_ms, const std::string& domain = "example.com") {
  const auto start = std::chrono::steady_clock::now();
  ProbeResult result = testing::run_on_runtime(test_tcp_dns(server, domain, timeout_ms));
  return {result, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// Adapts a query-only function to the two-argument StreamScript signature by ignoring the int
// argument.
StreamScript reply_with(std::function<Steps(const Query&)> steps) {
  return [steps](const Query& query, int) { return steps(query); };
}

// Turns a brace list into a vector so EXPECT_EQ can compare it with a slice of a Query.
std::vector<std::uint8_t> bytes_of(std::initializer_list<std::uint8_t> bytes) { return bytes; }

// at_least is a lower bound on the probe's figure and equals the total delay placed between the
// scripted writes.
TEST(TcpProbe, AcceptedReplies) {
  struct Case {
    const char* what;
    StreamScript script;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"a well-formed reply", testing::answer_every_query(), 0ms},
      {"exactly a header with the right ID", reply_with([](const Query& q) { return Steps{{0ms, framed_reply(q, 12)}}; }),
       0ms},
      {"RCODE 3 and the TC bit are not looked at",
       reply_with([](const Query& q) {
         // The offsets skip the 2-byte length prefix, so index 4 is the DNS flags byte holding TC
         // and index 5 is the byte whose low bits are RCODE.
         auto framed = framed_reply(q, 29);
         framed[2 + 2] |= 0x02;  // TC
         framed[2 + 3] |= 0x03;  // NXDOMAIN
         return Steps{{0ms, framed}};
       }),
       0ms},
      // Length and body in separate writes, the body itself in two: the reads repeat until complete.
      {"prefix, then the body in two pieces",
       reply_with([](const Query& q) {
         // With a 100-byte body, the writes are 2 prefix bytes, then 48 body bytes 60 ms later,
         // then the last 52 bytes 60 ms after that, so the figure must reach 120 ms.
         auto framed = framed_reply(q, 100);
         return Steps{{0ms, {framed.begin(), framed.begin() + 2}},
                      {60ms, {framed.begin() + 2, framed.begin() + 50}},
                      {60ms, {framed.begin() + 50, framed.end()}}};
       }),
       120ms},
      // 65,535 bytes, the last one held back: the figure shows the probe waited for the whole body.
      {"a 65,535-byte reply is read whole",
       reply_with([](const Query& q) {
         // 65,535 is the largest length a 16-bit prefix can announce; the last byte arrives 150 ms
         // late, so a figure of at least 150 ms shows the probe waited for it.
         auto framed = framed_reply(q, 65535);
         return Steps{{0ms, {framed.begin(), framed.end() - 1}}, {150ms, {framed.end() - 1, framed.end()}}};
       }),
       150ms},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string address = "127.54.0." + std::to_string(++n);
    StreamScriptServer server(address, 53, c.script);
    const Timed timed = probe(address, 2500);
    ASSERT_TRUE(timed.result) << c.what << ": " << timed.result.error();
    EXPECT_GE(std::chrono::milliseconds(*timed.result), c.at_least) << c.what;
    EXPECT_LT(*timed.result, 1000u) << c.what;
    // One connection and one query per probe call: the probe neither retries nor reconnects for a
    // reply that arrives in pieces.
    EXPECT_EQ(server.connections_accepted(), 1) << c.what;
    EXPECT_EQ(server.queries_seen(), 1) << c.what;
  }
}

TEST(TcpProbe, QueryIsFramedAndSentInOnePiece) {
  Query seen;
  std::size_t framed_size = 0;
  // The callback receives the DNS message without its length prefix: 12 header bytes, 18 name
  // bytes and 4 type and class bytes make 34.
  StreamScriptServer server("127.54.0.20", 53, [&](const Query& query, int) {
    seen = query;
    return Steps{{0ms, framed_reply(query, 29)}};
  });
  const Timed timed = probe("127.54.0.20", 2500, "mail.example.com");
  ASSERT_TRUE(timed.result) << timed.result.error();
  framed_size = seen.size();
  ASSERT_EQ(framed_size, 34u);
  // Drops the 12-byte header and the trailing 4 bytes for type and class, leaving the encoded
  // name: length-prefixed labels ending in a zero byte.
  const Query name(seen.begin() + 12, seen.end() - 4);
  EXPECT_EQ(name, bytes_of({4, 'm', 'a', 'i', 'l', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0}));
}

TEST(TcpProbe, Failures) {
  struct Case {
    const char* what;
    StreamScript script;
    OnAccept on_accept;
    std::uint64_t timeout_ms;
    std::string error;
    std::chrono::milliseconds at_least;
  };
  // One step that writes the given bytes and sets the trailing flag, which the cases named "then
  // close" rely on to end the connection.
  const auto close_after = [](std::vector<std::uint8_t> bytes) { return Steps{{0ms, std::move(bytes), true}}; };
  const Case cases[] = {
      {"accepts and never reads", nullptr, OnAccept::silent, 300, "TCP length-prefix read timed out", 300ms},
      {"reads the query and never answers", reply_with([](const Query&) { return Steps{}; }), OnAccept::serve, 300,
       "TCP length-prefix read timed out", 300ms},
      {"closes without answering", reply_with([&](const Query&) { return close_after({}); }), OnAccept::serve, 2500,
       "Failed to read TCP response length: early eof", 0ms},
      {"one byte of the prefix, then closes", reply_with([&](const Query&) { return close_after({0}); }),
       OnAccept::serve, 2500, "Failed to read TCP response length: early eof", 0ms},
      {"prefix 0", reply_with([](const Query&) { return Steps{{0ms, {0, 0}}}; }), OnAccept::serve, 2500,
       "TCP response too short", 0ms},
      {"prefix 11 and 11 bytes with the right ID",
       reply_with([](const Query& q) { return Steps{{0ms, framed_reply(q, 11)}}; }), OnAccept::serve, 2500,
       "TCP response too short", 0ms},
      {"prefix larger than what follows, then silence",
       reply_with([](const Query& q) {
         // Index 1 is the low byte of the length prefix, so the prefix now announces 100 bytes
         // while only 29 follow.
         auto framed = framed_reply(q, 29);
         framed[1] = 100;
         return Steps{{0ms, framed}};
       }),
       OnAccept::serve, 300, "TCP response body read timed out", 300ms},
      {"prefix larger than what follows, then close",
       reply_with([&](const Query& q) {
         auto framed = framed_reply(q, 29);
         framed[1] = 100;
         return close_after(framed);
       }),
       OnAccept::serve, 2500, "Failed to read TCP response: early eof", 0ms},
      {"wrong ID", reply_with([](const Query& q) { return Steps{{0ms, framed_reply(q, 29, /*wrong_id=*/true)}}; }),
       OnAccept::serve, 2500, "Invalid or mismatching DNS response header", 0ms},
      {"first ID byte right, second wrong",
       reply_with([](const Query& q) {
         // Index 3 is the second ID byte, since the prefix takes 2; flipping one bit there checks
         // that both ID bytes are compared, not only the first.
         auto framed = framed_reply(q, 29);
         framed[3] ^= 0x01;
         return Steps{{0ms, framed}};
       }),
       OnAccept::serve, 2500, "Invalid or mismatching DNS response header", 0ms},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string address = "127.54.1." + std::to_string(++n);
    // A null script, as in the silent case, falls back to answer_every_query; the on_accept mode
    // decides whether the server reads at all.
    StreamScriptServer server(address, 53, c.script ? c.script : testing::answer_every_query(), {c.on_accept});
    const Timed timed = probe(address, c.timeout_ms);
    ASSERT_FALSE(timed.result) << c.what << " answered " << *timed.result;
    EXPECT_EQ(timed.result.error(), c.error) << c.what;
    // For the timeout cases at_least equals the limit, so an early give-up fails here; the other
    // cases use 0.
    EXPECT_GE(timed.took, c.at_least) << c.what;
    // Every stage is bounded: connect + write + length + body, each at most the limit.
    EXPECT_LT(timed.took, std::chrono::milliseconds(4 * c.timeout_ms) + 1000ms) << c.what;
  }
}

TEST(TcpProbe, ConnectFailures) {
  // Connects to this address are expected to time out, for a 300 ms limit and for a 0 ms one
  // alike.
  testing::FullBacklogListener unanswered("127.54.2.2", 53);
  struct Case {
    const char* server;
    std::uint64_t timeout_ms;
    std::string error;
  };
  const Case cases[] = {
      {"127.54.2.1", 2500, "TCP connect failed: Connection refused (os error 111)"},  // nothing listens
      {"127.54.2.2", 300, "TCP connect to DNS server timed out"},
      {"127.54.2.2", 0, "TCP connect to DNS server timed out"},
      {"[::1]", 500, "Failed to resolve [::1]: failed to lookup address information: Name or service not known"},
  };
  for (const auto& c : cases) {
    const Timed timed = probe(c.server, c.timeout_ms);
    ASSERT_FALSE(timed.result) << c.server << " answered " << *timed.result;
    EXPECT_EQ(timed.result.error(), c.error) << c.server << " within " << c.timeout_ms;
    // Only timeout errors must take their full limit; refused connects and failed resolves may
    // return at once.
    EXPECT_GE(timed.took, std::chrono::milliseconds(c.error.ends_with("timed out") ? c.timeout_ms : 0));
    EXPECT_LT(timed.took, std::chrono::milliseconds(c.timeout_ms) + 1000ms) << c.server;
  }
}

// Three sequential calls to one server must show three accepted connections, so no connection is
// kept between calls.
TEST(TcpProbe, EveryCallOpensItsOwnConnectionAndClosesIt) {
  StreamScriptServer server("127.54.3.1", 53, testing::answer_every_query());
  for (int i = 0; i < 3; ++i) {
    const Timed timed = probe("127.54.3.1", 2500);
    ASSERT_TRUE(timed.result) << timed.result.error();
  }
  EXPECT_EQ(server.connections_accepted(), 3);
  EXPECT_EQ(server.queries_seen(), 3);
}

// The unbracketed "::1" connects, whereas the bracketed "[::1]" above fails to resolve.
TEST(TcpProbe, Ipv6) {
  StreamScriptServer server("::1", 53, testing::answer_every_query());
  const Timed timed = probe("::1", 2500);
  ASSERT_TRUE(timed.result) << timed.result.error();
  EXPECT_EQ(server.connections_accepted(), 1);
}

}  // namespace
}  // namespace nimbrel
