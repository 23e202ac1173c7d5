/*
 * Holds the fixed table of page commands, each with its argument signature and handler, and the
 * steps that run one. run_command looks the name up, converts the arguments by the signature and
 * awaits the handler. start_command spawns that as a detached coroutine on a fresh strand and
 * passes the outcome to a callback.
 */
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

// Each array fixes the positions handlers read from. For test_dot_dns these are texts[0] serverIp,
// texts[1] serverDomain and texts[2] domain.
constexpr std::string_view server_and_domain[] = {"serverIp", "domain"};
constexpr std::string_view url_and_domain[] = {"url", "domain"};
constexpr std::string_view server_tls_name_and_domain[] = {"serverIp", "serverDomain", "domain"};
constexpr std::string_view server[] = {"serverIp"};
constexpr std::string_view settings_text[] = {"settingsJson"};
constexpr std::string_view url[] = {"url"};

// The handlers read their texts by position, in the order given here.
constexpr std::array commands{
    Command{"test_udp_dns", {server_and_domain, true}, run_test_udp_dns},
    Command{"test_tcp_dns", {server_and_domain, true}, run_test_tcp_dns},
    Command{"test_doh_dns", {url_and_domain, true}, run_test_doh_dns},
    Command{"test_dot_dns", {server_tls_name_and_domain, true}, run_test_dot_dns},
    Command{"test_ping", {server, true}, run_test_ping},
    Command{"get_system_dns", {}, run_get_system_dns},
    Command{"export_settings_file", {settings_text}, run_export_settings_file},
    Command{"import_settings_file", {}, run_import_settings_file},
    Command{"share_settings_android", {settings_text}, run_share_settings_android},
    Command{"share_url_android", {url}, run_share_url_android},
};

}  // namespace

std::span<const Command> command_table() { return commands; }

const Command* find_command(std::string_view name) {
  for (const auto& command : commands)
    if (command.name.size() == name.size() && command.name == name) return &command;
  return nullptr;
}

std::expected<CommandArguments, std::string> convert_command_arguments(const Command& command,
                                                                       const nlohmann::json& args) {
  return convert_arguments(args, command.name, command.arguments);
}

asio::awaitable<CommandOutcome> run_command(std::string name, nlohmann::json args, CommandContext& context) {
  const Command* command = find_command(name);
  // The lookup and the conversion both happen before the handler is called, so a failing call
  // never reaches it.
  if (!command) co_return std::unexpected("command `" + name + "` not found");
  auto converted = convert_command_arguments(*command, args);
  if (!converted) co_return std::unexpected(converted.error());
  // The converted arguments are moved into the handler, which owns them for the rest of its run.
  co_return co_await command->handler(std::move(*converted), context);
}

void start_command(std::string name, nlohmann::json args, CommandContext& context,
                   std::function<void(CommandOutcome)> done) {
  // Each command on a strand of its own: its socket operations and their timers never run on
  // two threads at once, while different commands still run in parallel.
  asio::co_spawn(
      asio::make_strand(Runtime::instance().io()),
      [name = std::move(name), args = std::move(args), &context,
       done = std::move(done)]() mutable -> asio::awaitable<void> {
        // A default-constructed outcome holds a null value; it is always overwritten before done
        // is called.
        CommandOutcome outcome;
        try {
          // Any std::exception from the lookup, the conversion or the handler becomes an error
          // outcome instead of leaving the detached coroutine.
          outcome = co_await run_command(std::move(name), std::move(args), context);
        } catch (const std::exception& failure) {
          // Commands report their failures as values; this only guards the process.
          outcome = std::unexpected(std::string("internal error: ") + failure.what());
        }
        // done runs once, on the strand's runtime thread, for both the normal and the
        // caught-exception path.
        done(std::move(outcome));
      },
      asio::detached);
}

}  // namespace nimbrel
