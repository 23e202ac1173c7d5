/*
 * Runs the nimbrel binary as a child process in its two headless modes: one-shot `--invoke` and
 * the line-based JSON protocol over `--stdio`. Scripted UDP DNS servers on loopback port 53 answer
 * the probes. The tests check exit status, stdout and stderr for invocation, and for stdio check
 * the one JSON line written per request, including ordering, error shapes and shutdown.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "support/lab.hpp"
#include "support/nimbrel_process.hpp"
#include "support/udp_script_server.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::reply_for;
using testing::run_nimbrel;
using testing::ScriptedDatagram;
using testing::StdioHost;
using testing::UdpScriptServer;

// Answers each query with one reply after `delay`, so tests can control how long a `test_udp_dns`
// call takes.
UdpScriptServer answering(const std::string& address, std::chrono::milliseconds delay = 0ms) {
  return UdpScriptServer(address, 53, [delay](const auto& query) {
    return std::vector<ScriptedDatagram>{{delay, reply_for(query, 29)}};
  });
}

TEST(Invoke, SuccessPrintsTheValueAndFailurePrintsTheErrorText) {
  auto server = answering("127.54.0.1", 30ms);
  // A successful invocation prints the value alone as JSON on stdout, ends it with a newline and
  // writes nothing to stderr.
  const auto ok = run_nimbrel({"--invoke", "test_udp_dns", R"({"serverIp":"127.54.0.1","domain":"example.com","timeoutMs":2500})"});
  EXPECT_EQ(ok.exit_status, 0) << ok.err;
  ASSERT_FALSE(ok.out.empty());
  EXPECT_EQ(ok.out.back(), '\n');
  EXPECT_TRUE(json::parse(ok.out).is_number_unsigned()) << ok.out;
  EXPECT_EQ(ok.err, "");

  const auto timed_out =
      run_nimbrel({"--invoke", "test_udp_dns", R"({"serverIp":"127.54.0.1","domain":"x","timeoutMs":0})"});
  EXPECT_EQ(timed_out.exit_status, 1);
  EXPECT_EQ(timed_out.out, "");
  EXPECT_EQ(timed_out.err, "UDP query timed out\n");
}

TEST(Invoke, SendAndReceiveFailuresAlsoWriteOneDiagnosticLine) {
  // Nothing listens on 127.54.0.2:53: the receive reports the refusal.
  const auto refused =
      run_nimbrel({"--invoke", "test_udp_dns", R"({"serverIp":"127.54.0.2","domain":"x","timeoutMs":2500})"});
  EXPECT_EQ(refused.exit_status, 1);
  // Expects two stderr lines: one naming the command and address, then the bare error text that
  // every failure prints.
  EXPECT_EQ(refused.err,
            "test_udp_dns error for 127.54.0.2: UDP recv failed: Connection refused (os error 111)\n"
            "UDP recv failed: Connection refused (os error 111)\n");
}

TEST(Invoke, UsageAndArgumentErrors) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string err_starts;
  };
  // Exit status 2 covers command-line and JSON parsing problems; status 1 covers errors reported
  // by a command or by argument checking. The last case nests 1000 arrays, past the 64-level
  // limit.
  const Case cases[] = {
      {{"--invoke"}, 2, "usage: "},
      {{"--invoke", "test_udp_dns", "{not json"}, 2, "nimbrel: ARGS_JSON is not valid JSON"},
      {{"--invoke", "a", "{}", "extra"}, 2, "usage: "},
      {{"--bogus"}, 2, "usage: "},
      {{"--invoke", "no_such_command"}, 1, "command `no_such_command` not found"},
      {{"--invoke", "test_udp_dns"}, 1, "command `test_udp_dns` is missing the required argument `serverIp`"},
      {{"--invoke", "test_udp_dns", R"({"serverIp":"127.54.0.3","domain":"x","timeoutMs":-1})"},
       1,
       "invalid argument `timeoutMs` for command `test_udp_dns`"},
      {{"--invoke", "test_udp_dns", "[]"}, 1, "invalid arguments for command `test_udp_dns`: expected an object"},
      {{"--invoke", "test_udp_dns", std::string(1000, '[') + std::string(1000, ']')},
       2,
       "nimbrel: ARGS_JSON nests JSON deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    const auto result = run_nimbrel(c.arguments);
    EXPECT_EQ(result.exit_status, c.status) << c.arguments.back();
    // `rfind` from position 0 returning 0 is a starts-with test on stderr.
    EXPECT_EQ(result.err.rfind(c.err_starts, 0), 0u) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST(Stdio, RequestsRunConcurrentlyAndAnswerAsTheyFinish) {
  auto slow = answering("127.54.0.4", 400ms);
  auto fast = answering("127.54.0.5", 0ms);
  StdioHost host;
  // The first request waits 400 ms on its server and the second gets an immediate answer; one id
  // is a string and the other a number, and each must be echoed with its type.
  host.send_line(R"({"id":"slow","cmd":"test_udp_dns","args":{"serverIp":"127.54.0.4","domain":"a.b","timeoutMs":2500}})");
  host.send_line(R"({"id":7,"cmd":"test_udp_dns","args":{"serverIp":"127.54.0.5","domain":"a.b","timeoutMs":2500}})");
  const json first = json::parse(host.read_line());
  const json second = json::parse(host.read_line());
  // The fast request's answer comes first even though it was sent second, so answers follow
  // completion, not input order.
  EXPECT_EQ(first["id"], 7);
  EXPECT_EQ(first["ok"], true);
  EXPECT_LT(first["value"].get<std::uint64_t>(), 100u);
  EXPECT_EQ(second["id"], "slow");
  EXPECT_GE(second["value"].get<std::uint64_t>(), 400u);
}

TEST(Stdio, MalformedLinesAndFailuresGetErrorLines) {
  StdioHost host;
  // The id stays null whenever the line fails a shape check, even when it carries an id, as with
  // `{"id":1,"cmd":5}`. It is echoed only once the request reached a command lookup.
  const std::pair<std::string, std::string> cases[] = {
      {"this is not json", R"({"id":null,"ok":false,"error":"the line is not valid JSON"})"},
      {"[1,2]", R"({"id":null,"ok":false,"error":"a request is a JSON object"})"},
      {R"({"cmd":"test_udp_dns"})", R"({"id":null,"ok":false,"error":"a request needs an \"id\""})"},
      {R"({"id":1,"cmd":5})", R"({"id":null,"ok":false,"error":"a request needs a \"cmd\" string"})"},
      {R"({"id":1,"cmd":"x","args":3})", R"({"id":null,"ok":false,"error":"a request's \"args\" is an object"})"},
      {R"({"id":2,"cmd":"nope","args":{}})", R"({"id":2,"ok":false,"error":"command `nope` not found"})"},
      {R"({"id":3,"cmd":"test_udp_dns"})",
       R"({"id":3,"ok":false,"error":"command `test_udp_dns` is missing the required argument `serverIp`"})"},
      {R"({"dialogAnswer":{"id":99,"path":null}})",
       R"({"id":null,"ok":false,"error":"no dialog 99 is waiting for an answer"})"},
      {R"({"dialogAnswer":{"id":4294967297,"path":null}})",
       R"({"id":null,"ok":false,"error":"a dialogAnswer needs an integer \"id\""})"},
      // Used to overflow the host's stack: the id was copied and printed one level at a time.
      {R"({"id":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"cmd":"test_ping"})",
       R"({"id":null,"ok":false,"error":"the line nests JSON deeper than 64 levels"})"},
  };
  // Sends one line and reads one answer at a time, so each answer is checked against the line that
  // caused it.
  for (const auto& [line, answer] : cases) {
    host.send_line(line);
    EXPECT_EQ(host.read_line(), answer) << line;
  }
}

TEST(Stdio, EndOfInputFinishesWhatIsInFlightThenExits) {
  auto slow = answering("127.54.0.6", 300ms);
  StdioHost host;
  host.send_line(R"({"id":1,"cmd":"test_udp_dns","args":{"serverIp":"127.54.0.6","domain":"a","timeoutMs":2500}})");
  // Input closes while the 300 ms request is still pending; its answer must still be written.
  host.close_input();
  const json answer = json::parse(host.read_line());
  EXPECT_EQ(answer["ok"], true);
  // No further line may arrive within 500 ms, and then the process exits with status 0.
  EXPECT_EQ(host.read_line(500), "");
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(Stdio, ADialogAfterTheEndOfInputCountsAsCancelled) {
  // All input arrives at once: whether the dialog opens before or after the end of input is
  // read, nobody can answer it any more, and the process must still finish.
  const auto run = testing::run_child(
      {NIMBREL_BINARY, "--stdio"}, 20s,
      R"({"id":1,"cmd":"export_settings_file","args":{"settingsJson":"{}"}})"
      "\n");
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  // The export reports `false`, the same as a cancelled dialog.
  EXPECT_NE(run.out.find(R"({"id":1,"ok":true,"value":false})"), std::string::npos) << run.out;
}

TEST(Stdio, ErrorTextsWithInvalidUtf8StillMakeValidJsonLines) {
  StdioHost host;
  // Sends a server address that cannot be resolved and includes a non-ASCII character, so the
  // error text built from it must still be written as valid JSON.
  host.send_line(R"({"id":1,"cmd":"test_udp_dns","args":{"serverIp":"\u00ff[","domain":"a","timeoutMs":100}})");
  const json answer = json::parse(host.read_line());
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"].get<std::string>().rfind("Failed to resolve \u00ff[: ", 0), 0u);
}

}  // namespace
}  // namespace nimbrel
