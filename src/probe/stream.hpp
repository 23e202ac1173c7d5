#pragma once
// Pieces shared by the probes that talk over a TCP connection (TCP, DNS over TLS, connect time):
// opening the socket, a connect under one deadline, and one stage under a timer of its own.
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <system_error>
#include <variant>

#include "probe/dns_message.hpp"
#include "probe/resolve.hpp"

namespace nimbrel {

// Completion as a value (error code first) instead of an exception.
inline constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// Opens the socket for the address's family with Nagle's algorithm off: a framed query is written
// in one piece, and waiting to coalesce it with more data (which never comes) would stall the
// exchange for a delayed-ACK period (~40 ms).
std::error_code open_stream_socket(asio::ip::tcp::socket& socket, const SocketAddress& address);

struct ConnectOutcome {
  bool timed_out = false;
  std::error_code error;  // set when the connect failed
};

// Connects under one deadline of `limit`, started now. The connect is attempted before the deadline
// is looked at, so a connect that fails at once reports its failure even with a zero limit, and
// a zero limit otherwise always times out.
asio::awaitable<ConnectOutcome> connect_within(asio::ip::tcp::socket& socket, const SocketAddress& address,
                                               Clock::duration limit);

// Waits for `limit`; the losing side of a stage's `operation || stage_timer(limit)`.
asio::awaitable<void> stage_timer(Clock::duration limit);

// Runs one stage under a timer of its own: the operation's result, or nothing when the timer ran
// out first (the operation is then cancelled).
template <typename Result>
asio::awaitable<std::optional<Result>> within(asio::awaitable<Result> operation, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(operation) || stage_timer(limit));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

}  // namespace nimbrel
