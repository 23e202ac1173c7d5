#include "commands/probe_commands.hpp"

#include "commands/args.hpp"
#include "probe/doh.hpp"
#include "probe/dot.hpp"
#include "probe/ping.hpp"
#include "probe/system_dns.hpp"
#include "probe/tcp.hpp"
#include "probe/udp.hpp"

namespace nimbrel {
namespace {

CommandOutcome to_outcome(const ProbeResult& result) {
  if (!result) return std::unexpected(result.error());
  return nlohmann::json(*result);
}

}  // namespace

asio::awaitable<CommandOutcome> run_test_udp_dns(nlohmann::json args, CommandContext&) {
  constexpr std::string_view name = "test_udp_dns";
  auto server_ip = text_argument(args, name, "serverIp");
  if (!server_ip) co_return std::unexpected(server_ip.error());
  auto domain = text_argument(args, name, "domain");
  if (!domain) co_return std::unexpected(domain.error());
  auto timeout_ms = u64_argument(args, name, "timeoutMs");
  if (!timeout_ms) co_return std::unexpected(timeout_ms.error());
  co_return to_outcome(co_await test_udp_dns(std::move(*server_ip), std::move(*domain), *timeout_ms));
}

asio::awaitable<CommandOutcome> run_test_doh_dns(nlohmann::json args, CommandContext&) {
  constexpr std::string_view name = "test_doh_dns";
  auto url = text_argument(args, name, "url");
  if (!url) co_return std::unexpected(url.error());
  auto domain = text_argument(args, name, "domain");
  if (!domain) co_return std::unexpected(domain.error());
  auto timeout_ms = u64_argument(args, name, "timeoutMs");
  if (!timeout_ms) co_return std::unexpected(timeout_ms.error());
  co_return to_outcome(co_await test_doh_dns(std::move(*url), std::move(*domain), *timeout_ms));
}

asio::awaitable<CommandOutcome> run_test_tcp_dns(nlohmann::json args, CommandContext&) {
  constexpr std::string_view name = "test_tcp_dns";
  auto server_ip = text_argument(args, name, "serverIp");
  if (!server_ip) co_return std::unexpected(server_ip.error());
  auto domain = text_argument(args, name, "domain");
  if (!domain) co_return std::unexpected(domain.error());
  auto timeout_ms = u64_argument(args, name, "timeoutMs");
  if (!timeout_ms) co_return std::unexpected(timeout_ms.error());
  co_return to_outcome(co_await test_tcp_dns(std::move(*server_ip), std::move(*domain), *timeout_ms));
}

asio::awaitable<CommandOutcome> run_test_dot_dns(nlohmann::json args, CommandContext&) {
  constexpr std::string_view name = "test_dot_dns";
  auto server_ip = text_argument(args, name, "serverIp");
  if (!server_ip) co_return std::unexpected(server_ip.error());
  auto server_domain = text_argument(args, name, "serverDomain");
  if (!server_domain) co_return std::unexpected(server_domain.error());
  auto domain = text_argument(args, name, "domain");
  if (!domain) co_return std::unexpected(domain.error());
  auto timeout_ms = u64_argument(args, name, "timeoutMs");
  if (!timeout_ms) co_return std::unexpected(timeout_ms.error());
  co_return to_outcome(co_await test_dot_dns(std::move(*server_ip), std::move(*server_domain), std::move(*domain),
                                             *timeout_ms));
}

asio::awaitable<CommandOutcome> run_test_ping(nlohmann::json args, CommandContext&) {
  constexpr std::string_view name = "test_ping";
  auto server_ip = text_argument(args, name, "serverIp");
  if (!server_ip) co_return std::unexpected(server_ip.error());
  auto timeout_ms = u64_argument(args, name, "timeoutMs");
  if (!timeout_ms) co_return std::unexpected(timeout_ms.error());
  co_return to_outcome(co_await test_ping(std::move(*server_ip), *timeout_ms));
}

asio::awaitable<CommandOutcome> run_get_system_dns(nlohmann::json, CommandContext&) {
  co_return co_await get_system_dns();
}

}  // namespace nimbrel
