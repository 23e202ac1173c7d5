/*
 * Runs a scripted HTTP/2-over-TLS server on a loopback port, on a thread of its own. The
 * constructor spawns accept_loop on the io_context and then starts the thread. Each accepted
 * socket gets a detached serve coroutine, which does the TLS handshake and then converse. converse
 * sends an empty SETTINGS frame and checks the client preface. It then reads frames, acknowledges
 * SETTINGS and PING, and gathers HEADERS and DATA into bodies kept per stream. On END_STREAM it
 * hands the body to the script and carries out the returned steps, while the h2_ helpers build the
 * raw frames scripts return.
 */
#include "support/http2_script_server.hpp"

#include <openssl/ssl.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <map>
#include <thread>

namespace nimbrel::testing {

namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// Frame type codes as HTTP/2 numbers them; frames of any other type, such as WINDOW_UPDATE, are
// read and then ignored by converse.
enum FrameType : std::uint8_t { data = 0, headers = 1, rst_stream = 3, settings = 4, ping = 6, goaway = 7 };
constexpr std::uint8_t end_stream_flag = 0x1;
// END_STREAM and ACK share bit 0x1; the frame type decides which meaning applies.
constexpr std::uint8_t ack_flag = 0x1;
constexpr std::uint8_t end_headers_flag = 0x4;
constexpr std::uint8_t padded_flag = 0x8;
constexpr std::string_view client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Appends big-endian, most significant byte first: 0x01020304 gives 01 02 03 04.
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Layout is a 24-bit length, then type, flags, and a 31-bit stream id with the reserved bit
// cleared, then the payload. For example, an empty SETTINGS frame on stream 0 is the nine bytes 00
// 00 00 04 00 00 00 00 00.
std::vector<std::uint8_t> frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                                const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<std::uint8_t>(length >> 16));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.push_back(type);
  out.push_back(flags);
  put32(out, stream & 0x7FFFFFFF);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// ALPN: "h2" when the client offers it, else no protocol.
int choose_h2(SSL*, const unsigned char** chosen, unsigned char* chosen_length, const unsigned char* offered,
              unsigned int offered_length, void*) {
  // The offered list is length-prefixed: each entry is one length byte followed by that many
  // bytes, so i jumps 1 + offered[i] to reach the next entry; in "\x08http/1.1\x02h2", "h2" is
  // found at i = 9.
  for (unsigned int i = 0; i < offered_length; i += 1 + offered[i]) {
    if (std::string_view(reinterpret_cast<const char*>(offered + i + 1), offered[i]) == "h2") {
      *chosen = offered + i + 1;
      *chosen_length = offered[i];
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // NOACK lets the handshake go on with no protocol chosen instead of failing it.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// 0x88 is the HPACK indexed field for static entry 8. END_STREAM is not set, so the script must
// follow with a DATA frame (or a reset) to end the response.
std::vector<std::uint8_t> h2_status_200(std::uint32_t stream) {
  return frame(headers, end_headers_flag, stream, {0x88});
}

std::vector<std::uint8_t> h2_data(std::uint32_t stream, const std::vector<std::uint8_t>& body, bool end_stream) {
  return frame(data, end_stream ? end_stream_flag : 0, stream, body);
}

// GOAWAY is always on stream 0, and its 8-byte payload is the last stream id followed by the error
// code.
std::vector<std::uint8_t> h2_goaway(std::uint32_t last_stream, std::uint32_t error_code) {
  std::vector<std::uint8_t> payload;
  put32(payload, last_stream);
  put32(payload, error_code);
  return frame(goaway, 0, 0, payload);
}

std::vector<std::uint8_t> h2_rst_stream(std::uint32_t stream, std::uint32_t error_code) {
  std::vector<std::uint8_t> payload;
  put32(payload, error_code);
  return frame(rst_stream, 0, stream, payload);
}

// State used by the server thread; accepted is atomic because connections_accepted reads it from
// the test's thread.
struct Http2ScriptServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor;
  Http2Script script;
  std::uint16_t port;
  std::atomic<int> accepted{0};
  std::thread thread;

  // Binding port 0 lets the OS pick a free port, read back into port; this relies on acceptor
  // being declared before port.
  Impl(Http2Script script, const CertifiedKey& identity)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script(std::move(script)),
        port(acceptor.local_endpoint().port()) {
    tls.use_certificate_chain(asio::buffer(identity.chain_pem));
    tls.use_private_key(asio::buffer(identity.key_pem), asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(tls.native_handle(), choose_h2, nullptr);
  }

  // Never returns normally; it ends when the destructor stops io. Each connection runs as its own
  // coroutine, so a slow script does not hold up accepting.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      ++accepted;
      // Small scripted frames go out at once instead of being held back by Nagle's algorithm.
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Any exception ends only this connection; the TLS stream and socket are destroyed with the
  // coroutine frame.
  asio::awaitable<void> serve(tcp::socket socket) {
    TlsStream stream(std::move(socket), tls);
    try {
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await converse(stream);
    } catch (const std::exception&) {
      // The client went away, or a step closed the connection.
    }
  }

  // Ends the connection from this side and reads until the client closes too: closing with bytes
  // unread would reset the connection, and the reset could overtake the frames just written.
  static asio::awaitable<void> close_after_reading(tcp::socket& socket) {
    socket.shutdown(tcp::socket::shutdown_send);
    std::array<std::uint8_t, 4096> sink{};
    // This loop leaves only by exception, on end of file or a read error, which serve's catch
    // absorbs.
    for (;;) co_await socket.async_read_some(asio::buffer(sink), asio::use_awaitable);
  }

  asio::awaitable<void> converse(TlsStream& stream) {
    // The server's SETTINGS is written before the preface is read, so a client waiting for it is
    // not stalled.
    const auto own_settings = frame(settings, 0, 0, {});
    co_await asio::async_write(stream, asio::buffer(own_settings), asio::use_awaitable);
    std::array<char, client_preface.size()> preface{};
    co_await asio::async_read(stream, asio::buffer(preface), asio::use_awaitable);
    // A wrong preface ends the connection without any reply.
    if (std::string_view(preface.data(), preface.size()) != client_preface) co_return;

    std::map<std::uint32_t, std::vector<std::uint8_t>> bodies;  // requests still arriving, by stream
    // index counts completed requests on this connection; it is passed to the script and advanced
    // only when a request completes.
    for (int index = 0;;) {
      std::array<std::uint8_t, 9> head{};
      co_await asio::async_read(stream, asio::buffer(head), asio::use_awaitable);
      // The length is three big-endian bytes: head 00 00 0C gives 12.
      const std::size_t length = static_cast<std::size_t>(head[0]) << 16 | head[1] << 8 | head[2];
      const std::uint8_t type = head[3];
      const std::uint8_t flags = head[4];
      const std::uint32_t id =
          (static_cast<std::uint32_t>(head[5]) << 24 | head[6] << 16 | head[7] << 8 | head[8]) & 0x7FFFFFFF;
      std::vector<std::uint8_t> payload(length);
      co_await asio::async_read(stream, asio::buffer(payload), asio::use_awaitable);

      bool request_complete = false;
      // Frames that already carry ACK fall through untouched, as do unknown types, leaving
      // request_complete false.
      if (type == settings && !(flags & ack_flag)) {
        const auto ack = frame(settings, ack_flag, 0, {});
        co_await asio::async_write(stream, asio::buffer(ack), asio::use_awaitable);
      } else if (type == ping && !(flags & ack_flag)) {
        const auto pong = frame(ping, ack_flag, 0, payload);
        co_await asio::async_write(stream, asio::buffer(pong), asio::use_awaitable);
      } else if (type == goaway) {
        co_return;
      } else if (type == headers) {
        // Creates an empty body, so a request that ends on its HEADERS frame still reaches the
        // script; the header block itself is never decoded.
        bodies[id];
        request_complete = flags & end_stream_flag;
      } else if (type == data) {
        std::size_t start = 0, end = payload.size();
        // In a padded DATA frame the first byte is the pad length. For example, payload 03 AA BB
        // FF FF FF gives start 1 and end 6 - 3 = 3, so the body is AA BB. A pad length not below
        // the size gives end 1, which keeps nothing.
        if ((flags & padded_flag) && !payload.empty()) {
          start = 1;
          end = payload[0] < payload.size() ? payload.size() - payload[0] : 1;
        }
        bodies[id].insert(bodies[id].end(), payload.begin() + static_cast<long>(start),
                          payload.begin() + static_cast<long>(end));
        request_complete = flags & end_stream_flag;
      }
      if (!request_complete) continue;

      // The entry is moved out and erased, so a later request on the same id starts with an empty
      // body.
      const std::vector<std::uint8_t> body = std::move(bodies[id]);
      bodies.erase(id);
      // Steps run in order, each after its delay. No further frames are read from this connection
      // until they finish.
      for (const auto& step : script(body, id, index++)) {
        if (step.delay.count() > 0) {
          asio::steady_timer timer(io, step.delay);
          co_await timer.async_wait(asio::use_awaitable);
        }
        if (!step.frames.empty()) co_await asio::async_write(stream, asio::buffer(step.frames), asio::use_awaitable);
        if (step.close) {
          // The TCP send side is shut down underneath TLS, so the client sees no close_notify.
          co_await close_after_reading(stream.next_layer());
          co_return;
        }
      }
    }
  }
};

// The accept coroutine is queued before the thread runs io, so accepting starts as soon as run
// begins.
Http2ScriptServer::Http2ScriptServer(Http2Script script, const CertifiedKey& identity)
    : impl_(std::make_unique<Impl>(std::move(script), identity)) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// stop abandons pending accepts and connections; join makes sure the thread has left run before
// impl_ is destroyed.
Http2ScriptServer::~Http2ScriptServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string Http2ScriptServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// Counts TCP accepts, including those whose TLS handshake fails afterwards.
int Http2ScriptServer::connections_accepted() const { return impl_->accepted.load(); }

}  // namespace nimbrel::testing
