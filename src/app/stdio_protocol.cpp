/*
 * Turns each text line of the stdio mode into a blank line, a request, a dialog answer or a
 * refusal, and turns a command outcome back into one answer line. read_stdio_line skips blank
 * lines before parsing anything, then sends a parsed object that has a dialogAnswer member to
 * dialog_answer and every other value to request, which checks its shape. Nothing here reads or
 * writes a stream.
 */
#include "app/stdio_protocol.hpp"

#include <climits>

#include "app/json_lines.hpp"

namespace nimbrel {
namespace {

using json = nlohmann::json;

// An empty line counts as blank too, since find_first_not_of then finds nothing, so it is never
// reported as bad JSON.
bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// Dialog ids are ints; a larger number must not wrap round onto the id of another dialog.
bool is_dialog_id(const json& id) {
  // A non-negative number may parse as unsigned, so it is bounded above only. For example
  // 4294967297 is refused instead of being cast to int.
  if (id.is_number_unsigned()) return id.get<std::uint64_t>() <= INT_MAX;
  if (id.is_number_integer()) return id.get<std::int64_t>() >= INT_MIN && id.get<std::int64_t>() <= INT_MAX;
  return false;
}

StdioLine dialog_answer(const json& line) {
  const auto& answer = line["dialogAnswer"];
  if (!answer.is_object() || !answer.contains("id") || !is_dialog_id(answer["id"]))
    return StdioRefusal{"a dialogAnswer needs an integer \"id\""};
  const auto path = answer.value("path", json());
  if (!path.is_null() && !path.is_string()) return StdioRefusal{"a dialogAnswer \"path\" is a string or null"};
  StdioDialogAnswer taken{answer["id"].get<int>(), std::nullopt};
  // An empty path string is treated like null, as a cancelled dialog.
  if (path.is_string() && !path.get_ref<const std::string&>().empty()) taken.path = path.get<std::string>();
  return taken;
}

StdioLine request(const json& line) {
  if (!line.is_object()) return StdioRefusal{"a request is a JSON object"};
  if (!line.contains("id")) return StdioRefusal{"a request needs an \"id\""};
  if (!line.contains("cmd") || !line["cmd"].is_string()) return StdioRefusal{"a request needs a \"cmd\" string"};
  if (line.contains("args") && !line["args"].is_object()) return StdioRefusal{"a request's \"args\" is an object"};
  // The id is kept as whatever JSON value it was, even null, so that the answer line can echo it
  // unchanged.
  return StdioRequest{line["id"], line["cmd"].get<std::string>(), line.value("args", json::object())};
}

}  // namespace

StdioLine read_stdio_line(std::string_view text) {
  if (is_blank(text)) return StdioBlankLine{};
  auto line = parse_json_text(text);
  if (!line) return StdioRefusal{"the line " + problem_phrase(line.error())};
  // A line with dialogAnswer is never read as a request, even when it also has id and cmd.
  if (line->is_object() && line->contains("dialogAnswer")) return dialog_answer(*line);
  return request(*line);
}

std::string stdio_answer_line(const json& id, const CommandOutcome& outcome) {
  // Answer lines keep the order id, ok, value|error.
  using ordered = nlohmann::ordered_json;
  // ordered_json keeps the keys in the order they were inserted, which gives the promised order
  // id, ok, value|error.
  const ordered answer = outcome ? ordered{{"id", id}, {"ok", true}, {"value", *outcome}}
                                 : ordered{{"id", id}, {"ok", false}, {"error", outcome.error()}};
  return to_json_text(answer);
}

}  // namespace nimbrel
