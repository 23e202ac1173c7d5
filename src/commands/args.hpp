#pragma once
// Taking a command's arguments out of its JSON argument object. Every failure names the command
// and the key, so the page can tell which call was malformed; nothing runs after a failure.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

std::expected<std::string, std::string> text_argument(const nlohmann::json& args, std::string_view command,
                                                      std::string_view key);

// A non-negative whole number that fits 64 bits, given as a JSON integer: 2500.5, -1, "2500",
// true and 1e30 are all refused.
std::expected<std::uint64_t, std::string> u64_argument(const nlohmann::json& args, std::string_view command,
                                                       std::string_view key);

// What a command takes: text arguments, checked in this order, then `timeoutMs` when it has one.
// Commands that take neither ignore whatever they are given.
struct ArgumentSignature {
  std::span<const std::string_view> text_keys;
  bool takes_timeout = false;
};

// A command's arguments after conversion, in the order of its signature.
struct CommandArguments {
  std::vector<std::string> texts;
  std::uint64_t timeout_ms = 0;
};

// Converts the JSON argument object by the signature; the first unusable argument's error text
// otherwise. Pure: nothing runs, which is what lets tests feed it anything.
std::expected<CommandArguments, std::string> convert_arguments(const nlohmann::json& args, std::string_view command,
                                                               const ArgumentSignature& signature);

// A short description of a JSON value for error texts, for example "floating point `2500.5`".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace nimbrel
