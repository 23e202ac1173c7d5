#pragma once
// The lines of `nimbrel --stdio`, read and written without any I/O, so that the host's loop only
// moves lines and starts commands:
//   in   {"id": ID, "cmd": NAME, "args": {...}}           a request
//        {"dialogAnswer": {"id": N, "path": TEXT|null}}   the answer to a dialog line
//   out  {"id": ID, "ok": true, "value": V} | {"id": ID, "ok": false, "error": TEXT}
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/command_table.hpp"

namespace nimbrel {

struct StdioBlankLine {};

struct StdioRequest {
  nlohmann::json id;
  std::string cmd;
  nlohmann::json args;  // an object; {} when the line has none
};

struct StdioDialogAnswer {
  int id = 0;
  std::optional<std::string> path;  // nothing for null or an empty path: cancelled
};

// A line that is neither: answered with this text and a null id.
struct StdioRefusal {
  std::string error;
};

using StdioLine = std::variant<StdioBlankLine, StdioRequest, StdioDialogAnswer, StdioRefusal>;

StdioLine read_stdio_line(std::string_view text);

// The answer to a request (or, with a null id, to a line that was refused) as one line of text.
std::string stdio_answer_line(const nlohmann::json& id, const CommandOutcome& outcome);

}  // namespace nimbrel
