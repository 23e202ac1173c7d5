// Request lines of `nimbrel --stdio` and messages of the page bridge, through the same reading and
// argument conversion that the host runs before it starts a command. The handlers themselves are
// never called, so nothing reaches the network whatever the input asks for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/bridge_protocol.hpp"
#include "app/json_lines.hpp"
#include "app/stdio_protocol.hpp"
#include "commands/command_table.hpp"
#include "commands/settings_file_commands.hpp"

namespace {

using nimbrel::CommandOutcome;
using json = nlohmann::json;

void require(bool holds, const char* what, std::string_view line) {
  if (holds) return;
  std::fprintf(stderr, "violated: %s\nline: %.*s\n", what, static_cast<int>(line.size()), line.data());
  std::abort();
}

// Whatever the conversion says, the command stays unrun; its verdict must be consistent with the
// argument object it was given. The outcome stands in for the command's answer: the conversion's
// error, or the converted texts.
CommandOutcome convert_for_command(std::string_view name, const json& args, std::string_view line) {
  const nimbrel::Command* command = nimbrel::find_command(name);
  if (!command) return nlohmann::ordered_json(nullptr);
  require(command->name == name, "find_command returns the named command", line);
  const auto converted = nimbrel::convert_command_arguments(*command, args);
  if (!converted) {
    const std::string& error = converted.error();
    require(error.find("`" + std::string(name) + "`") != std::string::npos, "a conversion error names the command",
            line);
    require(error.size() < 1024, "a conversion error stays short", line);
    require(nimbrel::is_valid_utf8(error), "a conversion error is valid UTF-8", line);
    return std::unexpected(error);
  }
  const auto& keys = command->arguments.text_keys;
  require(converted->texts.size() == keys.size(), "one text per text key", line);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto found = args.find(keys[i]);
    require(found != args.end() && found->is_string() && *found == converted->texts[i],
            "each converted text is the string given under its key", line);
  }
  if (command->arguments.takes_timeout) {
    const auto found = args.find("timeoutMs");
    require(found != args.end() && found->is_number_unsigned() && found->get<std::uint64_t>() == converted->timeout_ms,
            "the converted timeout is the whole number given", line);
  }
  return nlohmann::ordered_json(converted->texts);
}

// An answer line is one line of JSON that carries the request's id and the outcome unchanged.
void check_answer_line(const json& id, const CommandOutcome& outcome, std::string_view line) {
  const std::string answer = nimbrel::stdio_answer_line(id, outcome);
  require(answer.find('\n') == std::string::npos, "an answer is one line", line);
  const auto parsed = nimbrel::parse_json_text(answer);
  require(parsed.has_value() && parsed->is_object(), "an answer line is a JSON object", line);
  require((*parsed)["id"] == id, "an answer line carries the request's id", line);
  if (!outcome && nimbrel::is_valid_utf8(outcome.error()))
    require((*parsed)["error"] == outcome.error(), "an answer line carries the error text", line);
}

void read_as_stdio_line(std::string_view line) {
  auto read = nimbrel::read_stdio_line(line);
  if (const auto* refusal = std::get_if<nimbrel::StdioRefusal>(&read)) {
    require(!refusal->error.empty(), "a refusal says why", line);
    check_answer_line(nullptr, std::unexpected(refusal->error), line);
  } else if (const auto* answer = std::get_if<nimbrel::StdioDialogAnswer>(&read)) {
    const auto given = nimbrel::parse_json_text(line);
    require(given.has_value(), "a dialog answer was JSON", line);
    require((*given)["dialogAnswer"]["id"] == answer->id, "a dialog answer keeps its id exactly", line);
    require(!answer->path || !answer->path->empty(), "an empty path counts as cancelled", line);
  } else if (const auto* request = std::get_if<nimbrel::StdioRequest>(&read)) {
    const auto given = nimbrel::parse_json_text(line);
    require(given.has_value() && given->is_object(), "a request was a JSON object", line);
    require((*given)["id"] == request->id, "a request keeps its id", line);
    require((*given)["cmd"] == request->cmd, "a request keeps its command name", line);
    require(request->args.is_object(), "a request's arguments are an object", line);
    check_answer_line(request->id, convert_for_command(request->cmd, request->args, line), line);
  }
}

void read_as_bridge_message(std::string_view text) {
  auto request = nimbrel::parse_bridge_request(text);
  if (!request) {
    require(!request.error().empty(), "a refused bridge message says why", text);
    return;
  }
  require(request->args.is_object(), "bridge arguments are an object", text);
  const std::string envelope = nimbrel::bridge_envelope(convert_for_command(request->cmd, request->args, text));
  require(nimbrel::parse_json_text(envelope).has_value(), "a bridge envelope is JSON", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The host reads line by line; the bridge gets each message whole.
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    read_as_stdio_line(input.substr(start, end - start));
    start = end + 1;
  }
  read_as_bridge_message(input);
  return 0;
}
