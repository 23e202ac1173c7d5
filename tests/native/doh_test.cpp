// DNS over HTTPS against servers of our own that misbehave on purpose. These run in this process,
// through the one shared client, so that ThreadSanitizer sees the client's threads at work.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/runtime.hpp"
#include "probe/dns_message.hpp"
#include "probe/doh.hpp"
#include "support/http_script_server.hpp"
#include "support/test_pki.hpp"
#include "support/udp_script_server.hpp"

namespace nimbrel {
namespace {

using testing::HttpAction;
using testing::HttpRequest;
using testing::HttpScriptServer;
using testing::http_response;
using testing::reply_for;
using Then = HttpAction::Then;

// Starts test_doh_dns on the shared runtime's executor and returns a future that receives the
// coroutine's result, so several calls can be in flight at once.
std::future<ProbeResult> start_doh(const std::string& url, std::uint64_t timeout_ms,
                                   const std::string& domain = "example.com") {
  return asio::co_spawn(Runtime::instance().executor(), test_doh_dns(url, domain, timeout_ms), asio::use_future);
}

// Blocking form of start_doh: it waits on the future, so calls made through it run one after
// another.
ProbeResult doh(const std::string& url, std::uint64_t timeout_ms = 3000, const std::string& domain = "example.com") {
  return start_doh(url, timeout_ms, domain).get();
}

// Turns a result into "ok" or its error text, so each case compares a single string.
std::string outcome_text(const ProbeResult& result) {
  return result ? "ok" : result.error();
}

// Passes the request's DNS message and the wanted size on to reply_for; only the /wrong-id route
// sets wrong_id, and it expects the header mismatch error.
std::vector<std::uint8_t> dns_reply(const HttpRequest& request, std::size_t size, bool wrong_id = false) {
  return reply_for(request.body, size, wrong_id);
}

// One server that plays every misbehaviour, chosen by the request path.
HttpAction misbehave(const HttpRequest& request) {
  // The query part is cut off before matching, so "/ok?dns=kept" is served as "/ok".
  const std::string path = request.target.substr(0, request.target.find('?'));
  const std::string dns_type = "Content-Type: application/dns-message";
  if (path == "/ok") return {http_response("200 OK", dns_reply(request, request.body.size()), {dns_type})};
  if (path == "/twelve-bytes-as-text")
    return {http_response("200 OK", dns_reply(request, 12), {"Content-Type: text/plain"})};
  if (path == "/twelve-bytes-untyped") return {http_response("200 OK", dns_reply(request, 12))};
  if (path == "/nxdomain") {
    auto reply = dns_reply(request, request.body.size());
    // Only the low four bits of byte 3 are replaced; the upper flag bits stay as reply_for set
    // them.
    reply[3] = (reply[3] & 0xF0) | 3;  // RCODE 3: the name does not exist
    return {http_response("200 OK", reply, {dns_type})};
  }
  // An empty body is shorter than the 12 bytes the header check needs, as is the 11-byte reply on
  // the next route.
  if (path == "/empty") return {http_response("200 OK", {}, {dns_type})};
  if (path == "/eleven-bytes") return {http_response("200 OK", dns_reply(request, 11), {dns_type})};
  if (path == "/wrong-id") return {http_response("200 OK", dns_reply(request, request.body.size(), true), {dns_type})};
  // The 65535-byte reply must be accepted, while the 65536-byte one must fail as a decoding error
  // in EachReplyGivesItsOutcome.
  if (path == "/largest-message") return {http_response("200 OK", dns_reply(request, 65'535), {dns_type})};
  if (path == "/one-byte-too-many") return {http_response("200 OK", dns_reply(request, 65'536), {dns_type})};
  // The status code comes from the path after "/status/", with a made-up reason phrase, so the
  // client's error text must supply its own reason for the code.
  if (path.starts_with("/status/")) return {http_response(path.substr(8) + " Whatever", {})};
  if (path == "/cut-off") {
    // Promises 100 bytes, sends 20, closes.
    std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    const auto reply = dns_reply(request, 20);
    bytes.append(reply.begin(), reply.end());
    return {bytes, Then::close};
  }
  if (path == "/cut-off-chunked") {
    // Announces a 16-byte chunk (hex 10), sends it and its CRLF, then closes without the
    // terminating zero-length chunk.
    std::string bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n";
    const auto reply = dns_reply(request, 16);
    bytes.append(reply.begin(), reply.end());
    return {bytes + "\r\n", Then::close};
  }
  if (path == "/endless") {
    // Starts with a valid reply, then never stops.
    std::string bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    const auto reply = dns_reply(request, request.body.size());
    bytes.append(reply.begin(), reply.end());
    // Then::endless_body keeps sending after the reply; the client must fail with a decoding error
    // rather than wait forever or accept the first bytes.
    return {bytes, Then::endless_body};
  }
  // Redirects to itself, so the client gives up on following redirects.
  if (path == "/loop") return {http_response("307 Temporary Redirect", {}, {"Location: /loop"})};
  if (path == "/hop") return {http_response("308 Permanent Redirect", {}, {"Location: /ok"})};
  if (path == "/to-ftp") return {http_response("302 Found", {}, {"Location: ftp://127.0.0.1:21/x"})};
  if (path == "/to-file") return {http_response("307 Temporary Redirect", {}, {"Location: file:///etc/passwd"})};
  if (path == "/redirect-without-location") return {http_response("301 Moved Permanently", {})};
  // Takes the request and never answers, so only a deadline or the client's own limit ends the
  // call.
  if (path == "/silent") return {"", Then::stay_silent};
  // Promises a 29-byte body and sends none of it.
  if (path == "/headers-then-silence")
    return {"HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\n", Then::stay_silent};
  return {http_response("404 Not Found", {})};
}

// One scripted server is created for the whole suite and deleted after its last test; server_ is
// static so that the test bodies and case tables can build URLs from it.
class DohScripted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new HttpScriptServer(misbehave); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static HttpScriptServer* server_;
};
HttpScriptServer* DohScripted::server_ = nullptr;

struct ReplyCase {
  std::string path;
  std::string expected;  // "ok" or the error text
};

// Each path runs in turn with the default 3000 ms deadline. A redirect to /ok succeeds, while a
// redirect loop, a non-HTTP target or a body that is cut short, endless or too large fails with
// the client's error text. A reply of the wrong length or ID fails the header check.
TEST_F(DohScripted, EachReplyGivesItsOutcome) {
  const std::string decoding = "Failed to read DoH response: error decoding response body";
  const std::string mismatch = "Invalid or mismatching DNS response header";
  const std::vector<ReplyCase> cases{
      {"/ok", "ok"},
      {"/twelve-bytes-as-text", "ok"},
      {"/twelve-bytes-untyped", "ok"},
      {"/nxdomain", "ok"},
      {"/largest-message", "ok"},
      {"/hop", "ok"},
      {"/empty", mismatch},
      {"/eleven-bytes", mismatch},
      {"/wrong-id", mismatch},
      {"/status/204", "DoH server returned status 204 No Content"},
      {"/status/404", "DoH server returned status 404 Not Found"},
      {"/status/500", "DoH server returned status 500 Internal Server Error"},
      {"/status/299", "DoH server returned status 299 <unknown status code>"},
      {"/status/599", "DoH server returned status 599 <unknown status code>"},
      {"/redirect-without-location", "DoH server returned status 301 Moved Permanently"},
      {"/cut-off", decoding},
      {"/cut-off-chunked", decoding},
      {"/endless", decoding},
      {"/one-byte-too-many", decoding},
      {"/loop", "DoH request failed: error following redirect for url (" + server_->url("/loop") + ")"},
      {"/to-ftp", "DoH request failed: builder error for url (ftp://127.0.0.1:21/x)"},
      {"/to-file", "DoH request failed: builder error for url (file:///etc/passwd)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_text(doh(server_->url(c.path))), c.expected) << c.path;
}

// A 300 ms deadline must end both a silent server and a stalled body well under 3 seconds.
TEST_F(DohScripted, SilenceEndsAtTheDeadline) {
  for (const char* path : {"/silent", "/headers-then-silence"}) {
    const auto before = Clock::now();
    EXPECT_EQ(outcome_text(doh(server_->url(path), 300)), "DoH query timed out") << path;
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(3)) << path;
  }
}

// With a zero deadline the call times out even though the server answers at once.
TEST_F(DohScripted, TimeoutZeroTimesOutEvenForAnAnsweringServer) {
  EXPECT_EQ(outcome_text(doh(server_->url("/ok"), 0)), "DoH query timed out");
  // The client is unharmed by the abandoned request.
  EXPECT_EQ(outcome_text(doh(server_->url("/ok"))), "ok");
}

// The query for mail.example.com is 12 header bytes, an 18-byte name and 4 more bytes, 34 in all,
// sent as the raw POST body.
TEST(DohRequest, CarriesTheQueryAsTheBodyOfAPlainPost) {
  HttpScriptServer server(misbehave);
  // The URL is used unchanged: its query part stays, nothing is added.
  ASSERT_EQ(outcome_text(doh(server.url("/ok?dns=kept"), 3000, "mail.example.com")), "ok");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/ok?dns=kept");
  EXPECT_EQ(request.header("Content-Type"), "application/dns-message");
  EXPECT_EQ(request.header("Accept"), "application/dns-message");
  EXPECT_EQ(request.header("Content-Length"), "34");
  EXPECT_FALSE(request.header("User-Agent"));
  EXPECT_FALSE(request.header("Accept-Encoding"));
  EXPECT_FALSE(request.header("Expect"));
  // The DNS message itself, without length prefix or encoding: header after the ID, then the name.
  const std::vector<std::uint8_t> after_id{0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           4,    'm',  'a',  'i',  'l',  7,    'e',  'x',  'a',  'm',
                                           'p',  'l',  'e',  3,    'c',  'o',  'm',  0,    0,    1,
                                           0,    1};
  ASSERT_EQ(request.body.size(), 34u);
  EXPECT_EQ(std::vector<std::uint8_t>(request.body.begin() + 2, request.body.end()), after_id);
}

// Five calls in a row to one server must all travel over the single connection it accepted.
TEST(DohPool, LaterCallsReuseTheFirstCallsConnection) {
  HttpScriptServer server(misbehave);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(outcome_text(doh(server.url("/ok"))), "ok");
  EXPECT_EQ(server.connections_accepted(), 1);
  // A failed call leaves the pool usable.
  EXPECT_EQ(outcome_text(doh(server.url("/status/500"))), "DoH server returned status 500 Internal Server Error");
  EXPECT_EQ(outcome_text(doh(server.url("/ok"))), "ok");
}

TEST(DohPool, ConcurrentHttp1CallsAllSucceed) {
  HttpScriptServer server([](const HttpRequest& request) {
    HttpAction action = misbehave(request);
    action.delay = std::chrono::milliseconds(50);  // keeps them in flight together
    return action;
  });
  std::vector<std::future<ProbeResult>> calls;
  // All eight calls are started before any is awaited.
  for (int i = 0; i < 8; ++i) calls.push_back(start_doh(server.url("/ok"), 5000));
  for (auto& call : calls) EXPECT_EQ(outcome_text(call.get()), "ok");
  // HTTP/1.1 carries one request at a time: the calls in flight together needed several connections.
  EXPECT_GT(server.connections_accepted(), 1);
  EXPECT_EQ(server.requests().size(), 8u);
}

// Each bad URL is tried with both a zero and a 3000 ms deadline and must give the same builder
// error; the ftp and gopher URLs point at the live server's port, which must see no connection.
TEST(DohUrl, UnusableUrlsFailBeforeAnyTraffic) {
  HttpScriptServer server(misbehave);
  const std::string port = std::to_string(server.port());
  const std::vector<ReplyCase> cases{
      {"not a url", "DoH request failed: builder error"},
      {"", "DoH request failed: builder error"},
      {"https://", "DoH request failed: builder error"},
      {"http://[::1/dns-query", "DoH request failed: builder error"},
      {"ftp://127.0.0.1:" + port + "/dns-query",
       "DoH request failed: builder error for url (ftp://127.0.0.1:" + port + "/dns-query)"},
      {"gopher://127.0.0.1:" + port, "DoH request failed: builder error for url (gopher://127.0.0.1:" + port + "/)"},
      {"file:///etc/hosts", "DoH request failed: builder error for url (file:///etc/hosts)"},
  };
  // The gopher case shows that the error names the URL with a "/" path added.
  for (const auto& c : cases) {
    // Known before any traffic, so reported as such even when no time at all is allowed.
    for (std::uint64_t timeout : {0, 3000}) EXPECT_EQ(outcome_text(doh(c.path, timeout)), c.expected) << c.path;
  }
  EXPECT_EQ(server.connections_accepted(), 0);
}

// The scheme is written in upper case and without a path; the error must name the URL with the
// scheme lower-cased and a "/" path.
TEST(DohUrl, ErrorsNameTheNormalisedUrl) {
  // A port nothing listens on: taken and released at once.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(probe);
  const std::string port = std::to_string(ntohs(address.sin_port));
  EXPECT_EQ(outcome_text(doh("HTTP://127.0.0.1:" + port)),
            "DoH request failed: error sending request for url (http://127.0.0.1:" + port + "/)");
}

// connecting targets a port that takes no connection, while waiting and reading target the silent
// routes with 15 s deadlines. All three must end with an error other than the timeout text:
// connecting no earlier than 4.5 s after the start, and the other two by a point at least 9.5 s
// after the start.
TEST(DohLimits, TheClientsOwnLimitsEndCallsWithLongDeadlines) {
  testing::UnansweredPort unanswered;
  HttpScriptServer server(misbehave);
  const std::string never_connects = "http://127.0.0.1:" + std::to_string(unanswered.port()) + "/dns-query";
  // Both limits run out together, to keep the suite short.
  const auto before = Clock::now();
  auto connecting = start_doh(never_connects, 8000);
  auto waiting = start_doh(server.url("/silent"), 15000);
  auto reading = start_doh(server.url("/headers-then-silence"), 15000);
  EXPECT_EQ(outcome_text(connecting.get()), "DoH request failed: error sending request for url (" + never_connects + ")");
  // The 5-second connection limit, not the 8-second deadline.
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(4500));
  EXPECT_EQ(outcome_text(waiting.get()),
            "DoH request failed: error sending request for url (" + server.url("/silent") + ")");
  EXPECT_EQ(outcome_text(reading.get()), "Failed to read DoH response: error decoding response body");
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(9500));
  // A deadline shorter than the connection limit wins.
  EXPECT_EQ(outcome_text(doh(never_connects, 500)), "DoH query timed out");
}

// Pairs the issued chain and key into the identity the TLS server presents.
testing::TlsIdentity identity_for(const testing::CertifiedKey& key) { return {key.chain_pem, key.key_pem}; }

// Over TLS a server that picks HTTP/1.1 by ALPN gets HTTP/1.1: pooled, one request at a time.
TEST(DohTls, Http1ChosenByAlpnIsPooledButNotShared) {
  const auto identity = identity_for(testing::trusted_test_ca().issue({"127.0.0.1"}));
  HttpScriptServer server(misbehave, identity);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(outcome_text(doh(server.url("/ok"), 5000)), "ok");
  EXPECT_EQ(server.connections_accepted(), 1);

  // A 100 ms delay keeps the six calls in flight together, so HTTP/1.1 over TLS needs more than
  // one connection.
  HttpScriptServer slow(
      [](const HttpRequest& request) {
        HttpAction action = misbehave(request);
        action.delay = std::chrono::milliseconds(100);
        return action;
      },
      identity);
  std::vector<std::future<ProbeResult>> calls;
  for (int i = 0; i < 6; ++i) calls.push_back(start_doh(slow.url("/ok"), 5000));
  for (auto& call : calls) EXPECT_EQ(outcome_text(call.get()), "ok");
  EXPECT_GT(slow.connections_accepted(), 1);
}

// Both bad certificates must fail as a sending error, and the server must record no request, so no
// HTTP request is sent over a connection whose certificate was refused.
TEST(DohTls, TheCertificateMustChainToTheTrustAnchorsAndNameTheHost) {
  const testing::TestCa stranger("Nobody's CA");
  const std::vector<std::pair<std::string, testing::CertifiedKey>> cases{
      {"issued by a CA nobody trusts", stranger.issue({"127.0.0.1"})},
      {"issued for another name", testing::trusted_test_ca().issue({"wrong.nimbrel.test"})},
  };
  for (const auto& [what, key] : cases) {
    HttpScriptServer server(misbehave, identity_for(key));
    EXPECT_EQ(outcome_text(doh(server.url("/ok"), 5000)),
              "DoH request failed: error sending request for url (" + server.url("/ok") + ")")
        << what;
    EXPECT_TRUE(server.requests().empty()) << what;
  }
}

}  // namespace
}  // namespace nimbrel
