/*
 * Measures one DNS query over a fresh TCP connection. test_tcp_dns runs exchange on a strand of
 * its own. exchange resolves the server and builds and frames the query, then connects with
 * connect_within. It writes, reads the two-byte length and reads the body, each under within with
 * the full timeout, and checks the reply against the query id. Each failure returns its own fixed
 * text; success returns the elapsed milliseconds.
 */
#include "probe/tcp.hpp"

#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <array>
#include <vector>

#include "probe/dns_message.hpp"
#include "probe/error_text.hpp"
#include "probe/resolve.hpp"
#include "probe/timeout.hpp"
#include "probe/stream.hpp"

namespace nimbrel {
namespace {

using asio::ip::tcp;

asio::awaitable<ProbeResult> exchange(std::string server_ip, std::string domain, std::uint64_t timeout_ms) {
  const auto timeout = timeout_duration(timeout_ms);
  // Resolution and query building happen before start is taken, so they are not part of the
  // measured time.
  auto address = co_await resolve_server_address(server_ip, 53);
  if (!address) co_return std::unexpected(address.error());
  auto query = checked_dns_query(domain);
  if (!query) co_return std::unexpected(query.error());
  const std::vector<std::uint8_t> framed = frame_for_stream(query->message);

  // The socket is closed when this frame ends, however the call ends, and is never reused.
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto error = open_stream_socket(socket, *address))
    co_return std::unexpected("TCP connect failed: " + error_text(error));

  // The clock starts after the socket is opened, just before the connect.
  const auto start = Clock::now();
  // Each later stage gets the same timeout again, so a slow server can hold the probe for about
  // four timeouts in all.
  const auto connected = co_await connect_within(socket, *address, timeout);
  if (connected.timed_out) co_return std::unexpected("TCP connect to DNS server timed out");
  if (connected.error) co_return std::unexpected("TCP connect failed: " + error_text(connected.error));

  const auto written = co_await within(asio::async_write(socket, asio::buffer(framed), as_result), timeout);
  if (!written) co_return std::unexpected("TCP write timed out");
  if (auto [error, size] = *written; error) co_return std::unexpected("Failed to send TCP query: " + error_text(error));

  std::array<std::uint8_t, 2> prefix{};
  const auto prefix_read = co_await within(asio::async_read(socket, asio::buffer(prefix), as_result), timeout);
  if (!prefix_read) co_return std::unexpected("TCP length-prefix read timed out");
  if (auto [error, size] = *prefix_read; error)
    co_return std::unexpected("Failed to read TCP response length: " + error_text(error));

  // The length is big-endian: bytes 0x01 0x2C give 256 + 44 = 300.
  const std::size_t length = static_cast<std::size_t>(prefix[0]) << 8 | prefix[1];
  // 12 bytes is the fixed DNS header; anything shorter cannot hold an id to check.
  if (length < 12) co_return std::unexpected("TCP response too short");

  // async_read completes only once exactly length bytes have arrived, or fails with an error such
  // as end of stream.
  std::vector<std::uint8_t> reply(length, 0);
  const auto body_read = co_await within(asio::async_read(socket, asio::buffer(reply), as_result), timeout);
  if (!body_read) co_return std::unexpected("TCP response body read timed out");
  if (auto [error, size] = *body_read; error)
    co_return std::unexpected("Failed to read TCP response: " + error_text(error));

  if (!reply_matches_query(reply, query->id)) co_return std::unexpected("Invalid or mismatching DNS response header");
  co_return elapsed_millis(start);
}

}  // namespace

asio::awaitable<ProbeResult> test_tcp_dns(std::string server_ip, std::string domain, std::uint64_t timeout_ms) {
  // On a strand of its own: each stage's operation and timer then never run at the same time on two
  // worker threads, so cancelling the loser cannot race with it.
  co_return co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                                    exchange(std::move(server_ip), std::move(domain), timeout_ms),
                                    asio::use_awaitable);
}

}  // namespace nimbrel
