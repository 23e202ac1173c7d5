#include "commands/command_table.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <array>

#include "app/runtime.hpp"
#include "commands/probe_commands.hpp"
#include "commands/settings_file_commands.hpp"

namespace nimbrel {
namespace {

constexpr std::array commands{
    Command{"test_udp_dns", run_test_udp_dns},
    Command{"test_tcp_dns", run_test_tcp_dns},
    Command{"test_doh_dns", run_test_doh_dns},
    Command{"test_dot_dns", run_test_dot_dns},
    Command{"test_ping", run_test_ping},
    Command{"get_system_dns", run_get_system_dns},
    Command{"export_settings_file", run_export_settings_file},
    Command{"import_settings_file", run_import_settings_file},
    Command{"share_settings_android", run_share_settings_android},
    Command{"share_url_android", run_share_url_android},
};

}  // namespace

std::span<const Command> command_table() { return commands; }

const Command* find_command(std::string_view name) {
  for (const auto& command : commands)
    if (command.name.size() == name.size() && command.name == name) return &command;
  return nullptr;
}

asio::awaitable<CommandOutcome> run_command(std::string name, nlohmann::json args, CommandContext& context) {
  const Command* command = find_command(name);
  if (!command) co_return std::unexpected("command `" + name + "` not found");
  co_return co_await command->handler(std::move(args), context);
}

void start_command(std::string name, nlohmann::json args, CommandContext& context,
                   std::function<void(CommandOutcome)> done) {
  // Each command on a strand of its own: its socket operations and their timers never run on
  // two threads at once, while different commands still run in parallel.
  asio::co_spawn(
      asio::make_strand(Runtime::instance().io()),
      [name = std::move(name), args = std::move(args), &context,
       done = std::move(done)]() mutable -> asio::awaitable<void> {
        CommandOutcome outcome;
        try {
          outcome = co_await run_command(std::move(name), std::move(args), context);
        } catch (const std::exception& failure) {
          // Commands report their failures as values; this only guards the process.
          outcome = std::unexpected(std::string("internal error: ") + failure.what());
        }
        done(std::move(outcome));
      },
      asio::detached);
}

}  // namespace nimbrel
