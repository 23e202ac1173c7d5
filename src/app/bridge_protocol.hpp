#pragma once
// The page bridge's messages: the page posts {cmd, args} as JSON text and gets back an
// envelope {ok, value} or {ok, error}, so that a rejection reaches the page as a plain string.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"

namespace nimbrel {

struct BridgeRequest {
  std::string cmd;
  nlohmann::json args;  // an object; {} when the page passed none
};

std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view text);

// The envelope as JSON text.
std::string bridge_envelope(const CommandOutcome& outcome);

// True for a URI on the app's own origin (nimbrel://localhost/...), the only one that may use
// the bridge and that the view may show.
bool is_app_origin(std::string_view uri);

// The refusal a page on another origin gets.
std::string foreign_origin_refusal(std::string_view uri);

}  // namespace nimbrel
