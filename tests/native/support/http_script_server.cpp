/*
 * Runs a scripted HTTP/1.1 server, plain or over TLS, on a loopback port with its own io_context
 * thread. accept_next chains asynchronous accepts, counting each connection and spawning a
 * detached HttpSession coroutine; for TLS, the coroutine first completes the handshake. The
 * session parses each request's head and Content-Length body, asks the script for an HttpAction,
 * and records the request under the mutex for requests(). It then waits out the delay, writes the
 * bytes, and keeps, closes, silences or floods the connection. UnansweredPort is a separate
 * raw-socket helper whose connection attempts hang.
 */
#include "support/http_script_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace nimbrel::testing {

namespace {

// Compares byte by byte after tolower, so "content-length" matches "Content-Length"; strings of
// different lengths never match.
bool same_no_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips whitespace at both ends, which removes the space after a header colon: " 42 " becomes
// "42".
std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  return text.substr(first);
}

// How long a silent connection is kept open at most; the server's destruction ends it sooner.
constexpr auto silence_limit = std::chrono::seconds(60);
// An endless body stops after this many chunks even if the client keeps reading.
constexpr int endless_chunks = 4096;

}  // namespace

// Returns the first header whose name matches regardless of case; later duplicates are never seen.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_no_case(key, name)) return value;
  return std::nullopt;
}

// Content-Length is always appended after the extra headers and counts the body bytes: ("200 OK",
// {1,2,3}) gives "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n" followed by the three bytes.
std::string http_response(const std::string& status_line_tail, const std::vector<std::uint8_t>& body,
                          const std::vector<std::string>& extra_headers) {
  std::string text = "HTTP/1.1 " + status_line_tail + "\r\n";
  for (const auto& line : extra_headers) text += line + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text.append(body.begin(), body.end());
  return text;
}

// ALPN: "http/1.1" when the client offers it, else no protocol.
int choose_http1(SSL*, const unsigned char** chosen, unsigned char* chosen_length, const unsigned char* offered,
                 unsigned int offered_length, void*) {
  // Walks the length-prefixed ALPN list one entry at a time; "http/1.1" is chosen wherever it
  // appears in the client's order.
  for (unsigned int i = 0; i < offered_length; i += 1 + offered[i]) {
    const std::string_view name(reinterpret_cast<const char*>(offered + i + 1), offered[i]);
    if (name == "http/1.1") {
      *chosen = offered + i + 1;
      *chosen_length = offered[i];
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // With no match, the handshake goes on with no protocol chosen.
  return SSL_TLSEXT_ERR_NOACK;
}

// A friend of HttpScriptServer, so it can reach the TLS context, the script, the mutex and the
// request log.
struct HttpSession {
  static asio::awaitable<void> run_tls(HttpScriptServer& server, asio::ip::tcp::socket socket) {
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *server.tls_);
    std::error_code error;
    // A failed handshake ends the session quietly through error, without throwing.
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, error));
    if (!error) co_await run(server, stream);
  }

  // Works on a plain socket or a TLS stream alike, since both provide get_executor and
  // lowest_layer.
  template <typename Stream>
  static asio::awaitable<void> run(HttpScriptServer& server, Stream& socket) {
    using asio::use_awaitable;
    asio::streambuf buffer;
    std::error_code error;
    for (;;) {
      // head_size counts through the blank line; the streambuf may already hold body bytes, or a
      // pipelined next request, beyond it.
      const std::size_t head_size = co_await asio::async_read_until(
          socket, buffer, "\r\n\r\n", asio::redirect_error(use_awaitable, error));
      if (error) co_return;
      std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_size);
      buffer.consume(head_size);

      HttpRequest request;
      // Method and target are the text before and between the first two spaces: "POST /dns-query
      // HTTP/1.1" gives POST and /dns-query.
      std::size_t line_end = head.find("\r\n");
      const std::string request_line = head.substr(0, line_end);
      const std::size_t first_space = request_line.find(' ');
      const std::size_t second_space = request_line.find(' ', first_space + 1);
      request.method = request_line.substr(0, first_space);
      request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
      // Header lines start after the request line's CRLF. The final empty line and any line
      // without a colon are skipped.
      for (std::size_t pos = line_end + 2; pos < head.size();) {
        const std::size_t end = head.find("\r\n", pos);
        const std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        request.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
      }
      // A missing Content-Length counts as a body of 0 bytes.
      const std::size_t length = std::stoul(request.header("Content-Length").value_or("0"));
      // Only the bytes not yet buffered are read, so body bytes that arrived with the head count
      // toward the length.
      if (buffer.size() < length)
        co_await asio::async_read(socket, buffer, asio::transfer_exactly(length - buffer.size()),
                                  asio::redirect_error(use_awaitable, error));
      if (error) co_return;
      request.body.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
      buffer.consume(length);

      // The script runs on the server thread. Copies of logged requests are taken under the mutex,
      // so the test thread can call requests() while sessions run.
      const HttpAction action = server.script_(request);
      {
        std::lock_guard lock(server.mutex_);
        server.requests_.push_back(std::move(request));
      }
      // One timer serves both the optional delay and the stay_silent wait.
      asio::steady_timer timer(socket.get_executor());
      if (action.delay.count() > 0) {
        timer.expires_after(action.delay);
        co_await timer.async_wait(asio::redirect_error(use_awaitable, error));
      }
      if (!action.bytes.empty())
        co_await asio::async_write(socket, asio::buffer(action.bytes), asio::redirect_error(use_awaitable, error));
      // A failed write, or an error left over from the delay wait, ends the session here.
      if (error) co_return;

      switch (action.then) {
        case HttpAction::Then::keep_alive:
          continue;
        case HttpAction::Then::close:
          // Any shutdown error is stored in error and ignored; the socket is closed when the
          // coroutine ends.
          socket.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, error);
          co_return;
        case HttpAction::Then::stay_silent:
          // Holds the connection open for up to silence_limit; io_.stop in the destructor abandons
          // this wait sooner.
          timer.expires_after(silence_limit);
          co_await timer.async_wait(asio::redirect_error(use_awaitable, error));
          co_return;
        case HttpAction::Then::endless_body: {
          // 4096 chunks of 16 KiB cap the output at 64 MiB. The loop stops at the first write
          // error, such as when the client closes.
          const std::string chunk(16 * 1024, 'x');
          for (int i = 0; i < endless_chunks && !error; ++i)
            co_await asio::async_write(socket, asio::buffer(chunk), asio::redirect_error(use_awaitable, error));
          co_return;
        }
      }
    }
  }
};

// This constructor leaves tls_ empty, which url and accept_next check to choose http and to skip
// the handshake.
HttpScriptServer::HttpScriptServer(HttpScript script)
    : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      script_(std::move(script)),
      port_(acceptor_.local_endpoint().port()) {
  accept_next();
  // The first accept is queued before the thread starts running io_.
  thread_ = std::thread([this] { io_.run(); });
}

HttpScriptServer::HttpScriptServer(HttpScript script, const TlsIdentity& identity)
    : tls_(asio::ssl::context::tls_server),
      acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      script_(std::move(script)),
      port_(acceptor_.local_endpoint().port()) {
  tls_->use_certificate_chain(asio::buffer(identity.chain_pem));
  tls_->use_private_key(asio::buffer(identity.key_pem), asio::ssl::context::pem);
  SSL_CTX_set_alpn_select_cb(tls_->native_handle(), choose_http1, nullptr);
  accept_next();
  thread_ = std::thread([this] { io_.run(); });
}

// stop abandons sessions and the pending accept; join ensures no handler runs once the members are
// destroyed.
HttpScriptServer::~HttpScriptServer() {
  io_.stop();
  thread_.join();
}

std::string HttpScriptServer::url(std::string_view path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> HttpScriptServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpScriptServer::accept_next() {
  // Each completion queues the next accept; an accept error ends the chain, and no more
  // connections are taken.
  acceptor_.async_accept([this](std::error_code error, asio::ip::tcp::socket socket) {
    if (error) return;
    ++connections_;
    if (tls_) {
      asio::co_spawn(io_, HttpSession::run_tls(*this, std::move(socket)), asio::detached);
    } else {
      // The socket is moved into the lambda's capture so it lives in the coroutine frame while run
      // holds a reference to it.
      asio::co_spawn(io_,
                     [this, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
                       co_await HttpSession::run(*this, socket);
                     },
                     asio::detached);
    }
    accept_next();
  });
}

// Binding port 0 on loopback picks a free port, which getsockname reads back; a backlog of 0 keeps
// the queue as short as possible.
UnansweredPort::UnansweredPort() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("UnansweredPort: cannot listen");
  port_ = ntohs(address.sin_port);
  // The one connection the queue holds; it is never accepted.
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // connect returns once the kernel queues the connection, without the listener ever calling
  // accept.
  if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&address), size) != 0)
    throw std::runtime_error("UnansweredPort: cannot fill the queue");
}

// Each descriptor still at -1 is skipped; the filler is closed before the listener.
UnansweredPort::~UnansweredPort() {
  if (filler_ >= 0) ::close(filler_);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace nimbrel::testing
