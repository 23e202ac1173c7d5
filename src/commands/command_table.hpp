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
#include "commands/args.hpp"

namespace nimbrel {

// A command's success value, or the error text that reaches the page as the rejection. Values keep
// the order in which their members were made, since some results promise a member order.
using CommandOutcome = std::expected<nlohmann::ordered_json, std::string>;

struct CommandContext {
  FileDialogs* dialogs = nullptr;  // absent where no dialog can be shown
};

using CommandHandler = asio::awaitable<CommandOutcome> (*)(CommandArguments args, CommandContext& context);

struct Command {
  std::string_view name;
  ArgumentSignature arguments;
  CommandHandler handler;  // called only with arguments that converted by the signature
};

std::span<const Command> command_table();
const Command* find_command(std::string_view name);

// The command's arguments as run_command converts them before its handler runs.
std::expected<CommandArguments, std::string> convert_command_arguments(const Command& command,
                                                                       const nlohmann::json& args);

// Runs the named command: converts its arguments, then calls its handler. An unknown name or an
// unusable argument fails with a text that names it, and nothing runs.
asio::awaitable<CommandOutcome> run_command(std::string name, nlohmann::json args, CommandContext& context);

// Starts the named command as its own task on the runtime and calls done with its outcome, on a
// runtime thread. The context must outlive the task.
void start_command(std::string name, nlohmann::json args, CommandContext& context,
                   std::function<void(CommandOutcome)> done);

}  // namespace nimbrel
