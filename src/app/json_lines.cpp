#include "app/json_lines.hpp"

namespace nimbrel {

std::string problem_phrase(JsonTextProblem problem) {
  if (problem == JsonTextProblem::too_deep)
    return "nests JSON deeper than " + std::to_string(max_json_nesting) + " levels";
  return "is not valid JSON";
}

std::expected<nlohmann::json, JsonTextProblem> parse_json_text(std::string_view text) {
  using json = nlohmann::json;
  bool too_deep = false;
  // Returning false for a container that starts too deep drops it unbuilt, and everything in it,
  // while the parser (which keeps its own stack) still checks the rest of the syntax.
  const json::parser_callback_t limit_depth = [&too_deep](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= max_json_nesting) {
      too_deep = true;
      return false;
    }
    return true;
  };
  json value = json::parse(text, limit_depth, false);
  if (too_deep) return std::unexpected(JsonTextProblem::too_deep);
  if (value.is_discarded()) return std::unexpected(JsonTextProblem::not_json);
  return value;
}

}  // namespace nimbrel
