/*
 * Checks how command arguments are read from a JSON object and how command names are looked up:
 * u64_argument accepts only non-negative JSON integers that fit 64 bits, text_argument only
 * strings, and both name the argument and the command in their error texts. find_command must
 * match names exactly, and each entry of command_table must be found under its own name.
 */
#include <gtest/gtest.h>

#include "commands/args.hpp"
#include "commands/command_table.hpp"

namespace nimbrel {
namespace {

using nlohmann::json;

// Each case is parsed and passed through u64_argument; only JSON integers from 0 to 2^64-1 are
// accepted, so a number written with a .0 fraction, a string of digits, a bool, null or an array
// are all refused.
TEST(Args, TimeoutMustBeANonNegativeWholeNumberThatFits64Bits) {
  struct Case {
    const char* args;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"timeoutMs": 2500})", true},
      {R"({"timeoutMs": 0})", true},
      {R"({"timeoutMs": 18446744073709551615})", true},
      {R"({"timeoutMs": 18446744073709551616})", false},  // one past u64
      {R"({"timeoutMs": 2500.5})", false},
      {R"({"timeoutMs": 2500.0})", false},
      {R"({"timeoutMs": -1})", false},
      {R"({"timeoutMs": "2500"})", false},
      {R"({"timeoutMs": true})", false},
      {R"({"timeoutMs": 1e30})", false},
      {R"({"timeoutMs": null})", false},
      {R"({"timeoutMs": [2500]})", false},
  };
  // For every refused value, the error text must quote both the argument name and the command name
  // in backticks, whatever the cause.
  for (const auto& c : cases) {
    const auto value = u64_argument(json::parse(c.args), "test_ping", "timeoutMs");
    EXPECT_EQ(value.has_value(), c.accepted) << c.args;
    if (!value) {
      EXPECT_NE(value.error().find("`timeoutMs`"), std::string::npos) << value.error();
      EXPECT_NE(value.error().find("`test_ping`"), std::string::npos) << value.error();
    }
  }
  // The largest u64 must come back exactly, not rounded through a double.
  EXPECT_EQ(*u64_argument(json::parse(R"({"timeoutMs": 18446744073709551615})"), "c", "timeoutMs"),
            18446744073709551615ull);
}

// Pins the exact wording of four error shapes: a missing key, a wrong type where a string is
// wanted, a wrong type where a u64 is wanted, and arguments that are not an object; the found
// value is quoted after its JSON type.
TEST(Args, ErrorTexts) {
  EXPECT_EQ(text_argument(json::parse(R"({})"), "test_dot_dns", "serverDomain").error(),
            "command `test_dot_dns` is missing the required argument `serverDomain`");
  EXPECT_EQ(text_argument(json::parse(R"({"serverIp": 53})"), "test_udp_dns", "serverIp").error(),
            "invalid argument `serverIp` for command `test_udp_dns`: found integer `53`, expected a string");
  EXPECT_EQ(u64_argument(json::parse(R"({"timeoutMs": 2500.5})"), "test_ping", "timeoutMs").error(),
            "invalid argument `timeoutMs` for command `test_ping`: found floating point `2500.5`, expected a "
            "non-negative whole number (u64)");
  EXPECT_EQ(text_argument(json::parse(R"([1])"), "test_udp_dns", "serverIp").error(),
            "invalid arguments for command `test_udp_dns`: expected an object, found an array");
  // Extra keys are ignored.
  EXPECT_EQ(*text_argument(json::parse(R"({"serverIp": "1.2.3.4", "x": 1})"), "c", "serverIp"), "1.2.3.4");
}

// A 10000-character string as the found value must be cut down so that the whole message stays
// under 250 characters.
TEST(Args, LongTextsAreShortenedInErrorTexts) {
  const json args = {{"timeoutMs", std::string(10000, 'x')}};
  const auto error = u64_argument(args, "test_ping", "timeoutMs").error();
  EXPECT_LT(error.size(), 250u);
}

// Lookup is exact and case-sensitive: a name one character short or long, upper case and the empty
// name all miss, and a listed name returns the address of its own table entry.
TEST(CommandTable, NamesMatchExactly) {
  EXPECT_NE(find_command("test_udp_dns"), nullptr);
  EXPECT_EQ(find_command("test_udp_dn"), nullptr);
  EXPECT_EQ(find_command("test_udp_dnss"), nullptr);
  EXPECT_EQ(find_command("TEST_UDP_DNS"), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
  for (const auto& command : command_table()) EXPECT_EQ(find_command(command.name), &command);
}

}  // namespace
}  // namespace nimbrel
