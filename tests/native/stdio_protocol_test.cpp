/*
 * Covers the line protocol on standard input and output. `parse_json_text` caps nesting depth
 * while parsing. `read_stdio_line` sorts each line into a blank line, a request, a dialog answer
 * or a refusal, and `stdio_answer_line` writes the reply with the request's id.
 * `convert_command_arguments` checks a command's arguments against its table entry before the
 * command itself can run.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/bridge_protocol.hpp"
#include "app/json_lines.hpp"
#include "app/stdio_protocol.hpp"
#include "commands/command_table.hpp"

namespace nimbrel {
namespace {

using nlohmann::json;

// Builds a text nested `depth` levels deep: depth 3 gives `[[[]]]`.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonText, NestingIsRefusedBeyondTheLimitWhileParsing) {
  EXPECT_TRUE(parse_json_text(nested_arrays(max_json_nesting)).has_value());
  EXPECT_EQ(parse_json_text(nested_arrays(max_json_nesting + 1)).error(), JsonTextProblem::too_deep);
  // The surrounding object counts as one level, so an object holding `max_json_nesting` arrays is
  // one level too deep.
  EXPECT_EQ(parse_json_text(R"({"a":)" + nested_arrays(max_json_nesting) + "}").error(), JsonTextProblem::too_deep);
  EXPECT_EQ(parse_json_text("[1,").error(), JsonTextProblem::not_json);
  EXPECT_EQ(parse_json_text("").error(), JsonTextProblem::not_json);
  EXPECT_EQ(problem_phrase(JsonTextProblem::too_deep), "nests JSON deeper than 64 levels");
}

// Copying and printing a parsed value recurse once per level: a line of a few hundred kilobytes
// of "[" used to overflow the host's stack after it parsed.
TEST(JsonText, ADeeplyNestedLineIsRefusedNotBuilt) {
  // Far deeper than the limit, so the line is only refused correctly if the check happens while
  // parsing, before any value is built.
  const std::string deep = nested_arrays(200000);
  const auto line = read_stdio_line(R"({"id":)" + deep + R"(,"cmd":"test_ping"})");
  ASSERT_TRUE(std::holds_alternative<StdioRefusal>(line));
  EXPECT_EQ(std::get<StdioRefusal>(line).error, "the line nests JSON deeper than 64 levels");
  EXPECT_EQ(parse_bridge_request(R"({"cmd":"x","args":{"a":)" + deep + "}}").error(),
            "bridge message nests JSON deeper than 64 levels");
}

TEST(StdioLines, RequestsDialogAnswersAndRefusals) {
  // A line holding only spaces, tabs and a carriage return is blank, not a refusal.
  EXPECT_TRUE(std::holds_alternative<StdioBlankLine>(read_stdio_line(" \t\r")));

  // Any JSON value can serve as the id, and a missing `args` becomes an empty object.
  const auto request = read_stdio_line(R"({"id":[1,"a"],"cmd":"test_ping"})");
  ASSERT_TRUE(std::holds_alternative<StdioRequest>(request));
  EXPECT_EQ(std::get<StdioRequest>(request).id, json::parse(R"([1,"a"])"));
  EXPECT_EQ(std::get<StdioRequest>(request).cmd, "test_ping");
  EXPECT_EQ(std::get<StdioRequest>(request).args, json::object());

  struct Answer {
    const char* line;
    int id;
    std::optional<std::string> path;
  };
  // An empty path, a missing path and a null path all mean no path was chosen. The smallest int is
  // still accepted as an id.
  const Answer answers[] = {
      {R"({"dialogAnswer":{"id":3,"path":"/tmp/a.json"}})", 3, "/tmp/a.json"},
      {R"({"dialogAnswer":{"id":4,"path":""}})", 4, std::nullopt},
      {R"({"dialogAnswer":{"id":5}})", 5, std::nullopt},
      {R"({"dialogAnswer":{"id":-2147483648,"path":null}})", -2147483648, std::nullopt},
  };
  for (const auto& a : answers) {
    const auto line = read_stdio_line(a.line);
    ASSERT_TRUE(std::holds_alternative<StdioDialogAnswer>(line)) << a.line;
    EXPECT_EQ(std::get<StdioDialogAnswer>(line).id, a.id) << a.line;
    EXPECT_EQ(std::get<StdioDialogAnswer>(line).path, a.path) << a.line;
  }

  // The id must be a whole number that fits in an int; `1.0` is refused even though its value is
  // whole.
  const std::pair<const char*, const char*> refusals[] = {
      // An id beyond int used to wrap round onto another dialog's id (4294967297 answered dialog 1).
      {R"({"dialogAnswer":{"id":4294967297,"path":"/tmp/x"}})", "a dialogAnswer needs an integer \"id\""},
      {R"({"dialogAnswer":{"id":-2147483649}})", "a dialogAnswer needs an integer \"id\""},
      {R"({"dialogAnswer":{"id":1.0}})", "a dialogAnswer needs an integer \"id\""},
      {R"({"dialogAnswer":{"id":1,"path":7}})", "a dialogAnswer \"path\" is a string or null"},
      {R"({"dialogAnswer":[]})", "a dialogAnswer needs an integer \"id\""},
      {R"("text")", "a request is a JSON object"},
      {"{", "the line is not valid JSON"},
  };
  for (const auto& [text, error] : refusals) {
    const auto line = read_stdio_line(text);
    ASSERT_TRUE(std::holds_alternative<StdioRefusal>(line)) << text;
    EXPECT_EQ(std::get<StdioRefusal>(line).error, error) << text;
  }
}

TEST(StdioLines, AnswerLinesKeepTheIdAndOrder) {
  // The reply keys come out in the order id, ok, value, which the use of `ordered_json` keeps.
  EXPECT_EQ(stdio_answer_line(json("a"), nlohmann::ordered_json(12)), R"({"id":"a","ok":true,"value":12})");
  // A null id is echoed as null, and the invalid byte in the error text is replaced by the bytes
  // given in the expected string, so the line stays valid UTF-8.
  EXPECT_EQ(stdio_answer_line(nullptr, std::unexpected(std::string("no \xff"))),
            R"({"id":null,"ok":false,"error":"no )" "\xEF\xBF\xBD" R"("})");
}

TEST(CommandArguments, EveryCommandConvertsByItsSignatureBeforeAnythingRuns) {
  struct Case {
    const char* command;
    const char* args;
    std::vector<std::string> texts;  // empty with an error
    std::uint64_t timeout_ms;
    const char* error;  // nullptr when the conversion succeeds
  };
  // The texts follow the command's signature order, not the key order in the JSON; that is why
  // `test_tcp_dns` yields the server before the domain. Commands that take no arguments accept
  // anything, even `[1]` or null. `timeoutMs` must be a non-negative u64.
  const Case cases[] = {
      {"test_udp_dns", R"({"serverIp":"127.0.0.1","domain":"a","timeoutMs":5})", {"127.0.0.1", "a"}, 5, nullptr},
      {"test_tcp_dns", R"({"domain":"a","serverIp":"::1","timeoutMs":0,"x":1})", {"::1", "a"}, 0, nullptr},
      {"test_doh_dns", R"({"url":"https://127.0.0.1/","domain":"a","timeoutMs":1})", {"https://127.0.0.1/", "a"}, 1,
       nullptr},
      {"test_dot_dns", R"({"serverIp":"1.2.3.4","serverDomain":"d","domain":"a","timeoutMs":2})", {"1.2.3.4", "d", "a"},
       2, nullptr},
      {"test_ping", R"({"serverIp":"1.2.3.4","timeoutMs":3})", {"1.2.3.4"}, 3, nullptr},
      {"get_system_dns", "[1]", {}, 0, nullptr},
      {"import_settings_file", "null", {}, 0, nullptr},
      {"export_settings_file", R"({"settingsJson":"{}"})", {"{}"}, 0, nullptr},
      {"share_settings_android", R"({"settingsJson":"{}"})", {"{}"}, 0, nullptr},
      {"share_url_android", R"({"url":"u"})", {"u"}, 0, nullptr},
      {"test_dot_dns", R"({"serverIp":"1.2.3.4","domain":"a","timeoutMs":2})", {}, 0,
       "command `test_dot_dns` is missing the required argument `serverDomain`"},
      {"test_ping", R"({"serverIp":"1.2.3.4","timeoutMs":-3})", {}, 0,
       "invalid argument `timeoutMs` for command `test_ping`: found integer `-3`, expected a non-negative whole "
       "number (u64)"},
      {"share_url_android", "[]", {}, 0, "invalid arguments for command `share_url_android`: expected an object, found an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // Every name in the cases must exist in the command table, or the test stops here.
    const Command* command = find_command(c.command);
    ASSERT_NE(command, nullptr);
    const auto converted = convert_command_arguments(*command, json::parse(c.args));
    if (c.error) {
      ASSERT_FALSE(converted.has_value());
      EXPECT_EQ(converted.error(), c.error);
    } else {
      ASSERT_TRUE(converted.has_value()) << converted.error();
      EXPECT_EQ(converted->texts, c.texts);
      EXPECT_EQ(converted->timeout_ms, c.timeout_ms);
    }
  }
}

}  // namespace
}  // namespace nimbrel
