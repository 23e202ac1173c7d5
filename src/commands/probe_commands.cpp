/*
 * Adapts the network probes to the command handler signature by reading the converted texts by
 * position and awaiting the probe. Probe results become command outcomes through to_outcome. The
 * system DNS query is passed through unchanged.
 */
#include "commands/probe_commands.hpp"

#include "probe/doh.hpp"
#include "probe/dot.hpp"
#include "probe/ping.hpp"
#include "probe/system_dns.hpp"
#include "probe/tcp.hpp"
#include "probe/udp.hpp"

namespace nimbrel {
namespace {

// The success value becomes JSON through the result type's own conversion; an error text passes
// through unchanged.
CommandOutcome to_outcome(const ProbeResult& result) {
  if (!result) return std::unexpected(result.error());
  return nlohmann::json(*result);
}

}  // namespace

asio::awaitable<CommandOutcome> run_test_udp_dns(CommandArguments args, CommandContext&) {
  // texts[0] is serverIp and texts[1] is domain, as in the command table's signature. Both are
  // moved, since the arguments are not used again.
  co_return to_outcome(co_await test_udp_dns(std::move(args.texts[0]), std::move(args.texts[1]), args.timeout_ms));
}

asio::awaitable<CommandOutcome> run_test_doh_dns(CommandArguments args, CommandContext&) {
  co_return to_outcome(co_await test_doh_dns(std::move(args.texts[0]), std::move(args.texts[1]), args.timeout_ms));
}

asio::awaitable<CommandOutcome> run_test_tcp_dns(CommandArguments args, CommandContext&) {
  co_return to_outcome(co_await test_tcp_dns(std::move(args.texts[0]), std::move(args.texts[1]), args.timeout_ms));
}

asio::awaitable<CommandOutcome> run_test_dot_dns(CommandArguments args, CommandContext&) {
  co_return to_outcome(co_await test_dot_dns(std::move(args.texts[0]), std::move(args.texts[1]),
                                             std::move(args.texts[2]), args.timeout_ms));
}

asio::awaitable<CommandOutcome> run_test_ping(CommandArguments args, CommandContext&) {
  co_return to_outcome(co_await test_ping(std::move(args.texts[0]), args.timeout_ms));
}

// The awaited result is returned as it comes, without going through to_outcome.
asio::awaitable<CommandOutcome> run_get_system_dns(CommandArguments, CommandContext&) {
  co_return co_await get_system_dns();
}

}  // namespace nimbrel
