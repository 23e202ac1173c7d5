/*
 * Times one DNS query over UDP. test_udp_dns resolves the server, opens a socket of the server's
 * address family bound to port 0 and connects it, builds the query, then hands over to
 * exchange_within. exchange_within races exchange against a steady timer. exchange sends the query
 * and reads datagrams until one carries the query's ID, and it refuses any datagram longer than
 * 512 bytes. A zero timeout takes a synchronous path that sends and then only polls once for a
 * reply that is already waiting. The start time is passed out by reference, so the figure runs
 * from the send to the matching reply and leaves out socket set-up.
 */
#include "probe/udp.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <cerrno>
#include <cstdio>
#include <variant>

#include "probe/dns_message.hpp"
#include "probe/error_text.hpp"
#include "probe/resolve.hpp"
#include "probe/timeout.hpp"

namespace nimbrel {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;

// Replies to a query without EDNS stay within 512 bytes. The buffer has one byte more so that a
// longer datagram (which the kernel would otherwise truncate silently) is seen and refused.
constexpr std::size_t max_reply_bytes = 512;

// start is set just before the send, so elapsed_millis(start) covers only the send and the wait
// for the reply. Datagrams whose ID does not match are skipped and the loop reads again. The loop
// ends only on a match, on an error, or when the timer's side of the race cancels it.
asio::awaitable<ProbeResult> exchange(udp::socket& socket, const DnsQuery& query, Clock::time_point& start) {
  std::error_code error;
  start = Clock::now();
  co_await socket.async_send(asio::buffer(query.message), asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return std::unexpected("UDP send failed: " + error_text(error));
  // A datagram longer than 512 bytes fills all 513 bytes, so received == 513 marks it. For
  // example, a 600-byte datagram is refused with the EMSGSIZE text instead of being parsed as a
  // truncated message.
  std::array<std::uint8_t, max_reply_bytes + 1> reply{};
  for (;;) {
    const std::size_t received =
        co_await socket.async_receive(asio::buffer(reply), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::unexpected("UDP recv failed: " + error_text(error));
    if (received > max_reply_bytes) co_return std::unexpected("UDP recv failed: " + os_error_text(EMSGSIZE));
    if (reply_matches_query(std::span(reply.data(), received), query.id)) co_return elapsed_millis(start);
  }
}

// With no time at all the deadline has passed when it is first checked: the query is sent, and
// only a reply that is already there can still win.
ProbeResult exchange_without_waiting(udp::socket& socket, const DnsQuery& query) {
  std::error_code error;
  const Clock::time_point start = Clock::now();
  socket.send(asio::buffer(query.message), 0, error);
  if (error) return std::unexpected("UDP send failed: " + error_text(error));
  // The send above blocks. Only the receives are non-blocking, so an empty queue returns
  // would_block at once instead of waiting.
  socket.non_blocking(true, error);
  std::array<std::uint8_t, max_reply_bytes + 1> reply{};
  for (;;) {
    const std::size_t received = socket.receive(asio::buffer(reply), 0, error);
    // would_block means no matching datagram is queued yet. At zero time that counts as the
    // deadline passing, so it gets the same text as a real timeout.
    if (error == asio::error::would_block) return std::unexpected("UDP query timed out");
    if (error) return std::unexpected("UDP recv failed: " + error_text(error));
    if (received > max_reply_bytes) return std::unexpected("UDP recv failed: " + os_error_text(EMSGSIZE));
    if (reply_matches_query(std::span(reply.data(), received), query.id)) return elapsed_millis(start);
  }
}

// The timer is created here, after resolution and socket set-up, so timeout_ms limits only the
// send and the wait for the reply.
asio::awaitable<ProbeResult> exchange_within(udp::socket& socket, const DnsQuery& query,
                                             std::chrono::milliseconds timeout) {
  if (timeout.count() == 0) co_return exchange_without_waiting(socket, query);
  asio::steady_timer timer(socket.get_executor(), timeout);
  Clock::time_point start;
  // as_tuple: the timer's cancellation when the reply wins is a value, not a thrown exception.
  auto outcome =
      co_await (exchange(socket, query, start) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  // The || operator gives a variant recording which side finished first and cancels the other.
  // Index 1 is the timer, and index 0 holds exchange's own ProbeResult, which may itself be an
  // error.
  if (outcome.index() == 1) co_return std::unexpected("UDP query timed out");
  co_return std::get<0>(std::move(outcome));
}

}  // namespace

asio::awaitable<ProbeResult> test_udp_dns(std::string server_ip, std::string domain, std::uint64_t timeout_ms) {
  const auto timeout = timeout_duration(timeout_ms);
  auto address = co_await resolve_server_address(server_ip, 53);
  if (!address) co_return std::unexpected(address.error());

  const auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  std::error_code error;
  // Port 0 lets the OS pick an ephemeral port. The family follows the resolved address, so a v6
  // server gets a v6 socket.
  const udp::endpoint local = address->is_v6() ? udp::endpoint(udp::v6(), 0) : udp::endpoint(udp::v4(), 0);
  // bind runs only if open succeeded. A failure in either step is reported under the same bind
  // message.
  if (socket.open(local.protocol(), error); !error) socket.bind(local, error);
  if (error) co_return std::unexpected("Failed to bind UDP socket: " + error_text(error));
  // Once connected, the socket accepts datagrams only from the server's address and port, and the
  // plain send and receive calls need no endpoint.
  socket.connect(to_endpoint<udp>(*address), error);
  if (error) co_return std::unexpected("Failed to connect UDP socket: " + error_text(error));

  // The query is built after the socket is ready. A domain that cannot be encoded returns
  // checked_dns_query's error unchanged.
  auto query = checked_dns_query(domain);
  if (!query) co_return std::unexpected(query.error());

  ProbeResult result = co_await exchange_within(socket, *query, timeout);
  // Timeouts are an expected outcome and are not logged. Any other error goes to stderr with the
  // server address, and the result is returned unchanged either way.
  if (!result && result.error() != "UDP query timed out") std::fprintf(stderr, "test_udp_dns error for %s: %s\n", server_ip.c_str(), result.error().c_str());
  co_return result;
}

}  // namespace nimbrel
