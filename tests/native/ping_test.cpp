/*
 * Runs the ping probe against local listeners and checks both how it succeeds and how it fails.
 * Each call goes through `ping`, which times the whole run on the runtime, so tests can bound how
 * long a timeout really took. On success, the test checks that the probe connected and closed
 * without writing a query. On failure, it checks the exact error text and keeps the elapsed time
 * within the limit plus one second.
 */
#include <gtest/gtest.h>

#include "probe/ping.hpp"
#include "support/run_on_runtime.hpp"
#include "support/stream_script_server.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// Pairs a probe result with the wall-clock time it took, measured around the whole run on the
// runtime.
struct Timed {
  ProbeResult result;
  std::chrono::milliseconds took;
};

Timed ping(const std::string& server, std::uint64_t timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  // `run_on_runtime` blocks until the probe finishes, so the two clock readings bracket the entire
  // probe.
  ProbeResult result = testing::run_on_runtime(test_ping(server, timeout_ms));
  return {result, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

TEST(PingProbe, ConnectsToPort53AndClosesWithoutSendingAnything) {
  struct Case {
    const char* listen;
    const char* server_ip;
  };
  // One IPv4 loopback address and the IPv6 loopback, so both address families are connected to.
  const Case cases[] = {{"127.55.0.1", "127.55.0.1"}, {"::1", "::1"}};
  for (const auto& c : cases) {
    testing::StreamScriptServer server(c.listen, 53, testing::answer_every_query());
    const Timed timed = ping(c.server_ip, 2500);
    ASSERT_TRUE(timed.result) << c.server_ip << ": " << timed.result.error();
    EXPECT_LT(*timed.result, 1000u);
    // The connection reached the server and was closed before a query was ever written.
    for (int i = 0; i < 100 && server.connections_accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.connections_accepted(), 1) << c.server_ip;
    // A short grace period, so that a query written just before the close would still be counted.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.queries_seen(), 0) << c.server_ip;
  }
}

TEST(PingProbe, Failures) {
  // This listener leaves connects pending instead of accepting them, which is how the 300 ms case
  // is made to time out rather than be refused.
  testing::FullBacklogListener unanswered("127.55.1.2", 53);
  testing::StreamScriptServer listening("127.55.1.3", 53, testing::answer_every_query());
  struct Case {
    const char* server;
    std::uint64_t timeout_ms;
    std::string error;
  };
  const Case cases[] = {
      {"127.55.1.1", 2500, "TCP connect failed: Connection refused (os error 111)"},  // nothing listens
      // A refusal on loopback arrives after the connect call has returned, so a zero limit wins.
      {"127.55.1.1", 0, "TCP connect timed out"},
      {"127.55.1.2", 300, "TCP connect timed out"},
      {"127.55.1.3", 0, "TCP connect timed out"},  // a zero limit ends any connect still in progress
      {"[::1]", 500, "Failed to resolve [::1]: failed to lookup address information: Name or service not known"},
  };
  for (const auto& c : cases) {
    const Timed timed = ping(c.server, c.timeout_ms);
    ASSERT_FALSE(timed.result) << c.server << " answered " << *timed.result;
    EXPECT_EQ(timed.result.error(), c.error) << c.server << " within " << c.timeout_ms;
    // A timeout must not end early: the 300 ms case must take at least 300 ms. Cases that fail
    // with other errors have a lower bound of zero.
    EXPECT_GE(timed.took, std::chrono::milliseconds(c.error.ends_with("timed out") ? c.timeout_ms : 0));
    // Every case must end within its limit plus one second, so the 300 ms case must finish before
    // 1300 ms.
    EXPECT_LT(timed.took, std::chrono::milliseconds(c.timeout_ms) + 1000ms) << c.server;
  }
}

}  // namespace
}  // namespace nimbrel
