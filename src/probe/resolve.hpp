#pragma once
// The serverIp argument of the UDP, TCP, DoT and connect-time probes to one socket address.
#include <asio/awaitable.hpp>
#include <asio/ip/basic_endpoint.hpp>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

struct SocketAddress {
  asio::ip::address address;
  std::uint16_t port = 0;
  bool is_v6() const { return address.is_v6(); }
  auto operator<=>(const SocketAddress&) const = default;
};

// The numeric form of serverIp with port, without any lookup: "1.2.3.4" or a bare IPv6 literal.
std::optional<SocketAddress> parse_numeric_address(std::string_view server_ip, std::uint16_t port);

// The numeric address, else the first address of a system lookup made on the blocking pool.
// Errors: "Failed to resolve <serverIp>: <reason>" and "No IP found for <serverIp>".
asio::awaitable<std::expected<SocketAddress, std::string>> resolve_server_address(std::string server_ip,
                                                                                  std::uint16_t port);

template <typename Protocol>
typename Protocol::endpoint to_endpoint(const SocketAddress& address) {
  return typename Protocol::endpoint(address.address, address.port);
}

}  // namespace nimbrel
