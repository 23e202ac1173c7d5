#pragma once
// An HTTP/1.1 server of the tests' own on 127.0.0.1 that answers each request as a script says,
// to play the misbehaving DNS-over-HTTPS servers the probe must survive (statuses, short or
// wrong replies, bodies cut off or without end, redirect loops, silence).
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nimbrel::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // as on the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct HttpAction {
  enum class Then {
    keep_alive,    // wait for the next request on the connection
    close,         // close the connection
    stay_silent,   // keep the connection open and say nothing more
    endless_body,  // keep writing body bytes until the client goes away
  };
  std::string bytes;                   // written as they stand: status line, headers, body
  Then then = Then::keep_alive;
  std::chrono::milliseconds delay{0};  // before the bytes are written
};

using HttpScript = std::function<HttpAction(const HttpRequest&)>;

// "HTTP/1.1 <status>" with Content-Length for the body and any extra header lines ("Name: value").
std::string http_response(const std::string& status_line_tail, const std::vector<std::uint8_t>& body,
                          const std::vector<std::string>& extra_headers = {});

struct TlsIdentity {
  std::string chain_pem;  // the server certificate and its issuer
  std::string key_pem;
};

class HttpScriptServer {
 public:
  explicit HttpScriptServer(HttpScript script);
  // Over TLS, choosing "http/1.1" by ALPN whatever else the client offers.
  HttpScriptServer(HttpScript script, const TlsIdentity& identity);
  ~HttpScriptServer();
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;  // http(s)://127.0.0.1:PORT + path
  int connections_accepted() const { return connections_.load(); }
  std::vector<HttpRequest> requests() const;

 private:
  void accept_next();
  asio::io_context io_;
  std::optional<asio::ssl::context> tls_;
  asio::ip::tcp::acceptor acceptor_;
  HttpScript script_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
  friend struct HttpSession;
};

// A port on 127.0.0.1 whose connection attempts never complete: it listens with a backlog of
// zero and one connection of its own fills the queue, so the kernel drops every further SYN.
class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace nimbrel::testing
