#pragma once
// The network probe commands: each runs its probe with the arguments the command table converted.
#include "commands/command_table.hpp"

namespace nimbrel {

asio::awaitable<CommandOutcome> run_test_udp_dns(CommandArguments args, CommandContext& context);
asio::awaitable<CommandOutcome> run_test_doh_dns(CommandArguments args, CommandContext& context);
asio::awaitable<CommandOutcome> run_test_tcp_dns(CommandArguments args, CommandContext& context);
asio::awaitable<CommandOutcome> run_test_dot_dns(CommandArguments args, CommandContext& context);
asio::awaitable<CommandOutcome> run_test_ping(CommandArguments args, CommandContext& context);

asio::awaitable<CommandOutcome> run_get_system_dns(CommandArguments args, CommandContext& context);

}  // namespace nimbrel
