/*
 * Checks the DNS-over-TLS probe against scripted local TLS servers on loopback addresses, each on
 * port 853. The `dot` helper runs one `test_dot_dns` call to completion on the runtime and times
 * it. `tls_server` and `per_query` build servers whose replies depend on each query's position on
 * its connection. The tests read the server's counters to check how the probe's connection pool
 * behaves: how many connections were accepted, still open or resumed, and how many queries were
 * seen. Every test uses its own address, so pooled connections from one test never serve another.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>

#include "app/runtime.hpp"
#include "probe/dot.hpp"
#include "support/run_on_runtime.hpp"
#include "support/stream_script_server.hpp"
#include "support/test_pki.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::framed_reply;
using testing::OnAccept;
using testing::StreamScript;
using testing::StreamScriptServer;
using testing::StreamServerOptions;
using testing::StreamStep;
using Steps = std::vector<StreamStep>;
using Query = std::vector<std::uint8_t>;

// Used both as a name on the test certificates and as the default server domain, so a lookup by
// name verifies unless a test changes one side.
const std::string tls_name = "dot.nimbrel.test";

// Pairs the probe's outcome with the wall-clock time of the whole call, so tests can tell time the
// probe reports apart from time it spent but did not count.
struct Timed {
  ProbeResult result;
  std::chrono::milliseconds took;
};

// Measures from before the coroutine is started until `run_on_runtime` returns, so `took` includes
// connecting, any retry on a replacement connection and every timeout.
Timed dot(const std::string& server, const std::string& server_domain = tls_name, std::uint64_t timeout_ms = 2500) {
  const auto start = std::chrono::steady_clock::now();
  ProbeResult result = testing::run_on_runtime(test_dot_dns(server, server_domain, "example.com", timeout_ms));
  return {result, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// A DoT server on port 853 of the address with a certificate from the trusted test CA for the
// test's TLS name and the address itself.
std::unique_ptr<StreamScriptServer> tls_server(const std::string& address, StreamScript script,
                                               StreamServerOptions options = {}) {
  // A certificate is issued only when the caller passed none, so cases that bring a foreign or
  // mismatched certificate keep it.
  if (!options.tls) options.tls = testing::trusted_test_ca().issue({tls_name, address});
  return std::make_unique<StreamScriptServer>(address, 853, std::move(script), std::move(options));
}

// Steps by the query's number on its connection: the first entry for query 0, and so on; the last
// entry for every later query.
StreamScript per_query(std::vector<std::function<Steps(const Query&)>> answers) {
  return [answers](const Query& query, int index) {
    // Clamps the index to the last entry: with two entries, queries 0 and 1 get their own entries
    // and query 5 gets entry 1. A replacement connection starts again at query 0.
    return answers[std::min<std::size_t>(static_cast<std::size_t>(index), answers.size() - 1)](query);
  };
}

// A prompt, well-formed framed reply to the given query, with no delay.
Steps answer(const Query& query) { return {{0ms, framed_reply(query, 29)}}; }

TEST(DotProbe, SecondCallReusesTheConnection) {
  // Uses one server for the whole test, so `connections_accepted` counts every connection the
  // probe opened to this address.
  auto server = tls_server("127.85.0.1", testing::answer_every_query());
  const Timed first = dot("127.85.0.1");
  ASSERT_TRUE(first.result) << first.result.error();
  const Timed second = dot("127.85.0.1");
  ASSERT_TRUE(second.result) << second.result.error();
  EXPECT_EQ(server->connections_accepted(), 1);
  EXPECT_EQ(server->queries_seen(), 2);
  // Two catalogue entries with the same address and another TLS name share the pooled connection.
  const Timed by_address = dot("127.85.0.1", "127.85.0.1");
  ASSERT_TRUE(by_address.result) << by_address.result.error();
  EXPECT_EQ(server->connections_accepted(), 1);
  // The pooled connection must remain open after the calls finish rather than being closed with
  // the last probe.
  EXPECT_EQ(server->wait_for_open_connections(1), 1);
}

TEST(DotProbe, ServerNameIndicationOnlyForHostNamesAndNoAlpn) {
  auto by_name = tls_server("127.85.0.2", testing::answer_every_query());
  ASSERT_TRUE(dot("127.85.0.2", tls_name).result);
  auto by_ip = tls_server("127.85.0.3", testing::answer_every_query());
  const Timed timed = dot("127.85.0.3", "127.85.0.3");  // verified against the certificate's IP name
  ASSERT_TRUE(timed.result) << timed.result.error();
  EXPECT_EQ(by_name->server_names(), std::vector<std::string>{tls_name});
  // When the server domain is an IP address, the server records an empty server name, which means
  // no SNI was sent.
  EXPECT_EQ(by_ip->server_names(), std::vector<std::string>{""});
  EXPECT_EQ(by_name->alpn_offers() + by_ip->alpn_offers(), 0);
}

TEST(DotProbe, TrailingDotNameAndTls12Server) {
  StreamServerOptions tls12;
  tls12.tls12_only = true;
  auto server = tls_server("127.85.0.4", testing::answer_every_query(), tls12);
  // The trailing dot must not reach the server: it records the name without it, and verification
  // against the certificate still succeeds.
  const Timed timed = dot("127.85.0.4", tls_name + ".");
  ASSERT_TRUE(timed.result) << timed.result.error();
  EXPECT_EQ(server->server_names(), std::vector<std::string>{tls_name});
}

TEST(DotPool, NewConnectionResumesTheServersSession) {
  // Runs once with TLS 1.3 and once with TLS 1.2 only, on two addresses, so the second pass cannot
  // pick up the first pass's pooled connection or session.
  for (const bool tls12_only : {false, true}) {
    const std::string address = tls12_only ? "127.85.0.6" : "127.85.0.5";
    StreamServerOptions options;
    options.tls12_only = tls12_only;
    options.tls = testing::trusted_test_ca().issue({tls_name, address});
    // The 50 ms delay keeps the first query busy long enough for the second to need a connection
    // of its own.
    StreamScriptServer server(address, 853, [](const Query& query, int) { return Steps{{50ms, framed_reply(query, 29)}}; },
                              options);
    // This first call leaves a pooled connection and a session that the later second connection
    // can resume.
    ASSERT_TRUE(dot(address).result);
    // Two at once: one takes the pooled connection, the other opens a second one and resumes the
    // session of the first.
    auto a = asio::co_spawn(Runtime::instance().executor(), test_dot_dns(address, tls_name, "a.test", 2500),
                            asio::use_future);
    auto b = asio::co_spawn(Runtime::instance().executor(), test_dot_dns(address, tls_name, "b.test", 2500),
                            asio::use_future);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_EQ(server.connections_accepted(), 2) << "TLS 1.2 only: " << tls12_only;
    // Exactly one of the two handshakes in this pass is a resumption: the one opened while the
    // pooled connection was busy.
    EXPECT_EQ(server.handshakes_resumed(), 1) << "TLS 1.2 only: " << tls12_only;
  }
}

TEST(DotProbe, StalePooledConnectionIsReplacedOnceWithTheClockRestarted) {
  // The pooled connection takes 300 ms to fail; its replacement answers at once.
  auto server = tls_server("127.85.0.7", per_query({answer, [](const Query&) { return Steps{{300ms, {}, true}}; }}));
  ASSERT_TRUE(dot("127.85.0.7").result);
  const Timed timed = dot("127.85.0.7");
  ASSERT_TRUE(timed.result) << timed.result.error();
  // The wall clock must include the 300 ms lost on the stale connection.
  EXPECT_GE(timed.took, 300ms);
  EXPECT_LT(*timed.result, 300u);  // the time lost on the stale connection is not counted
  EXPECT_EQ(server->connections_accepted(), 2);
  EXPECT_EQ(server->wait_for_open_connections(1), 1);
}

TEST(DotProbe, PooledConnectionClosedByTheServerWhileIdle) {
  auto server = tls_server("127.85.0.8", testing::answer_every_query());
  ASSERT_TRUE(dot("127.85.0.8").result);
  // The server drops the idle pooled connection between calls, so the next call first finds it
  // dead.
  server->close_connections();
  EXPECT_EQ(server->wait_for_open_connections(0), 0);
  const Timed timed = dot("127.85.0.8");
  ASSERT_TRUE(timed.result) << timed.result.error();  // no error reaches the caller
  EXPECT_EQ(server->connections_accepted(), 2);
}

TEST(DotProbe, ReplacementFailsTooAndItsErrorIsReturned) {
  std::atomic<bool> answering{true};
  auto server = tls_server("127.85.0.9", [&](const Query& query, int) {
    // Atomic because the script lambda reads the flag and the test body writes it. Once it is
    // false, every query, including the one on the replacement, gets a close and no reply.
    return answering ? answer(query) : Steps{{0ms, {}, true}};
  });
  ASSERT_TRUE(dot("127.85.0.9").result);
  answering = false;
  server->close_connections();
  const Timed timed = dot("127.85.0.9");
  ASSERT_FALSE(timed.result);
  // The caller gets the replacement's own read error, not a timeout or a generic message.
  EXPECT_EQ(timed.result.error(), "Failed to read DoT response length: early eof");
  EXPECT_EQ(server->connections_accepted(), 2);  // one replacement, no more
  EXPECT_EQ(server->wait_for_open_connections(0), 0);
}

TEST(DotProbe, ShortReplyOnPooledConnectionIsRetriedOnAFreshOneOnly) {
  // A framed reply too short to hold a DNS response; on its own it yields "DoT response too
  // short".
  const auto short_reply = [](const Query&) { return Steps{{0ms, {0, 5, 1, 2, 3, 4, 5}}}; };
  // Pooled: the short reply costs the connection, and the replacement answers.
  auto pooled = tls_server("127.85.0.10", per_query({answer, short_reply}));
  ASSERT_TRUE(dot("127.85.0.10").result);
  const Timed retried = dot("127.85.0.10");
  ASSERT_TRUE(retried.result) << retried.result.error();
  EXPECT_EQ(pooled->connections_accepted(), 2);
  // Fresh: no retry.
  auto fresh = tls_server("127.85.0.11", per_query({short_reply}));
  const Timed failed = dot("127.85.0.11");
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error(), "DoT response too short");
  // On a connection the call has just opened itself, a short reply is final: no second connection
  // is made.
  EXPECT_EQ(fresh->connections_accepted(), 1);
}

TEST(DotProbe, WrongIdClosesThePooledConnectionWithoutRetry) {
  // Frames a reply to the query that carries a different message ID.
  const auto wrong_id = [](const Query& query) { return Steps{{0ms, framed_reply(query, 29, /*wrong_id=*/true)}}; };
  // The third entry would answer a third query on the same connection; the test expects it never
  // to be used, because the wrong ID closes that connection.
  auto server = tls_server("127.85.0.12", per_query({answer, wrong_id, answer}));
  ASSERT_TRUE(dot("127.85.0.12").result);
  const Timed failed = dot("127.85.0.12");
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error(), "Invalid or mismatching DNS response header");
  // One accepted connection means the wrong ID caused no retry on a new connection.
  EXPECT_EQ(server->connections_accepted(), 1);
  EXPECT_EQ(server->wait_for_open_connections(0), 0);
  // The pool no longer holds the closed connection, so this call connects anew and gets query 0's
  // prompt answer.
  ASSERT_TRUE(dot("127.85.0.12").result);  // the next call opens a new connection
  EXPECT_EQ(server->connections_accepted(), 2);
}

TEST(DotProbe, LargestReplyIsReadWhole) {
  auto server = tls_server("127.85.0.13", [](const Query& query, int) {
    // Uses the largest reply size the test builds.
    auto framed = framed_reply(query, 65535);
    // Sends all but the last byte at once and the final byte 150 ms later, so the probe only
    // succeeds if it keeps reading until the full announced length has arrived.
    return Steps{{0ms, {framed.begin(), framed.end() - 1}}, {150ms, {framed.end() - 1, framed.end()}}};
  });
  const Timed timed = dot("127.85.0.13");
  ASSERT_TRUE(timed.result) << timed.result.error();
  // The reported value includes the 150 ms wait for the last byte, which shows the probe did not
  // stop at a partial body.
  EXPECT_GE(*timed.result, 150u);
}

TEST(DotProbe, FailuresOnAFreshConnection) {
  testing::TestCa stranger("Nimbrel Stranger CA");
  testing::FullBacklogListener unanswered("127.85.1.2", 853);
  auto leaf_only = stranger.issue({tls_name});
  // Sets the served chain to the leaf alone, so the client gets no issuer certificate and reports
  // "unable to get local issuer certificate" rather than the self-signed-in-chain error of the
  // case before it.
  leaf_only.chain_pem = leaf_only.cert_pem;
  struct Case {
    const char* what;
    StreamScript script;
    StreamServerOptions options;
    std::string server_domain;
    std::uint64_t timeout_ms;
    std::string error;
    int connections;  // accepted by the server
    bool on_accept_close = false;
  };
  // Builds server options that differ only in accept behaviour and certificate; an empty
  // certificate falls back to the trusted one in `tls_server`.
  const auto options = [](OnAccept on_accept, std::optional<testing::CertifiedKey> tls = {}) {
    StreamServerOptions o;
    o.on_accept = on_accept;
    o.tls = std::move(tls);
    return o;
  };
  // A script that returns the same steps for every query.
  const auto steps = [](Steps s) { return [s](const Query&, int) { return s; }; };
  const auto prefix_then = [](std::size_t announced, bool close) {
    return [announced, close](const Query& query, int) {
      auto framed = framed_reply(query, 29);
      // Overwrites the two-byte big-endian length prefix. For 100, the high byte is 0 and the low
      // byte is 100, so the prefix announces more than the reply that follows.
      framed[0] = static_cast<std::uint8_t>(announced >> 8);
      framed[1] = static_cast<std::uint8_t>(announced & 0xFF);
      return Steps{{0ms, framed, close}};
    };
  };
  const Case cases[] = {
      // 127.85.1.1: nothing listens; 127.85.1.2: the SYN goes unanswered.
      {"refused", nullptr, {}, tls_name, 2500, "TCP connect to DoT server failed: Connection refused (os error 111)", 0},
      {"unanswered connect", nullptr, {}, tls_name, 300, "TCP connect to DoT server timed out", 0},
      {"empty server name", testing::answer_every_query(), {}, "", 2500, "Invalid server domain: invalid dns name", 1},
      {"space in the name", testing::answer_every_query(), {}, "dot nimbrel.test", 2500,
       "Invalid server domain: invalid dns name", 1},
      {"empty label", testing::answer_every_query(), {}, "dot..test", 2500, "Invalid server domain: invalid dns name",
       1},
      {"label starting with a hyphen", testing::answer_every_query(), {}, "-dot.test", 2500,
       "Invalid server domain: invalid dns name", 1},
      {"bracketed IPv6", testing::answer_every_query(), {}, "[::1]", 2500, "Invalid server domain: invalid dns name",
       1},
      {"not an address", testing::answer_every_query(), {}, "127.85.1.999", 2500,
       "Invalid server domain: invalid dns name", 1},
      {"silent after accept", nullptr, options(OnAccept::silent), tls_name, 300, "TLS handshake timed out", 1},
      {"closes at once", nullptr, options(OnAccept::close_at_once), tls_name, 2500, "TLS handshake failed: early eof",
       1, true},
      {"certificate for another name", testing::answer_every_query(),
       options(OnAccept::serve, testing::trusted_test_ca().issue({"other.nimbrel.test"})), tls_name, 2500,
       "TLS handshake failed: certificate verify failed: hostname mismatch", 1},
      {"certificate without the address", testing::answer_every_query(),
       options(OnAccept::serve, testing::trusted_test_ca().issue({tls_name})), "127.85.1.12", 2500,
       "TLS handshake failed: certificate verify failed: IP address mismatch", 1},
      {"untrusted root, sent with the chain", testing::answer_every_query(),
       options(OnAccept::serve, stranger.issue({tls_name})), tls_name, 2500,
       "TLS handshake failed: certificate verify failed: self-signed certificate in certificate chain", 1},
      {"untrusted root, leaf alone", testing::answer_every_query(), options(OnAccept::serve, leaf_only), tls_name,
       2500, "TLS handshake failed: certificate verify failed: unable to get local issuer certificate", 1},
      {"never answers", steps({}), {}, tls_name, 300, "DoT length-prefix read timed out", 1},
      {"closes without answering", steps({{0ms, {}, true}}), {}, tls_name, 2500,
       "Failed to read DoT response length: early eof", 1},
      {"prefix 0", steps({{0ms, {0, 0}}}), {}, tls_name, 2500, "DoT response too short", 1},
      {"prefix 11", [](const Query& q, int) { return Steps{{0ms, framed_reply(q, 11)}}; }, {}, tls_name, 2500,
       "DoT response too short", 1},
      {"prefix larger than what follows, then silence", prefix_then(100, false), {}, tls_name, 300,
       "DoT response body read timed out", 1},
      {"prefix larger than what follows, then close", prefix_then(100, true), {}, tls_name, 2500,
       "Failed to read DoT response: early eof", 1},
      {"wrong ID", [](const Query& q, int) { return Steps{{0ms, framed_reply(q, 29, true)}}; }, {}, tls_name, 2500,
       "Invalid or mismatching DNS response header", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string address = "127.85.1." + std::to_string(++n);
    std::unique_ptr<StreamScriptServer> server;
    // The "refused" and "unanswered connect" cases have no script and the default accept mode, so
    // no server is made and nothing listens on 127.85.1.1.
    if (c.script || c.options.on_accept != OnAccept::serve) {
      // Cases that only change accept behaviour still need a script, so a normal answering one is
      // used.
      auto script = c.script ? c.script : testing::answer_every_query();
      server = tls_server(address, script, c.options);
    }
    const Timed timed = dot(address, c.server_domain, c.timeout_ms);
    ASSERT_FALSE(timed.result) << c.what << " answered " << *timed.result;
    // A close that races the ClientHello may reach the client as a reset rather than an end of stream.
    if (c.on_accept_close && timed.result.error() == "TLS handshake failed: Connection reset by peer (os error 104)")
      continue;
    EXPECT_EQ(timed.result.error(), c.error) << c.what;
    // Only errors that end in "timed out" must take at least the case's limit; the rest only need
    // a non-negative time.
    EXPECT_GE(timed.took, std::chrono::milliseconds(c.error.ends_with("timed out") ? c.timeout_ms : 0)) << c.what;
    // Connect, handshake, write, length and body: each at most the limit.
    EXPECT_LT(timed.took, std::chrono::milliseconds(5 * c.timeout_ms) + 1000ms) << c.what;
    if (server) {
      // Polls for up to 100 × 10 ms, one second, because the server may count an accepted
      // connection after the client has already failed.
      for (int i = 0; i < 100 && server->connections_accepted() < c.connections; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(server->connections_accepted(), c.connections) << c.what;
      // Whatever failed, the probe must not leave the connection open, not even in the pool.
      EXPECT_EQ(server->wait_for_open_connections(0), 0) << c.what << ": the connection was not closed";
    }
  }
}

TEST(DotPool, FiftyConcurrentCallsToTenAddressesLeaveOneConnectionPerAddress) {
  std::vector<std::unique_ptr<StreamScriptServer>> servers;
  for (int i = 0; i < 10; ++i)
    servers.push_back(tls_server("127.85.2." + std::to_string(i + 1), [](const Query& query, int) {
      // Uses a 5 ms delay per reply.
      return Steps{{5ms, framed_reply(query, 29)}};  // long enough for calls to overlap
    }));
  std::vector<std::future<ProbeResult>> calls;
  // i % 10 spreads the 50 calls evenly, five to each of the ten addresses, which is why every
  // server must see exactly five queries.
  for (int i = 0; i < 50; ++i)
    calls.push_back(asio::co_spawn(Runtime::instance().executor(),
                                   test_dot_dns("127.85.2." + std::to_string(i % 10 + 1), tls_name, "example.com", 5000),
                                   asio::use_future));
  for (auto& call : calls) {
    const ProbeResult result = call.get();
    EXPECT_TRUE(result) << result.error();
  }
  for (auto& server : servers) {
    EXPECT_EQ(server->queries_seen(), 5);
    // Only a lower bound: how many connections the burst opens depends on how the calls
    // overlapped.
    EXPECT_GE(server->connections_accepted(), 1);
    // The pool keeps one; every other connection of the burst was closed.
    EXPECT_EQ(server->wait_for_open_connections(1), 1);
  }
  // And the next round finds the pooled ones: no new connections.
  std::vector<int> accepted;
  // Records each server's count after the burst, so any connection the next round opens shows up
  // as a difference.
  for (auto& server : servers) accepted.push_back(server->connections_accepted());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(dot("127.85.2." + std::to_string(i + 1)).result);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(servers[i]->connections_accepted(), accepted[i]);
}

TEST(DotPool, TwoConcurrentCallsForOneAddressBothSucceed) {
  // The 50 ms delay keeps the first query in flight while the second one starts.
  auto server = tls_server("127.85.3.1", [](const Query& query, int) { return Steps{{50ms, framed_reply(query, 29)}}; });
  auto a = asio::co_spawn(Runtime::instance().executor(), test_dot_dns("127.85.3.1", tls_name, "a.test", 2500),
                          asio::use_future);
  auto b = asio::co_spawn(Runtime::instance().executor(), test_dot_dns("127.85.3.1", tls_name, "b.test", 2500),
                          asio::use_future);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(server->connections_accepted(), 2);  // neither waited for the other's connection
  EXPECT_EQ(server->wait_for_open_connections(1), 1);
}

}  // namespace
}  // namespace nimbrel
