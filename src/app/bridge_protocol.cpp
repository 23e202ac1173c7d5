/*
 * Turns the page's JSON text into a command name and an argument object, and turns a command
 * outcome into the reply envelope. It also decides whether a URI lies on the app's origin, and
 * words the refusal for pages that do not.
 */
#include "app/bridge_protocol.hpp"

#include "app/app_info.hpp"
#include "app/json_lines.hpp"

namespace nimbrel {

using json = nlohmann::json;

std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view text) {
  const auto parsed = parse_json_text(text);
  // Nesting that is too deep gets its own wording. Every other parse failure, and any non-object
  // such as an array, gets the same generic message.
  if (!parsed && parsed.error() == JsonTextProblem::too_deep)
    return std::unexpected("bridge message " + problem_phrase(parsed.error()));
  if (!parsed || !parsed->is_object()) return std::unexpected("bridge message is not a JSON object");
  const json& message = *parsed;
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::unexpected("bridge message has no `cmd` text");
  const auto args = message.find("args");
  // Missing or null args become {}, while an array or string is refused with the command's name in
  // the text.
  if (args == message.end() || args->is_null()) return BridgeRequest{cmd->get<std::string>(), json::object()};
  if (!args->is_object())
    return std::unexpected("arguments of `" + cmd->get<std::string>() + "` must be an object");
  return BridgeRequest{cmd->get<std::string>(), *args};
}

std::string bridge_envelope(const CommandOutcome& outcome) {
  using ordered = nlohmann::ordered_json;
  // ordered_json keeps "ok" ahead of "value" or "error" in the text. Indent -1 gives compact
  // output.
  const ordered envelope =
      outcome ? ordered{{"ok", true}, {"value", *outcome}} : ordered{{"ok", false}, {"error", outcome.error()}};
  // Texts from the network may hold invalid UTF-8; replace it rather than fail the reply.
  return envelope.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

bool is_app_origin(std::string_view uri) {
  // The origin must be followed by the path's slash: "nimbrel://localhost.example/" is another host.
  return uri.starts_with(app_info::app_origin) && uri.substr(app_info::app_origin.size()).starts_with("/");
}

std::string foreign_origin_refusal(std::string_view uri) {
  return "the page bridge is not available to " + std::string(uri.empty() ? "this page" : uri);
}

}  // namespace nimbrel
