/*
 * Turns a server address text and a port into one SocketAddress. resolve_server_address first
 * tries parse_numeric_address, which accepts only IPv4 or IPv6 literals; any other text is written
 * out as "host:port" and handed to getaddrinfo on the blocking pool. lookup keeps the first IPv4
 * or IPv6 entry in the order getaddrinfo lists them. Every failure becomes a text that names
 * serverIp.
 */
#include "probe/resolve.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "app/runtime.hpp"
#include "probe/error_text.hpp"

namespace nimbrel {
namespace {

// The address text the lookup is given: "[ip]:port" when serverIp holds a ":", else "ip:port".
std::string address_text(std::string_view server_ip, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  if (server_ip.find(':') != std::string_view::npos)
    return "[" + std::string(server_ip) + "]:" + port_text;
  return std::string(server_ip) + ":" + port_text;
}

std::string lookup_error_text(int code) {
  // EAI_SYSTEM puts the real cause in errno, so the operating-system text is shown instead of
  // gai_strerror's.
  if (code == EAI_SYSTEM) return os_error_text(errno);
  return std::string("failed to lookup address information: ") + gai_strerror(code);
}

// getaddrinfo on the host and port parts of the address text (split at its last ":").
std::expected<SocketAddress, std::string> lookup(const std::string& server_ip, const std::string& text) {
  // Splitting at the last ":" gives the port, for example "dns.example:853" becomes host
  // "dns.example" and service "853".
  const auto colon = text.rfind(':');
  const std::string host = text.substr(0, colon);
  const std::string service = text.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected("Failed to resolve " + server_ip + ": " + lookup_error_text(rc));
  // Starts out as the error, so a list with no IPv4 or IPv6 entry reports "No IP found".
  std::expected<SocketAddress, std::string> result = std::unexpected("No IP found for " + server_ip);
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    // The first entry of either family wins; entries of other families are skipped.
    if (entry->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin->sin_addr, 4);
      // sin_port is in network byte order; ntohs turns 853 back into the number 853.
      result = SocketAddress{asio::ip::address_v4(bytes), ntohs(sin->sin_port)};
      break;
    }
    if (entry->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
      // The scope id getaddrinfo reported is kept with the IPv6 address.
      result = SocketAddress{asio::ip::address_v6(bytes, sin6->sin6_scope_id), ntohs(sin6->sin6_port)};
      break;
    }
  }
  freeaddrinfo(found);
  return result;
}

}  // namespace

std::optional<SocketAddress> parse_numeric_address(std::string_view server_ip, std::uint16_t port) {
  const std::string ip(server_ip);
  if (server_ip.find(':') != std::string_view::npos) {
    asio::ip::address_v6::bytes_type bytes;
    if (inet_pton(AF_INET6, ip.c_str(), bytes.data()) != 1) return std::nullopt;
    return SocketAddress{asio::ip::address_v6(bytes), port};
  }
  asio::ip::address_v4::bytes_type bytes;
  if (inet_pton(AF_INET, ip.c_str(), bytes.data()) != 1) return std::nullopt;
  return SocketAddress{asio::ip::address_v4(bytes), port};
}

asio::awaitable<std::expected<SocketAddress, std::string>> resolve_server_address(std::string server_ip,
                                                                                  std::uint16_t port) {
  // A literal returns at once, with no hop to the blocking pool and no lookup.
  if (auto numeric = parse_numeric_address(server_ip, port)) co_return *numeric;
  const std::string text = address_text(server_ip, port);
  // The lookup blocks, so it runs on the blocking pool; the caller resumes on its own executor.
  co_return co_await asio::co_spawn(
      Runtime::instance().blocking_pool(),
      [&]() -> asio::awaitable<std::expected<SocketAddress, std::string>> { co_return lookup(server_ip, text); },
      asio::use_awaitable);
}

}  // namespace nimbrel
