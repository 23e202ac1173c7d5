/*
 * Runs the UDP DNS probe against scripted datagram servers on separate loopback addresses,
 * checking its figure in milliseconds and its exact error texts. A server script maps each
 * received query to datagrams sent after given delays, so a case can mix stray replies with the
 * real one, stay silent, answer oversize or flood the probe. The local probe helper times each
 * call from outside, giving failures a duration to check against their limits.
 */
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "probe/udp.hpp"
#include "support/nimbrel_process.hpp"
#include "support/run_on_runtime.hpp"
#include "support/udp_script_server.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::reply_for;
using testing::ScriptedDatagram;
using testing::UdpScriptServer;

struct Timed {
  ProbeResult result;
  std::chrono::milliseconds took;
};

Timed probe(const std::string& server, std::uint64_t timeout_ms, const std::string& domain = "example.com") {
  const auto start = std::chrono::steady_clock::now();
  ProbeResult result = testing::run_on_runtime(test_udp_dns(server, domain, timeout_ms));
  return {result, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// A server that answers each query with one 29-byte reply after the given delay.
UdpScriptServer answering(const std::string& address, std::chrono::milliseconds delay = 0ms) {
  return UdpScriptServer(address, 53, [delay](const auto& query) {
    return std::vector<ScriptedDatagram>{{delay, reply_for(query, 29)}};
  });
}

TEST(UdpProbe, IgnoresShortAndForeignDatagramsThenTimesTheMatchingOne) {
  // The first three datagrams arrive at once and must all be skipped: a wrong ID, 11 bytes (less
  // than a header), and one byte equal to the query's first ID byte. Only the 12-byte reply, sent
  // 20 ms later, counts.
  UdpScriptServer server("127.53.0.1", 53, [](const auto& query) {
    return std::vector<ScriptedDatagram>{
        {0ms, reply_for(query, 29, /*wrong_id=*/true)},
        {0ms, reply_for(query, 11)},
        {0ms, {query[0]}},
        {20ms, reply_for(query, 12)},  // exactly a header with the right ID
    };
  });
  const Timed timed = probe("127.53.0.1", 2500);
  ASSERT_TRUE(timed.result) << timed.result.error();
  EXPECT_GE(*timed.result, 20u);
  EXPECT_LT(*timed.result, 200u);
  // One query seen: discarding stray datagrams never makes the probe send again.
  EXPECT_EQ(server.queries_seen(), 1);  // sent once, never repeated
}

TEST(UdpProbe, FigureFollowsTheServersDelay) {
  auto server = answering("127.53.0.2", 120ms);
  const Timed timed = probe("127.53.0.2", 2500);
  ASSERT_TRUE(timed.result) << timed.result.error();
  EXPECT_GE(*timed.result, 120u);
  EXPECT_LT(*timed.result, 170u);
}

TEST(UdpProbe, Failures) {
  // A 600-byte reply is expected to fail the receive with "Message too long" rather than be
  // accepted.
  UdpScriptServer oversize("127.53.0.3", 53, [](const auto& query) {
    return std::vector<ScriptedDatagram>{{0ms, reply_for(query, 600)}};
  });
  UdpScriptServer silent("127.53.0.4", 53, [](const auto&) { return std::vector<ScriptedDatagram>{}; });
  // This server answers after 30 ms, yet a 0 ms limit must still time out.
  auto quick = answering("127.53.0.5", 30ms);
  struct Case {
    const char* server;
    std::uint64_t timeout_ms;
    const char* error;
  };
  // The case with port 53 shows the server string is resolved as a host name only, so a port
  // suffix fails to resolve.
  const Case cases[] = {
      {"127.53.0.3", 2500, "UDP recv failed: Message too long (os error 90)"},
      {"127.53.0.6", 2500, "UDP recv failed: Connection refused (os error 111)"},  // nothing listens
      {"127.53.0.4", 150, "UDP query timed out"},
      {"127.53.0.5", 0, "UDP query timed out"},
      {"[::1]", 500, "Failed to resolve [::1]: failed to lookup address information: Name or service not known"},
      {"127.53.0.5:53", 500,
       "Failed to resolve 127.53.0.5:53: failed to lookup address information: Name or service not known"},
  };
  for (const auto& c : cases) {
    const Timed timed = probe(c.server, c.timeout_ms);
    ASSERT_FALSE(timed.result) << c.server << " answered " << *timed.result;
    EXPECT_EQ(timed.result.error(), c.error) << c.server;
    EXPECT_LT(timed.took, std::chrono::milliseconds(c.timeout_ms) + 1000ms) << c.server;
  }
  // The loop checks only upper bounds; this checks that the silent case waits the full 150 ms.
  EXPECT_GE(probe("127.53.0.4", 150).took, 150ms);  // the timer, not an early give-up
}

TEST(UdpProbe, TheLargestTimeoutStillWaitsForTheReply) {
  auto server = answering("127.53.0.10", 20ms);
  // The largest uint64 limit must still let the probe wait and return the reply that comes after
  // 20 ms.
  const Timed timed = probe("127.53.0.10", 18446744073709551615ull);
  ASSERT_TRUE(timed.result) << timed.result.error();
  EXPECT_GE(*timed.result, 20u);
}

TEST(UdpProbe, ReplyFromAnotherPortIsNeverSeen) {
  // The first reply carries the right ID but comes from a second socket, so the connected probe
  // socket never sees it; the real reply follows 60 ms later from the server's own socket.
  asio::io_context io;
  const auto address = asio::ip::make_address("127.53.0.7");
  asio::ip::udp::socket server(io, asio::ip::udp::endpoint(address, 53));
  // Port 0 gives this socket a port of its own, different from the server's 53.
  asio::ip::udp::socket other(io, asio::ip::udp::endpoint(address, 0));
  std::thread responder([&] {
    std::vector<std::uint8_t> query(512);
    asio::ip::udp::endpoint peer;
    // receive_from fills peer with the probe's address so both sockets can reply to it.
    query.resize(server.receive_from(asio::buffer(query), peer));
    const auto reply = reply_for(query, 29);
    other.send_to(asio::buffer(reply), peer);
    std::this_thread::sleep_for(60ms);
    server.send_to(asio::buffer(reply), peer);
  });
  const Timed timed = probe("127.53.0.7", 2500);
  responder.join();
  ASSERT_TRUE(timed.result) << timed.result.error();
  // A figure of at least 60 ms shows the probe returned on the second reply, not the first.
  EXPECT_GE(*timed.result, 60u);
}

TEST(UdpProbe, FloodOfWrongIdsCannotHoldTheProbePastItsLimit) {
  UdpScriptServer flood("127.53.0.9", 53, [](const auto& query) {
    std::vector<ScriptedDatagram> datagrams;
    // 3000 datagrams of 512 bytes, all with the wrong ID, keep the probe's socket busy for the
    // whole 300 ms limit.
    for (int i = 0; i < 3000; ++i) datagrams.push_back({0ms, reply_for(query, 512, /*wrong_id=*/true)});
    return datagrams;
  });
  const Timed timed = probe("127.53.0.9", 300);
  ASSERT_FALSE(timed.result);
  EXPECT_EQ(timed.result.error(), "UDP query timed out");
  // The timer must end the probe despite the steady stream, allowing one second over the limit.
  EXPECT_LT(timed.took, 1300ms);
}

TEST(UdpProbe, Ipv6AndHostNames) {
  auto v6 = answering("::1");
  const Timed by_literal = probe("::1", 2500);
  ASSERT_TRUE(by_literal.result) << by_literal.result.error();
  // Both servers run before "localhost" is probed, so either resolution order finds an answering
  // server.
  auto v4 = answering("127.0.0.1");
  // "localhost" resolves to ::1 or 127.0.0.1 first, depending on the system; both answer.
  const Timed by_name = probe("localhost", 2500);
  ASSERT_TRUE(by_name.result) << by_name.result.error();
}

}  // namespace
}  // namespace nimbrel
