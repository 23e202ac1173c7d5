#pragma once
// The network probe commands: each takes its arguments out of the JSON object, then runs its probe.
#include "commands/command_table.hpp"

namespace nimbrel {

asio::awaitable<CommandOutcome> run_test_udp_dns(nlohmann::json args, CommandContext& context);
asio::awaitable<CommandOutcome> run_test_doh_dns(nlohmann::json args, CommandContext& context);
asio::awaitable<CommandOutcome> run_test_tcp_dns(nlohmann::json args, CommandContext& context);
asio::awaitable<CommandOutcome> run_test_dot_dns(nlohmann::json args, CommandContext& context);
asio::awaitable<CommandOutcome> run_test_ping(nlohmann::json args, CommandContext& context);

// Takes no arguments; anything given is ignored.
asio::awaitable<CommandOutcome> run_get_system_dns(nlohmann::json args, CommandContext& context);

}  // namespace nimbrel
