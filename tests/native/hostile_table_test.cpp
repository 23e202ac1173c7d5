// Every misbehaviour our own servers can play, against every transport it applies to, as one
// table: per row the text the probe should give, the text it gave, and the time the call took
// against its limit. The rows run at the same time, each against a server of its own, and the
// whole table is printed at the end for the CI log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <regex>
#include <sstream>

#include "app/runtime.hpp"
#include "probe/dns_message.hpp"
#include "probe/doh.hpp"
#include "probe/dot.hpp"
#include "probe/ping.hpp"
#include "probe/tcp.hpp"
#include "probe/udp.hpp"
#include "support/http2_script_server.hpp"
#include "support/http_script_server.hpp"
#include "support/stream_script_server.hpp"
#include "support/test_pki.hpp"
#include "support/udp_script_server.hpp"

namespace nimbrel::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;
using Datagrams = std::vector<ScriptedDatagram>;
using Steps = std::vector<StreamStep>;
using H2Steps = std::vector<Http2Step>;
using Then = HttpAction::Then;

// Every row's timeoutMs: short, so the rows that wait it out keep the table quick.
constexpr std::uint64_t limit_ms = 400;
// The same limit as a duration, used for scripted delays and lower bounds: 2 * limit is an 800 ms
// reply that arrives after the timeout, and limit / 4 is a 100 ms reply that arrives well within
// it.
constexpr milliseconds limit{limit_ms};
// Allowed beyond the time a row may spend on its timers: the set-up of the call (the first DoT and
// DoH calls make their TLS configuration), and the scheduling of the rows in flight together on a
// small, busy machine, also under the sanitizers.
constexpr milliseconds margin = 1000ms;
// Rows in flight at once. All at once would be quicker, but then a hundred TLS handshakes and
// certificate checks compete for the CPU, and on a small, busy machine the probes' own figures
// would measure that rather than the servers.
constexpr std::size_t rows_at_once = 8;
// A row still running after this is reported as hung rather than waited for.
constexpr milliseconds hang_limit = 30s;

// The name every call queries, whatever the transport.
const std::string domain = "example.com";
// The name DoT calls check the server certificate against. Every DoT certificate is issued for it,
// except the one row that tests a wrong name.
const std::string tls_name = "hostile.nimbrel.test";
// text_of gives this for any successful result. It is also Outcome's default warm-up text, so rows
// without a warm-up pass that check unchanged.
const std::string answered = "answered";  // a row that comes back with a time
// Shared by the wrong-ID rows on TCP, DoT and DoH, and by the DoH short and empty replies, which
// DoH reports with this header text rather than a "too short" text.
const std::string mismatch = "Invalid or mismatching DNS response header";

// What a row should come back with: an exact text, or a pattern where the wording is the
// system's. "{url}" stands for the row's own URL.
struct Expected {
  std::string text;
  bool pattern = false;
  // regex_match must match the whole received text, not a part of it. The pattern is compiled
  // afresh on each call, in std::regex's default ECMAScript grammar.
  bool matches(const std::string& received) const {
    return pattern ? std::regex_match(received, std::regex(text)) : received == text;
  }
  // The "~ " prefix is the marker the printed table's heading explains.
  std::string shown() const { return pattern ? "~ " + text : text; }
};
Expected exactly(std::string text) { return {std::move(text), false}; }
Expected matching(std::string pattern) { return {std::move(pattern), true}; }
const Expected answers = exactly(answered);

// Replaces only the first "{url}"; 5 is the length of that placeholder. For example, "error
// sending request for url ({url})" becomes "... ({url of this row's server})". Every DoH row
// passes through here; rows without the placeholder come back unchanged.
Expected for_url(Expected expected, const std::string& url) {
  if (const auto at = expected.text.find("{url}"); at != std::string::npos) expected.text.replace(at, 5, url);
  return expected;
}

using Call = std::function<asio::awaitable<ProbeResult>()>;

// One line of the table: the text it should give, how to make the call, and the bounds its elapsed
// time must fall within.
struct Row {
  std::string behaviour;
  std::string transport;
  Expected expected;
  Call call;
  // Lower bound on the measured time. A timeout row sets limit here, so an error that arrives
  // early fails the row even when its text is right.
  milliseconds at_least{0};  // the call must take this long: it waits the limit, or a slow server, out
  // allowed_most multiplies the limit by this, so a row with two stages may take 2 × 400 + 1000 =
  // 1800 ms.
  int stages = 1;            // timers of the full limit the call may use up one after another
  Call warm_up = nullptr;    // made first and not timed: leaves a connection in the pool
  // Held as shared_ptr<void> so the different server types fit one field; the shared_ptr still
  // destroys each server with its own type. A null pointer here is a row with no server on its
  // address.
  std::shared_ptr<void> server;  // kept until the whole table has run
};

// A row whose address has no server at all.
Row nothing_listening(std::string transport, Expected expected, Call call) {
  // Takes a fresh address from the caller's Addresses and builds no server there. There is no
  // lower time bound, one stage and no warm-up.
  return {"nothing listening", std::move(transport), std::move(expected), std::move(call), 0ms, 1, nullptr, nullptr};
}

// Each factory captures the address by value and builds a new awaitable per invocation, so a
// pooled row's warm-up and timed call are two calls to the same address, and both pass limit_ms as
// the probe's timeout.
Call udp(const std::string& address) {
  return [address] { return test_udp_dns(address, domain, limit_ms); };
}
Call tcp(const std::string& address) {
  return [address] { return test_tcp_dns(address, domain, limit_ms); };
}
Call dot(const std::string& address) {
  return [address] { return test_dot_dns(address, tls_name, domain, limit_ms); };
}
Call doh(const std::string& url) {
  return [url] { return test_doh_dns(url, domain, limit_ms); };
}
Call ping(const std::string& address) {
  return [address] { return test_ping(address, limit_ms); };
}

// Each server listens on an address of its own, 127.66.BLOCK.N, so the rows never meet.
class Addresses {
 public:
  // The block keeps the groups apart: 1 for UDP, 2 for TCP, 3 for DoT, 4 for DoH and 5 for Ping.
  explicit Addresses(int block) : prefix_("127.66." + std::to_string(block) + ".") {}
  std::string next() { return prefix_ + std::to_string(++last_); }

 private:
  std::string prefix_;
  int last_ = 0;
};

// The reply (its DNS message starting at `at`) with the TC bit (truncated) and RCODE 5 (refused)
// set: neither is looked at.
Bytes truncated_and_refused(Bytes reply, std::size_t at = 0) {
  // Byte 2 is the high byte of the DNS header flags, and 0x02 in it is TC. `at` is 2 for framed
  // replies, which skips the two-byte length prefix.
  reply[at + 2] |= 0x02;
  // The low four bits of byte 3 are RCODE. The high four are kept and the RCODE is overwritten
  // with 5.
  reply[at + 3] = static_cast<std::uint8_t>((reply[at + 3] & 0xF0) | 5);
  return reply;
}

// Appends `second` to the copy of `first`. It is used for trailing garbage after a framed reply
// and for an HTTP/2 headers frame followed by its data frame.
Bytes joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// ------------------------------------------------------------------------------------------ UDP

std::vector<Row> udp_rows() {
  // Each UDP row gets its own 127.66.1.N address.
  Addresses at(1);
  std::vector<Row> rows;
  // Captures `at` and `rows` by reference, so each call takes the next address and appends one
  // row. The server listens on port 53 there, and the row owns it.
  const auto scripted = [&](std::string behaviour, UdpScript script, Expected expected, milliseconds at_least) {
    const std::string address = at.next();
    auto server = std::make_shared<UdpScriptServer>(address, 53, std::move(script));
    rows.push_back({std::move(behaviour), "UDP", std::move(expected), udp(address), at_least, 1, nullptr, server});
  };
  const auto timed_out = exactly("UDP query timed out");
  // The expected timeout, with at least the full limit, shows the probe drops this reply and keeps
  // waiting rather than failing at once.
  scripted("wrong ID", [](const Bytes& q) { return Datagrams{{0ms, reply_for(q, 29, true)}}; }, timed_out, limit);
  // Passing requires at least 50 ms, which proves the second datagram, not the first, is the one
  // accepted.
  scripted("wrong ID, then the right reply",
           [](const Bytes& q) { return Datagrams{{0ms, reply_for(q, 29, true)}, {50ms, reply_for(q, 29)}}; }, answers,
           50ms);
  // A thousand 512-byte datagrams, all sent without delay. They must all be dropped, and the call
  // still has to end at its limit.
  scripted("flood of wrong IDs",
           [](const Bytes& q) { return Datagrams(1000, ScriptedDatagram{0ms, reply_for(q, 512, true)}); }, timed_out,
           limit);
  // 11 bytes cannot hold the 12-byte header. Like the wrong ID, it is ignored until the timeout.
  scripted("short reply (11 bytes)", [](const Bytes& q) { return Datagrams{{0ms, reply_for(q, 11)}}; }, timed_out,
           limit);
  scripted("empty reply", [](const Bytes&) { return Datagrams{{0ms, {}}}; }, timed_out, limit);
  // The lower bound of 12 bytes: a header alone is accepted at once.
  scripted("shortest reply: a bare 12-byte header", [](const Bytes& q) { return Datagrams{{0ms, reply_for(q, 12)}}; },
           answers, 0ms);
  scripted("silence", [](const Bytes&) { return Datagrams{}; }, timed_out, limit);
  scripted("slow answer, past the limit", [](const Bytes& q) { return Datagrams{{2 * limit, reply_for(q, 29)}}; },
           timed_out, limit);
  scripted("slow answer, within the limit", [](const Bytes& q) { return Datagrams{{limit / 4, reply_for(q, 29)}}; },
           answers, limit / 4);
  // A pattern, because the OS error number in the text is the system's.
  scripted("oversized reply (600 bytes)", [](const Bytes& q) { return Datagrams{{0ms, reply_for(q, 600)}}; },
           matching(R"(UDP recv failed: Message too long \(os error \d+\))"), 0ms);
  // The ScriptedDatagram's third field sends this reply from elsewhere. It must be ignored, so the
  // row waits out the limit.
  scripted("reply from the wrong address (another port)",
           [](const Bytes& q) { return Datagrams{{0ms, reply_for(q, 29), true}}; }, timed_out, limit);
  scripted("reply from the wrong address (another port), then from the server",
           [](const Bytes& q) { return Datagrams{{0ms, reply_for(q, 29), true}, {50ms, reply_for(q, 29)}}; }, answers,
           50ms);
  // Neither flag turns the reply into an error: it still counts as answered.
  scripted("TC bit and RCODE 5 (refused) set",
           [](const Bytes& q) { return Datagrams{{0ms, truncated_and_refused(reply_for(q, 29))}}; }, answers, 0ms);
  // The refusal shows up when the probe receives, which the expected prefix "UDP recv failed" pins
  // down.
  rows.push_back(
      nothing_listening("UDP", matching(R"(UDP recv failed: Connection refused \(os error \d+\))"), udp(at.next())));
  return rows;
}

// ------------------------------------------------------------------------------------ TCP, DoT

// One behaviour of a DNS-over-TCP server, with what each stream transport should make of it.
struct StreamCase {
  // Each case becomes a TCP row and a DoT row that share its script and on_accept.
  std::string behaviour;
  // May be null for cases whose connection never reaches a query. stream_rows substitutes
  // answer_every_query().
  StreamScript script;
  OnAccept on_accept;
  Expected tcp;
  Expected dot;
  // at_least and stages apply to both transports' rows.
  milliseconds at_least{0};
  int stages = 1;
};

// Without `tls` the server speaks plain TCP; with it, TLS under the given certificate and key.
StreamServerOptions accepting(OnAccept on_accept, std::optional<CertifiedKey> tls = std::nullopt) {
  StreamServerOptions options;
  options.on_accept = on_accept;
  options.tls = std::move(tls);
  return options;
}

// Drops the per-connection query index, so every query gets the same treatment.
StreamScript every_query(std::function<Steps(const Bytes&)> steps) {
  return [steps](const Bytes& query, int) { return steps(query); };
}

// The first query on a connection gets `first`, every later one `later`.
StreamScript first_then(std::function<Steps(const Bytes&)> first, std::function<Steps(const Bytes&)> later) {
  // `index` counts queries per connection. A pooled warm-up is query 0, and the timed call, if it
  // reuses that connection, is query 1.
  return [first, later](const Bytes& query, int index) { return index == 0 ? first(query) : later(query); };
}

// An immediate, well-formed 29-byte framed reply.
Steps answer(const Bytes& query) { return {{0ms, framed_reply(query, 29)}}; }

// A length prefix of 100 in front of a 29-byte reply; then silence or a close.
StreamScript prefix_promises_more(bool then_close) {
  return every_query([then_close](const Bytes& query) {
    auto bytes = framed_reply(query, 29);
    bytes[1] = 100;
    return Steps{{0ms, bytes, then_close}};
  });
}

std::vector<StreamCase> stream_cases() {
  // No steps at all: the server reads the query and sends nothing.
  const auto silence = [](const Bytes&) { return Steps{}; };
  // A close right after accept reaches the client either as EOF or as a reset, depending on
  // timing, so the pattern accepts either wording.
  const auto closed_or_reset = [](const std::string& prefix) {
    return matching(prefix + R"(: (early eof|Connection reset by peer \(os error \d+\)))");
  };
  // The TCP and DoT texts differ mainly where DoT's handshake comes first. With silence or a close
  // from the accept on, DoT fails in the handshake, and TCP fails at the length read.
  return {
      {"wrong ID", every_query([](const Bytes& q) { return Steps{{0ms, framed_reply(q, 29, true)}}; }),
       OnAccept::serve, exactly(mismatch), exactly(mismatch)},
      {"short reply (11 bytes)", every_query([](const Bytes& q) { return Steps{{0ms, framed_reply(q, 11)}}; }),
       OnAccept::serve, exactly("TCP response too short"), exactly("DoT response too short")},
      {"empty reply", every_query([](const Bytes&) { return Steps{{0ms, {0, 0}}}; }), OnAccept::serve,
       exactly("TCP response too short"), exactly("DoT response too short")},
      {"shortest reply: a bare 12-byte header",
       every_query([](const Bytes& q) { return Steps{{0ms, framed_reply(q, 12)}}; }), OnAccept::serve, answers,
       answers},
      {"length prefix promises more, then silence", prefix_promises_more(false), OnAccept::serve,
       exactly("TCP response body read timed out"), exactly("DoT response body read timed out"), limit},
      {"length prefix promises more, then close", prefix_promises_more(true), OnAccept::serve,
       exactly("Failed to read TCP response: early eof"), exactly("Failed to read DoT response: early eof")},
      {"half a length prefix, then close", every_query([](const Bytes&) { return Steps{{0ms, {0}, true}}; }),
       OnAccept::serve, exactly("Failed to read TCP response length: early eof"),
       exactly("Failed to read DoT response length: early eof")},
      {"silence", every_query(silence), OnAccept::serve, exactly("TCP length-prefix read timed out"),
       exactly("DoT length-prefix read timed out"), limit},
      {"silence from the accept on", nullptr, OnAccept::silent,
       exactly("TCP length-prefix read timed out"), exactly("TLS handshake timed out"), limit},
      {"early close", every_query([](const Bytes&) { return Steps{{0ms, {}, true}}; }), OnAccept::serve,
       exactly("Failed to read TCP response length: early eof"),
       exactly("Failed to read DoT response length: early eof")},
      {"early close, right after the accept", nullptr, OnAccept::close_at_once,
       closed_or_reset("Failed to read TCP response length"), closed_or_reset("TLS handshake failed")},
      {"slow answer, past the limit",
       every_query([](const Bytes& q) { return Steps{{2 * limit, framed_reply(q, 29)}}; }), OnAccept::serve,
       exactly("TCP length-prefix read timed out"), exactly("DoT length-prefix read timed out"), limit},
      {"slow answer, within the limit",
       every_query([](const Bytes& q) { return Steps{{limit / 4, framed_reply(q, 29)}}; }), OnAccept::serve, answers,
       answers, limit / 4},
      // Each stage has a limit of its own, so a call may take longer than timeoutMs and still answer.
      {"slow in every stage, each within the limit",
       every_query([](const Bytes& q) {
         // The reply is sent in two pieces: the two-byte length prefix after one pause, then the
         // body after another.
         const auto bytes = framed_reply(q, 29);
         // 240 ms per pause, under the 400 ms limit each, but 480 ms together. That is why
         // at_least is limit * 12 / 10 and stages is 2 (allowed up to 1800 ms).
         const milliseconds pause = limit * 6 / 10;
         return Steps{{pause, {bytes.begin(), bytes.begin() + 2}}, {pause, {bytes.begin() + 2, bytes.end()}}};
       }),
       OnAccept::serve, answers, answers, limit * 12 / 10, 2},
      {"oversized: the largest reply (65,535 bytes)",
       every_query([](const Bytes& q) { return Steps{{0ms, framed_reply(q, 65535)}}; }), OnAccept::serve, answers,
       answers},
      {"oversized: bytes after the reply",
       every_query([](const Bytes& q) { return Steps{{0ms, joined(framed_reply(q, 29), Bytes(600, 0xEE))}}; }),
       OnAccept::serve, answers, answers},
      {"TC bit and RCODE 5 (refused) set",
       every_query([](const Bytes& q) { return Steps{{0ms, truncated_and_refused(framed_reply(q, 29), 2)}}; }),
       OnAccept::serve, answers, answers},
  };
}

// Builds two rows per stream case: TCP on port 53 at 127.66.2.N and DoT on port 853 at 127.66.3.N.
std::vector<Row> stream_rows() {
  Addresses tcp_at(2), dot_at(3);
  std::vector<Row> rows;
  for (const auto& c : stream_cases()) {
    // The same script object is given to both servers.
    const auto script = c.script ? c.script : answer_every_query();
    const std::string plain = tcp_at.next();
    rows.push_back({c.behaviour, "TCP", c.tcp, tcp(plain), c.at_least, c.stages, nullptr,
                    std::make_shared<StreamScriptServer>(plain, 53, script, accepting(c.on_accept))});
    const std::string tls = dot_at.next();
    // A new certificate for tls_name from the trusted test CA for each DoT row.
    const auto options = accepting(c.on_accept, trusted_test_ca().issue({tls_name}));
    rows.push_back({c.behaviour, "DoT", c.dot, dot(tls), c.at_least, c.stages, nullptr,
                    std::make_shared<StreamScriptServer>(tls, 853, script, options)});
  }

  // DoT alone: certificates, and connections that went bad while they waited in the pool.
  const TestCa stranger("Hostile Stranger CA");
  // Issued by a CA the probe does not trust.
  auto leaf_alone = stranger.issue({tls_name});
  // The chain is reduced to the leaf alone, so the server sends no issuer. Verification then fails
  // with "unable to get local issuer certificate" rather than the "self-signed certificate in
  // certificate chain" of the case that sends the chain.
  leaf_alone.chain_pem = leaf_alone.cert_pem;
  // With `pooled`, the same DoT call is made first as an untimed warm-up. That leaves a connection
  // in the pool, which the script then spoils for the timed call.
  const auto tls_case = [&](std::string behaviour, StreamScript script, CertifiedKey key, Expected expected,
                            milliseconds at_least, bool pooled) {
    const std::string address = dot_at.next();
    auto server = std::make_shared<StreamScriptServer>(address, 853, std::move(script),
                                                       accepting(OnAccept::serve, std::move(key)));
    // A stale pooled connection may cost its three exchange stages before its replacement.
    rows.push_back({std::move(behaviour), "DoT", std::move(expected), dot(address), at_least, 1,
                    pooled ? dot(address) : nullptr, server});
  };
  // One certificate shared by all the pooled cases below.
  const auto certified = trusted_test_ca().issue({tls_name});
  tls_case("certificate for the wrong name", answer_every_query(), trusted_test_ca().issue({"other.nimbrel.test"}),
           exactly("TLS handshake failed: certificate verify failed: hostname mismatch"), 0ms, false);
  tls_case("certificate from an untrusted CA", answer_every_query(), stranger.issue({tls_name}),
           exactly("TLS handshake failed: certificate verify failed: self-signed certificate in certificate chain"),
           0ms, false);
  tls_case("certificate from an untrusted CA, sent alone", answer_every_query(), leaf_alone,
           exactly("TLS handshake failed: certificate verify failed: unable to get local issuer certificate"), 0ms,
           false);
  // Every answer is followed by a close. The timed call finds its pooled connection closed and
  // must still answer.
  tls_case("pooled connection closed by the server", every_query([](const Bytes& q) {
             return Steps{{0ms, framed_reply(q, 29), true}};
           }),
           certified, answers, 0ms, true);
  // The kept connection answers query 0 and then stays silent. The row must answer anyway, after
  // at least the full limit.
  tls_case("pooled connection goes silent", first_then(answer, [](const Bytes&) { return Steps{}; }), certified,
           answers, limit, true);
  // Length prefix 5 and five bytes: a complete frame whose message is shorter than a DNS header.
  tls_case("pooled connection gives a short reply",
           first_then(answer, [](const Bytes&) { return Steps{{0ms, {0, 5, 1, 2, 3, 4, 5}}}; }), certified, answers,
           0ms, true);
  // Every query after the first is met with a close: the stale connection's replacement fails too.
  tls_case("pooled connection closed by the server, and its replacement too",
           [queries = std::make_shared<std::atomic<int>>(0)](const Bytes& q, int) {
             // The counter belongs to the server, not to a connection, unlike `index`. Only the
             // first query the server ever sees is answered; every later one, including one on a
             // new connection, gets a close with no bytes.
             return (*queries)++ == 0 ? Steps{{0ms, framed_reply(q, 29), true}} : Steps{{0ms, {}, true}};
           },
           certified, exactly("Failed to read DoT response length: early eof"), 0ms, true);
  tls_case("pooled connection answers with a wrong ID",
           first_then(answer, [](const Bytes& q) { return Steps{{0ms, framed_reply(q, 29, true)}}; }), certified,
           exactly(mismatch), 0ms, true);

  // Nothing listening, and a connect that is never answered.
  const auto os_error = [](const std::string& prefix) {
    return matching(prefix + R"(Connection refused \(os error \d+\))");
  };
  // Fresh addresses with no server; the TCP and DoT texts differ only in their prefix.
  rows.push_back(nothing_listening("TCP", os_error("TCP connect failed: "), tcp(tcp_at.next())));
  rows.push_back(nothing_listening("DoT", os_error("TCP connect to DoT server failed: "), dot(dot_at.next())));
  // Two more addresses, whose listeners take no new connections, so the connect must time out
  // after at least the full limit.
  const std::string plain = tcp_at.next(), tls = dot_at.next();
  rows.push_back({"connect never answered", "TCP", exactly("TCP connect to DNS server timed out"), tcp(plain), limit,
                  1, nullptr, std::make_shared<FullBacklogListener>(plain, 53)});
  rows.push_back({"connect never answered", "DoT", exactly("TCP connect to DoT server timed out"), dot(tls), limit, 1,
                  nullptr, std::make_shared<FullBacklogListener>(tls, 853)});
  return rows;
}

// ------------------------------------------------------------------------------------------ DoH

HttpAction dns_answer(Bytes body, const std::string& type = "application/dns-message") {
  // A 200 OK carrying the body. The content type defaults to the DNS message type and can be
  // overridden for the text/html row.
  return {http_response("200 OK", body, {"Content-Type: " + type})};
}

// Hands the action only the request body, which is the DNS query.
HttpScript every_request(std::function<HttpAction(const Bytes& query)> action) {
  return [action](const HttpRequest& request) { return action(request.body); };
}

// A bare status line with an empty body and no extra headers.
HttpAction status(const std::string& line) { return {http_response(line, {})}; }

// Captures by value, since the script outlives this call.
HttpScript redirect(const std::string& line, const std::string& location) {
  return [=](const HttpRequest&) { return HttpAction{http_response(line, {}, {"Location: " + location})}; };
}

// Bytes written as given, then the server does what `then` says: close, stay silent, or keep
// sending body.
HttpAction raw(std::string bytes, Then then) { return {std::move(bytes), then}; }

std::string as_text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Each request answered as the steps say; the frames name the request's stream.
Http2Script every_stream(std::function<H2Steps(const Bytes& query, std::uint32_t stream)> steps) {
  // Drops the per-connection index for scripts that treat every stream alike.
  return [steps](const Bytes& body, std::uint32_t stream, int) { return steps(body, stream); };
}

std::vector<Row> doh_rows() {
  // "{url}" is filled in by for_url with each row's own URL.
  const std::string sending = "DoH request failed: error sending request for url ({url})";
  const std::string decoding = "Failed to read DoH response: error decoding response body";
  const std::string timed_out = "DoH query timed out";
  std::vector<Row> rows;
  // Every DoH row goes through here. The expected text gets its URL, and a pooled row gets an
  // identical warm-up call.
  const auto add = [&](std::string behaviour, std::shared_ptr<void> server, const std::string& url,
                       const Expected& expected, milliseconds at_least, bool pooled = false) {
    rows.push_back({std::move(behaviour), "DoH", for_url(expected, url), doh(url), at_least, 1,
                    pooled ? doh(url) : nullptr, std::move(server)});
  };
  // The server chooses its own address, and its URL is read back from it.
  const auto scripted = [&](std::string behaviour, HttpScript script, const Expected& expected,
                            milliseconds at_least = 0ms, bool pooled = false) {
    auto server = std::make_shared<HttpScriptServer>(std::move(script));
    const std::string url = server->url("/dns-query");
    add(std::move(behaviour), server, url, expected, at_least, pooled);
  };

  scripted("wrong ID", every_request([](const Bytes& q) { return dns_answer(reply_for(q, 29, true)); }),
           exactly(mismatch));
  // Over DoH, short and empty replies give the header-mismatch text, not a "too short" text as
  // over TCP and DoT.
  scripted("short reply (11 bytes)", every_request([](const Bytes& q) { return dns_answer(reply_for(q, 11)); }),
           exactly(mismatch));
  scripted("empty reply", every_request([](const Bytes&) { return dns_answer({}); }), exactly(mismatch));
  scripted("shortest reply: a bare 12-byte header",
           every_request([](const Bytes& q) { return dns_answer(reply_for(q, 12)); }), answers);
  // Content-Length says 100, only 29 bytes follow, then a close. The body cannot be decoded.
  scripted("Content-Length promises more, then close", every_request([](const Bytes& q) {
             return raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + as_text(reply_for(q, 29)), Then::close);
           }),
           exactly(decoding));
  scripted("Content-Length promises more, then silence", every_request([](const Bytes& q) {
             return raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + as_text(reply_for(q, 29)),
                        Then::stay_silent);
           }),
           exactly(timed_out), limit);
  // The chunk size 20 is hex, promising 32 bytes. Only 16 follow before the close.
  scripted("chunked body cut off", every_request([](const Bytes& q) {
             return raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + as_text(reply_for(q, 16)),
                        Then::close);
           }),
           exactly(decoding));
  // The connection is accepted and the request read, but nothing is written.
  scripted("silence", [](const HttpRequest&) { return raw("", Then::stay_silent); }, exactly(timed_out), limit);
  scripted("headers, then silence",
           [](const HttpRequest&) { return raw("HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\n", Then::stay_silent); },
           exactly(timed_out), limit);
  scripted("early close", [](const HttpRequest&) { return raw("", Then::close); }, exactly(sending));
  // One byte more than the 65,535-byte reply the TCP and DoT rows accept; over DoH this is a
  // decoding error.
  scripted("oversized body (65,536 bytes)",
           every_request([](const Bytes& q) { return dns_answer(reply_for(q, 65'536)); }), exactly(decoding));
  // "Connection: close" without a length, followed by body that never ends. The probe must refuse
  // it rather than keep reading.
  scripted("oversized: endless body", every_request([](const Bytes& q) {
             return raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + as_text(reply_for(q, 29)), Then::endless_body);
           }),
           exactly(decoding));
  scripted("slow answer, past the limit", every_request([](const Bytes& q) {
             HttpAction action = dns_answer(reply_for(q, 29));
             action.delay = 2 * limit;
             return action;
           }),
           exactly(timed_out), limit);
  scripted("slow answer, within the limit", every_request([](const Bytes& q) {
             HttpAction action = dns_answer(reply_for(q, 29));
             action.delay = limit / 4;
             return action;
           }),
           answers, limit / 4);
  scripted("TC bit and RCODE 5 (refused) set",
           every_request([](const Bytes& q) { return dns_answer(truncated_and_refused(reply_for(q, 29))); }), answers);
  // A 12-byte header under a non-DNS content type is still accepted.
  scripted("content type not DNS (text/html, 12 bytes)",
           every_request([](const Bytes& q) { return dns_answer(reply_for(q, 12), "text/html"); }), answers);
  scripted("HTTP status 204", [](const HttpRequest&) { return status("204 No Content"); },
           exactly("DoH server returned status 204 No Content"));
  scripted("HTTP status 404", [](const HttpRequest&) { return status("404 Not Found"); },
           exactly("DoH server returned status 404 Not Found"));
  scripted("HTTP status 500", [](const HttpRequest&) { return status("500 Internal Server Error"); },
           exactly("DoH server returned status 500 Internal Server Error"));
  // "<unknown status code>" appears where the status has no standard reason phrase; the server's
  // "Whatever" is not shown.
  scripted("HTTP status 299 (no reason phrase)", [](const HttpRequest&) { return status("299 Whatever"); },
           exactly("DoH server returned status 299 <unknown status code>"));
  scripted("redirect without a Location", [](const HttpRequest&) { return status("301 Moved Permanently"); },
           exactly("DoH server returned status 301 Moved Permanently"));
  // Each response sends the client back to the same path.
  scripted("redirect loop", redirect("307 Temporary Redirect", "/dns-query"),
           exactly("DoH request failed: error following redirect for url ({url})"));
  scripted("redirect to ftp", redirect("302 Found", "ftp://127.0.0.1/x"),
           exactly("DoH request failed: builder error for url (ftp://127.0.0.1/x)"));
  // Block 4 supplies the DoH addresses where no HTTP script server runs: the redirect target, the
  // stalled TLS listener, and the nothing-listening URL.
  Addresses at(4);
  const std::string nowhere = "http://" + at.next() + "/dns-query";
  scripted("redirect to where nothing listens", redirect("308 Permanent Redirect", nowhere),
           exactly("DoH request failed: error sending request for url (" + nowhere + ")"));
  // The warm-up's connection is closed after the answer, and the timed call must answer over a new
  // one.
  scripted("pooled connection closed by the server",
           every_request([](const Bytes& q) { return HttpAction{dns_answer(reply_for(q, 29)).bytes, Then::close}; }),
           answers, 0ms, true);

  // TLS: certificates, a handshake that never ends, nothing listening, a connect never answered.
  const TestCa stranger("Hostile Stranger CA");
  // An HTTPS server that would answer every query. The certificate is the only fault, and over DoH
  // both faults give only the generic sending error.
  const auto over_tls = [&](std::string behaviour, const CertifiedKey& key) {
    const auto answer_every_request = every_request([](const Bytes& q) { return dns_answer(reply_for(q, 29)); });
    auto server = std::make_shared<HttpScriptServer>(answer_every_request, TlsIdentity{key.chain_pem, key.key_pem});
    add(std::move(behaviour), server, server->url("/dns-query"), exactly(sending), 0ms);
  };
  over_tls("certificate for the wrong name", trusted_test_ca().issue({"other.nimbrel.test"}));
  over_tls("certificate from an untrusted CA", stranger.issue({"127.0.0.1"}));
  // A plain stream server on port 443 that accepts and never speaks, so the HTTPS handshake stalls
  // until the DoH timeout.
  const std::string stalled = at.next();
  add("silence from the accept on",
      std::make_shared<StreamScriptServer>(stalled, 443, answer_every_query(), accepting(OnAccept::silent)),
      "https://" + stalled + "/dns-query", exactly(timed_out), limit);
  // No server, so the row holds a null pointer.
  add("nothing listening", nullptr, "https://" + at.next() + "/dns-query", exactly(sending), 0ms);
  // The URL uses the port this object reports. The connect there must time out after at least the
  // full limit.
  auto unanswered = std::make_shared<UnansweredPort>();
  add("connect never answered", unanswered, "http://127.0.0.1:" + std::to_string(unanswered->port()) + "/dns-query",
      exactly(timed_out), limit);

  // HTTP/2: what a server can say with frames.
  const auto h2 = [&](std::string behaviour, Http2Script script, const Expected& expected, milliseconds at_least,
                      bool pooled = false) {
    auto server = std::make_shared<Http2ScriptServer>(std::move(script), trusted_test_ca().issue({"127.0.0.1"}));
    add(std::move(behaviour), server, server->url("/dns-query"), expected, at_least, pooled);
  };
  // GOAWAY with last stream 0, so no request was processed, then a close.
  h2("HTTP/2 GOAWAY before answering",
     every_stream([](const Bytes&, std::uint32_t) { return H2Steps{{0ms, h2_goaway(0), true}}; }), exactly(sending),
     0ms);
  // The status arrives, then GOAWAY and a close before any data, so the body cannot be read.
  h2("HTTP/2 GOAWAY after the headers, then close", every_stream([](const Bytes&, std::uint32_t stream) {
       return H2Steps{{0ms, h2_status_200(stream)}, {0ms, h2_goaway(stream), true}};
     }),
     exactly(decoding), 0ms);
  // A status-200 headers frame followed by a data frame with a 29-byte reply, both on the
  // request's stream.
  const auto h2_answer = [](const Bytes& q, std::uint32_t stream) {
    return joined(h2_status_200(stream), h2_data(stream, reply_for(q, 29)));
  };
  // The warm-up is answered and the connection then closed with GOAWAY. The timed call must answer
  // on a new connection.
  h2("HTTP/2 GOAWAY after answering (the next call)", every_stream([=](const Bytes& q, std::uint32_t stream) {
       return H2Steps{{0ms, h2_answer(q, stream)}, {0ms, h2_goaway(stream), true}};
     }),
     answers, 0ms, true);
  // The kept connection's second request is refused by a GOAWAY naming the first as the last one
  // processed: it was never looked at, so it may go again on a new connection.
  h2("HTTP/2 GOAWAY crossing the next request",
     [=](const Bytes& q, std::uint32_t stream, int index) {
       // Requests on one HTTP/2 connection use odd stream numbers in order (1, 3, ...). stream - 2
       // therefore names the warm-up's stream as the last one processed.
       return index == 0 ? H2Steps{{0ms, h2_answer(q, stream)}} : H2Steps{{0ms, h2_goaway(stream - 2), true}};
     },
     answers, 0ms, true);
  h2("HTTP/2 stream refused (REFUSED_STREAM) on a kept connection",
     [=](const Bytes& q, std::uint32_t stream, int index) {
       // Only the second request on each connection (index 1) is refused. A retry on a new
       // connection starts again at index 0 and is answered.
       return index == 1 ? H2Steps{{0ms, h2_rst_stream(stream, 7)}} : H2Steps{{0ms, h2_answer(q, stream)}};
     },
     answers, 0ms, true);
  h2("HTTP/2 stream reset before answering",
     every_stream([](const Bytes&, std::uint32_t stream) { return H2Steps{{0ms, h2_rst_stream(stream, 2)}}; }),
     exactly(sending), 0ms);
  // HTTP/2 silence times out like HTTP/1.1 silence.
  h2("HTTP/2 silence", every_stream([](const Bytes&, std::uint32_t) { return H2Steps{}; }), exactly(timed_out), limit);
  // One limit for the whole exchange: stages that are each in time can still add up past it.
  h2("slow in every stage, each within the limit", every_stream([](const Bytes& q, std::uint32_t stream) {
       // Same 240 + 240 ms split as the stream case, but here it must time out: it ends past the
       // limit, and 480 ms is still within the row's single stage of 1400 ms.
       const milliseconds pause = limit * 6 / 10;
       return H2Steps{{pause, h2_status_200(stream)}, {pause, h2_data(stream, reply_for(q, 29))}};
     }),
     exactly(timed_out), limit);
  return rows;
}

// ----------------------------------------------------------------------------------------- Ping

std::vector<Row> ping_rows() {
  // Ping rows use block 5.
  Addresses at(5);
  std::vector<Row> rows;
  // Nothing is sent, so a server that accepts and then says nothing is all a ping needs.
  const std::string listening = at.next();
  // The probe only connects, so an accepted connection that never speaks is an answer, with no
  // lower bound on the time.
  rows.push_back({"silence from the accept on", "Ping", answers, ping(listening), 0ms, 1, nullptr,
                  std::make_shared<StreamScriptServer>(listening, 53, answer_every_query(),
                                                       accepting(OnAccept::silent))});
  // Same refusal pattern as TCP's, with a prefix of its own.
  rows.push_back(nothing_listening("Ping", matching(R"(TCP connect failed: Connection refused \(os error \d+\))"),
                                   ping(at.next())));
  const std::string unanswered = at.next();
  // A listener that takes no new connections, so the connect times out after at least the full
  // limit.
  rows.push_back({"connect never answered", "Ping", exactly("TCP connect timed out"), ping(unanswered), limit, 1,
                  nullptr, std::make_shared<FullBacklogListener>(unanswered, 53)});
  return rows;
}

// ---------------------------------------------------------------------------------- the table

struct Outcome {
  // Defaults stand for a row that never came back. run_row overwrites them, and a warm-up text of
  // "answered" lets rows without a warm-up pass.
  std::string warm_up = answered;
  // A row whose future is not ready within hang_limit keeps this text.
  std::string received = "still running after " + std::to_string(hang_limit.count()) + " ms";
  std::optional<std::uint64_t> figure;
  // Defaults to hang_limit, 30000 ms, which exceeds every allowed_most, so a hung row fails on
  // time as well.
  milliseconds elapsed = hang_limit;
};

// A successful result reads as "answered". Its value, the probe's own figure, is kept separately
// by run_row.
std::string text_of(const ProbeResult& result) { return result ? answered : result.error(); }

// Runs the warm-up, if any, to completion first, recording only its text. It then times the real
// call.
asio::awaitable<Outcome> run_row(Call warm_up, Call call) {
  Outcome outcome;
  if (warm_up) {
    auto warming = warm_up();
    const ProbeResult warmed = co_await std::move(warming);
    outcome.warm_up = text_of(warmed);
  }
  // The awaitable is built before the clock starts, but an asio awaitable does not run until
  // awaited, so the measured span covers the whole call.
  auto measured = call();
  const auto start = Clock::now();
  const ProbeResult result = co_await std::move(measured);
  outcome.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  outcome.received = text_of(result);
  // The probe's own figure, shown in brackets in the table next to "answered".
  if (result) outcome.figure = *result;
  co_return outcome;
}

// Rows of the same behaviour next to each other, in the order the behaviours first appear.
void group_by_behaviour(std::vector<Row>& rows) {
  std::map<std::string, std::size_t> first_seen;
  // emplace inserts only a behaviour's first appearance, numbering them 0, 1, 2, ... in the order
  // they are met.
  for (const auto& row : rows) first_seen.emplace(row.behaviour, first_seen.size());
  // Stable, so within a behaviour the rows keep the order they were built in: UDP, TCP, DoT, DoH,
  // Ping.
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    return first_seen.at(a.behaviour) < first_seen.at(b.behaviour);
  });
}

// One stage gives 400 + 1000 = 1400 ms; two give 1800 ms.
milliseconds allowed_most(const Row& row) { return row.stages * limit + margin; }

// The same four conditions the test checks with EXPECTs, reduced to the table's ok/FAIL column.
bool row_passed(const Row& row, const Outcome& outcome) {
  return outcome.warm_up == answered && row.expected.matches(outcome.received) && outcome.elapsed >= row.at_least &&
         outcome.elapsed <= allowed_most(row);
}

// Prints a heading line of figures, then an aligned table.
void print_table(const std::vector<Row>& rows, const std::vector<Outcome>& outcomes) {
  // The first column has an empty heading; it holds ok or FAIL.
  std::vector<std::vector<std::string>> lines{
      {"", "behaviour", "transport", "expected", "received", "elapsed", "allowed"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Outcome& outcome = outcomes[i];
    std::string received = outcome.received;
    // Appends the probe's own figure only to answered rows.
    if (outcome.figure) received += " (" + std::to_string(*outcome.figure) + " ms)";
    // A failed warm-up is shown, since otherwise the row's text alone would not explain the FAIL.
    if (outcome.warm_up != answered) received += " [warm-up: " + outcome.warm_up + "]";
    lines.push_back({row_passed(row, outcome) ? "ok" : "FAIL", row.behaviour, row.transport, row.expected.shown(),
                     received, std::to_string(outcome.elapsed.count()) + " ms",
                     std::to_string(row.at_least.count()) + "-" + std::to_string(allowed_most(row).count()) + " ms"});
  }
  // Each column's width is that of its widest cell, heading included.
  std::vector<std::size_t> widths(lines[0].size(), 0);
  for (const auto& line : lines)
    for (std::size_t c = 0; c < line.size(); ++c) widths[c] = std::max(widths[c], line[c].size());
  std::ostringstream out;
  out << "\nHostile servers: " << rows.size() << " rows, timeoutMs " << limit_ms
      << " on every row; allowed = waits at least - stages x " << limit_ms << " + " << margin.count()
      << " ms margin; \"~\" marks a pattern\n";
  for (std::size_t l = 0; l < lines.size(); ++l) {
    for (std::size_t c = 0; c < lines[l].size(); ++c) {
      out << lines[l][c];
      // Pads to the column width plus two spaces of gap, except after the last column.
      if (c + 1 < lines[l].size()) out << std::string(widths[c] - lines[l][c].size() + 2, ' ');
    }
    out << '\n';
    // The rule under the heading spans every width plus two spaces for each of the gaps between
    // columns.
    if (l == 0) out << std::string(std::accumulate(widths.begin(), widths.end(), 2 * (widths.size() - 1)), '-') << '\n';
  }
  std::cout << out.str() << std::flush;
}

// Runs every row and checks its text and timing, then prints the table whether the checks passed
// or not.
TEST(HostileServers, EveryBehaviourOnEveryTransport) {
  std::vector<Row> rows;
  // Moves rows out of each group's vector; their servers move with them and stay alive until the
  // test ends.
  for (auto part : {udp_rows(), stream_rows(), doh_rows(), ping_rows()})
    for (auto& row : part) rows.push_back(std::move(row));
  // Grouping happens before anything runs, so outcomes[i], running[i] and rows[i] all refer to the
  // same row.
  group_by_behaviour(rows);

  // A window of rows in flight, moved on as its oldest row finishes.
  std::vector<std::future<Outcome>> running;
  std::vector<Outcome> outcomes(rows.size());
  // `oldest` walks through the rows one by one. The inner loop keeps up to rows_at_once rows
  // started, from `oldest` onward.
  for (std::size_t next = 0, oldest = 0; oldest < rows.size(); ++oldest) {
    // With rows_at_once = 8, when oldest is 0 rows 0 to 7 start. Each step of `oldest` starts at
    // most one more.
    for (; next < rows.size() && next < oldest + rows_at_once; ++next)
      running.push_back(asio::co_spawn(Runtime::instance().executor(), run_row(rows[next].warm_up, rows[next].call),
                                       asio::use_future));
    // Waits for the oldest row for at most hang_limit. A row not ready by then keeps Outcome's
    // defaults and fails, and the loop moves on.
    if (running[oldest].wait_for(hang_limit) == std::future_status::ready) outcomes[oldest] = running[oldest].get();
  }

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Outcome& outcome = outcomes[i];
    // Names the row in any failure message below.
    SCOPED_TRACE(row.behaviour + " over " + row.transport);
    EXPECT_EQ(outcome.warm_up, answered);
    EXPECT_TRUE(row.expected.matches(outcome.received))
        << "expected " << row.expected.shown() << "\n  received " << outcome.received;
    // Each check is an EXPECT, so every row is checked and the table is still printed afterwards.
    EXPECT_GE(outcome.elapsed, row.at_least);
    EXPECT_LE(outcome.elapsed, allowed_most(row));
  }
  print_table(rows, outcomes);
}

}  // namespace
}  // namespace nimbrel::testing
