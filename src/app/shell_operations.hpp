#pragma once
// The page's shell operations ("window.minimize", "opener.open_url", ...) and the window's
// permission set: an operation outside the set is refused before anything runs.
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/shell.hpp"
#include "commands/command_table.hpp"

namespace nimbrel {

// Runs one granted operation against the window or the opener; its value, or the refusal or
// failure text that reaches the page as the rejection.
CommandOutcome run_shell_operation(std::string_view operation, const nlohmann::json& args, WindowShell& window,
                                   Opener& opener);

// The opener hands over only http, https, mailto and tel URLs.
bool opener_accepts(std::string_view url);

}  // namespace nimbrel
