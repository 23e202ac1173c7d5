#pragma once
// The commands the page may call, by exact name, each run as one task on the runtime.
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "app/file_dialogs.hpp"

namespace nimbrel {

// A command's success value, or the error text that reaches the page as the rejection. Values keep
// the order in which their members were made, since some results promise a member order.
using CommandOutcome = std::expected<nlohmann::ordered_json, std::string>;

struct CommandContext {
  FileDialogs* dialogs = nullptr;  // absent where no dialog can be shown
};

using CommandHandler = asio::awaitable<CommandOutcome> (*)(nlohmann::json args, CommandContext& context);

struct Command {
  std::string_view name;
  CommandHandler handler;
};

std::span<const Command> command_table();
const Command* find_command(std::string_view name);

// Runs the named command; an unknown name fails with a text that names it.
asio::awaitable<CommandOutcome> run_command(std::string name, nlohmann::json args, CommandContext& context);

// Starts the named command as its own task on the runtime and calls done with its outcome, on a
// runtime thread. The context must outlive the task.
void start_command(std::string name, nlohmann::json args, CommandContext& context,
                   std::function<void(CommandOutcome)> done);

}  // namespace nimbrel
