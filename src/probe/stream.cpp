#include "probe/stream.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace nimbrel {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::error_code open_stream_socket(tcp::socket& socket, const SocketAddress& address) {
  std::error_code error;
  socket.open(address.is_v6() ? tcp::v6() : tcp::v4(), error);
  if (!error) socket.set_option(tcp::no_delay(true), error);
  return error;
}

asio::awaitable<ConnectOutcome> connect_within(tcp::socket& socket, const SocketAddress& address,
                                               Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  // A non-blocking connect: refused or unreachable may be known at once; otherwise it is in
  // progress until the socket becomes writable.
  std::error_code error;
  socket.non_blocking(true, error);
  if (error) co_return ConnectOutcome{false, error};
  // The system call itself: asio's synchronous connect would wait for the outcome.
  const auto endpoint = to_endpoint<tcp>(address);
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0)
    co_return ConnectOutcome{};
  if (errno != EINPROGRESS) co_return ConnectOutcome{false, std::error_code(errno, asio::error::get_system_category())};
  if (Clock::now() >= deadline) co_return ConnectOutcome{true, {}};

  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto outcome = co_await (socket.async_wait(tcp::socket::wait_write, as_result) || timer.async_wait(as_result));
  if (outcome.index() == 1) co_return ConnectOutcome{true, {}};
  if (auto [wait_error] = std::get<0>(outcome); wait_error) co_return ConnectOutcome{false, wait_error};
  // Writable: the connect finished; its outcome is the socket's pending error.
  int pending = 0;
  socklen_t size = sizeof pending;
  if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &size) != 0) pending = errno;
  if (pending != 0) co_return ConnectOutcome{false, std::error_code(pending, asio::error::get_system_category())};
  co_return ConnectOutcome{};
}

asio::awaitable<void> stage_timer(Clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(as_result);  // cancelled when the stage wins: not an error
}

}  // namespace nimbrel
