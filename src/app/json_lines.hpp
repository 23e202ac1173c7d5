#pragma once
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace nimbrel {

// Copying, comparing and printing a JSON value recurse once per level of nesting, so a deeply
// nested message (a few hundred kilobytes of "[") would overflow the stack long after parsing
// succeeded. Requests never need more than a few levels; deeper text is refused while parsing.
inline constexpr int max_json_nesting = 64;

enum class JsonTextProblem { not_json, too_deep };

// Why the text is unusable, as a phrase that follows its subject: "is not valid JSON" or
// "nests JSON deeper than 64 levels".
std::string problem_phrase(JsonTextProblem problem);

std::expected<nlohmann::json, JsonTextProblem> parse_json_text(std::string_view text);

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of failing.
template <typename Json>
std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nimbrel
