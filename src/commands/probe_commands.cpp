#include "commands/probe_commands.hpp"

#include "commands/args.hpp"
#include "probe/doh.hpp"
#include "probe/dot.hpp"
#include "probe/ping.hpp"
#include "probe/system_dns.hpp"
#include "probe/tcp.hpp"
#include "probe/udp.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {
namespace {

CommandOutcome to_outcome(const ProbeResult& result) {
  if (!result) return std::unexpected(result.error());
  return nlohmann::json(*result);
}

// Every probe takes some text arguments and then `timeoutMs`; they are checked in that order, so
// the first unusable one is the one reported.
struct ProbeArguments {
  std::vector<std::string> texts;
  std::uint64_t timeout_ms = 0;
};

std::expected<ProbeArguments, std::string> probe_arguments(const nlohmann::json& args, std::string_view command,
                                                           std::initializer_list<std::string_view> text_keys) {
  ProbeArguments result;
  for (std::string_view key : text_keys) {
    auto text = text_argument(args, command, key);
    if (!text) return std::unexpected(text.error());
    result.texts.push_back(std::move(*text));
  }
  auto timeout_ms = u64_argument(args, command, "timeoutMs");
  if (!timeout_ms) return std::unexpected(timeout_ms.error());
  result.timeout_ms = *timeout_ms;
  return result;
}

}  // namespace

asio::awaitable<CommandOutcome> run_test_udp_dns(nlohmann::json args, CommandContext&) {
  auto call = probe_arguments(args, "test_udp_dns", {"serverIp", "domain"});
  if (!call) co_return std::unexpected(call.error());
  co_return to_outcome(co_await test_udp_dns(std::move(call->texts[0]), std::move(call->texts[1]), call->timeout_ms));
}

asio::awaitable<CommandOutcome> run_test_doh_dns(nlohmann::json args, CommandContext&) {
  auto call = probe_arguments(args, "test_doh_dns", {"url", "domain"});
  if (!call) co_return std::unexpected(call.error());
  co_return to_outcome(co_await test_doh_dns(std::move(call->texts[0]), std::move(call->texts[1]), call->timeout_ms));
}

asio::awaitable<CommandOutcome> run_test_tcp_dns(nlohmann::json args, CommandContext&) {
  auto call = probe_arguments(args, "test_tcp_dns", {"serverIp", "domain"});
  if (!call) co_return std::unexpected(call.error());
  co_return to_outcome(co_await test_tcp_dns(std::move(call->texts[0]), std::move(call->texts[1]), call->timeout_ms));
}

asio::awaitable<CommandOutcome> run_test_dot_dns(nlohmann::json args, CommandContext&) {
  auto call = probe_arguments(args, "test_dot_dns", {"serverIp", "serverDomain", "domain"});
  if (!call) co_return std::unexpected(call.error());
  co_return to_outcome(co_await test_dot_dns(std::move(call->texts[0]), std::move(call->texts[1]),
                                             std::move(call->texts[2]), call->timeout_ms));
}

asio::awaitable<CommandOutcome> run_test_ping(nlohmann::json args, CommandContext&) {
  auto call = probe_arguments(args, "test_ping", {"serverIp"});
  if (!call) co_return std::unexpected(call.error());
  co_return to_outcome(co_await test_ping(std::move(call->texts[0]), call->timeout_ms));
}

asio::awaitable<CommandOutcome> run_get_system_dns(nlohmann::json, CommandContext&) {
  co_return co_await get_system_dns();
}

}  // namespace nimbrel
