#include "probe/ping.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "probe/dns_message.hpp"
#include "probe/error_text.hpp"
#include "probe/resolve.hpp"
#include "probe/timeout.hpp"
#include "probe/stream.hpp"

namespace nimbrel {
namespace {

using asio::ip::tcp;

asio::awaitable<ProbeResult> connect_and_close(std::string server_ip, std::uint64_t timeout_ms) {
  auto address = co_await resolve_server_address(server_ip, 53);
  if (!address) co_return std::unexpected(address.error());

  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto error = open_stream_socket(socket, *address))
    co_return std::unexpected("TCP connect failed: " + error_text(error));

  const auto start = Clock::now();
  const auto connected = co_await connect_within(socket, *address, timeout_duration(timeout_ms));
  if (connected.timed_out) co_return std::unexpected("TCP connect timed out");
  if (connected.error) co_return std::unexpected("TCP connect failed: " + error_text(connected.error));
  // Closed before the clock is read: the figure includes the close.
  std::error_code ignored;
  socket.close(ignored);
  co_return elapsed_millis(start);
}

}  // namespace

asio::awaitable<ProbeResult> test_ping(std::string server_ip, std::uint64_t timeout_ms) {
  // On a strand of its own, so the connect and its deadline never run on two threads at once.
  co_return co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                                    connect_and_close(std::move(server_ip), timeout_ms), asio::use_awaitable);
}

}  // namespace nimbrel
