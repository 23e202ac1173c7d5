/*
 * Reads typed command arguments out of a JSON argument object and builds error texts that name the
 * command, the key and a short description of the value found. convert_arguments walks an
 * ArgumentSignature, reading its text keys through text_argument and then timeoutMs through
 * u64_argument. It stops at the first failure, so the page sees one error at a time.
 */
#include "commands/args.hpp"

namespace nimbrel {
namespace {

constexpr std::size_t max_shown_text = 80;

// The returned pointer points into args, so it is valid only while args lives. The object check
// comes first, so that a non-object reports its own type instead of a missing key.
std::expected<const nlohmann::json*, std::string> find_argument(const nlohmann::json& args,
                                                                std::string_view command, std::string_view key) {
  if (!args.is_object())
    return std::unexpected("invalid arguments for command `" + std::string(command) + "`: expected an object, found " +
                           describe_json_value(args));
  const auto found = args.find(key);
  if (found == args.end())
    return std::unexpected("command `" + std::string(command) + "` is missing the required argument `" +
                           std::string(key) + "`");
  // Dereferencing the iterator gives the element stored in args itself.
  return &*found;
}

std::string type_mismatch_text(std::string_view command, std::string_view key, const nlohmann::json& value,
                     std::string_view expected) {
  return "invalid argument `" + std::string(key) + "` for command `" + std::string(command) + "`: found " +
         describe_json_value(value) + ", expected " + std::string(expected);
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string: {
      // Cut to 80 bytes plus "...": a 100-byte string shows its first 80 bytes. The cut can split
      // a multi-byte character, and error_handler_t::replace then writes a replacement character
      // where dump would otherwise throw.
      std::string text = value.get_ref<const std::string&>();
      if (text.size() > max_shown_text) text = text.substr(0, max_shown_text) + "...";
      return "string " + nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

std::expected<std::string, std::string> text_argument(const nlohmann::json& args, std::string_view command,
                                                      std::string_view key) {
  auto value = find_argument(args, command, key);
  if (!value) return std::unexpected(value.error());
  // No conversion is attempted: a number such as 5 is refused rather than turned into "5".
  if (!(*value)->is_string()) return std::unexpected(type_mismatch_text(command, key, **value, "a string"));
  return (*value)->get<std::string>();
}

std::expected<std::uint64_t, std::string> u64_argument(const nlohmann::json& args, std::string_view command,
                                                       std::string_view key) {
  auto value = find_argument(args, command, key);
  if (!value) return std::unexpected(value.error());
  // nlohmann stores a non-negative integer literal as unsigned. So 2500 passes, while -1 (a signed
  // integer), 2500.5 and 1e30 (floats) and "2500" all fail here.
  if (!(*value)->is_number_unsigned())
    return std::unexpected(type_mismatch_text(command, key, **value, "a non-negative whole number (u64)"));
  return (*value)->get<std::uint64_t>();
}

std::expected<CommandArguments, std::string> convert_arguments(const nlohmann::json& args, std::string_view command,
                                                               const ArgumentSignature& signature) {
  CommandArguments converted;
  for (std::string_view key : signature.text_keys) {
    auto text = text_argument(args, command, key);
    if (!text) return std::unexpected(text.error());
    converted.texts.push_back(std::move(*text));
  }
  // timeout_ms stays 0 for commands that take no timeout.
  if (signature.takes_timeout) {
    auto timeout_ms = u64_argument(args, command, "timeoutMs");
    if (!timeout_ms) return std::unexpected(timeout_ms.error());
    converted.timeout_ms = *timeout_ms;
  }
  return converted;
}

}  // namespace nimbrel
