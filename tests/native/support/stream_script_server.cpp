/*
 * Runs a scripted DNS-over-TCP or DNS-over-TLS server on a thread of its own. The constructor
 * binds the acceptor, sets up an optional TLS context, spawns accept_loop and starts io.run. Each
 * accepted socket goes to one coroutine, chosen by OnAccept and by TLS: close_after_first_bytes,
 * hold, or answer_queries, which reads length-prefixed queries and replays the script's steps. The
 * open list and server_names are touched only on the io thread, so the public getters and
 * close_connections post a lambda there and block on a promise. FullBacklogListener fills a
 * zero-backlog listener with connects that it never accepts.
 */
#include "support/stream_script_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <future>
#include <list>

#include "support/udp_script_server.hpp"

namespace nimbrel::testing {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// The two-byte prefix is the big-endian size, so size 29 gives 0x00 0x1D. The reply itself comes
// from reply_for.
std::vector<std::uint8_t> framed_reply(const std::vector<std::uint8_t>& query, std::size_t size, bool wrong_id) {
  std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size & 0xFF)};
  const auto reply = reply_for(query, size, wrong_id);
  framed.insert(framed.end(), reply.begin(), reply.end());
  return framed;
}

// The query's index is ignored. The one step has no delay and no close, so the connection stays
// open for the next query.
StreamScript answer_every_query() {
  return [](const std::vector<std::uint8_t>& query, int) {
    return std::vector<StreamStep>{{std::chrono::milliseconds(0), framed_reply(query, 29)}};
  };
}

// Holds everything tied to the io_context. The owner reference reaches the atomic counters, and
// the ALPN callback gets the owner as its argument.
struct StreamScriptServer::Impl {
  StreamScriptServer& owner;
  asio::io_context io;
  tcp::acceptor acceptor;
  StreamScript script;
  StreamServerOptions options;
  // Engaged only when options.tls is set. accept_loop tests it to choose between serve_tls and
  // serve.
  std::optional<asio::ssl::context> tls;
  // Every open connection's socket, to close them on request (used on the io thread only).
  std::list<tcp::socket*> open;
  std::vector<std::string> server_names;  // io thread only
  std::thread thread;

  // The parameter named options has already been moved into the member, so the body reads
  // this->options. Any failure to open, bind or listen throws out of the constructor, before any
  // thread exists.
  Impl(StreamScriptServer& owner, const std::string& address, std::uint16_t port, StreamScript script,
       StreamServerOptions options)
      : owner(owner), acceptor(io), script(std::move(script)), options(std::move(options)) {
    const tcp::endpoint endpoint(asio::ip::make_address(address), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    if (this->options.tls) {
      tls.emplace(asio::ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(this->options.tls->chain_pem));
      tls->use_private_key(asio::buffer(this->options.tls->key_pem), asio::ssl::context::pem);
      // Caps the highest protocol at TLS 1.2, so a client that wants TLS 1.3 cannot get it.
      if (this->options.tls12_only) SSL_CTX_set_max_proto_version(tls->native_handle(), TLS1_2_VERSION);
      // Counts clients that offer ALPN; selects nothing.
      SSL_CTX_set_alpn_select_cb(
          tls->native_handle(),
          [](SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned int, void* arg) {
            // The argument is the &owner passed below. NOACK lets the handshake go on with no
            // protocol selected.
            ++static_cast<StreamScriptServer*>(arg)->alpn_offers_;
            return SSL_TLSEXT_ERR_NOACK;
          },
          &owner);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      // Counted before the OnAccept branch, so close_at_once connections count as accepted too.
      ++owner.accepted_;
      // Disables Nagle's algorithm, so each scripted write leaves at once instead of waiting to be
      // merged with a later one.
      socket.set_option(tcp::no_delay(true));
      // These connections never join the open list, so open_connections does not count them.
      if (options.on_accept == OnAccept::close_at_once) {
        asio::co_spawn(io, close_after_first_bytes(std::move(socket)), asio::detached);
        continue;
      }
      if (tls)
        asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
      else
        asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Reads what the client sends first, then closes: with nothing left unread the kernel ends the
  // connection with a FIN rather than a reset, so the client sees the stream end.
  asio::awaitable<void> close_after_first_bytes(tcp::socket socket) {
    // One read is enough. When the coroutine returns, the socket is destroyed and with it closed.
    // A read error is ignored.
    std::vector<std::uint8_t> sink(16384);
    try {
      co_await socket.async_read_some(asio::buffer(sink), asio::use_awaitable);
    } catch (const std::exception&) {
    }
  }

  // The stream lives in this coroutine's frame. The socket beneath it is registered in open, so
  // close_connections can close TLS connections as well. A silent connection never handshakes and
  // adds no SNI.
  asio::awaitable<void> serve_tls(tcp::socket socket) {
    TlsStream stream(std::move(socket), *tls);
    auto entry = open.insert(open.end(), &stream.next_layer());
    try {
      if (options.on_accept == OnAccept::silent) {
        co_await hold(stream.next_layer());
      } else {
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        // Counted only after a successful handshake.
        if (SSL_session_reused(stream.native_handle())) ++owner.resumed_;
        const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        // An empty string stands for a missing SNI, so the list keeps one entry per completed
        // handshake.
        server_names.emplace_back(sni ? sni : "");
        co_await answer_queries(stream);
      }
    } catch (const std::exception&) {
    }
    // Reached after a normal end and after any exception, since the catch swallows it. The entry
    // therefore leaves open whichever side closed the connection, before the stream is destroyed.
    open.erase(entry);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto entry = open.insert(open.end(), &socket);
    try {
      if (options.on_accept == OnAccept::silent)
        co_await hold(socket);
      else
        co_await answer_queries(socket);
    } catch (const std::exception&) {
    }
    open.erase(entry);
  }

  // Never answers: whatever arrives is dropped, until the client closes or the server is told to.
  asio::awaitable<void> hold(tcp::socket& socket) {
    // The loop ends only when a read throws: end of stream from the client, or an aborted read
    // after close_connections. Each caller catches that.
    std::vector<std::uint8_t> sink(4096);
    for (;;) co_await socket.async_read_some(asio::buffer(sink), asio::use_awaitable);
  }

  // Waits for the next query's length prefix; false when the connection stayed idle too long.
  template <typename Stream>
  asio::awaitable<bool> read_prefix(Stream& stream, std::uint8_t (&prefix)[2], int index) {
    using namespace asio::experimental::awaitable_operators;
    // The first query on a connection (index 0) is always awaited without a timer.
    if (!options.close_when_idle || index == 0) {
      co_await asio::async_read(stream, asio::buffer(prefix), asio::use_awaitable);
      co_return true;
    }
    // The || operator cancels whichever side loses. For example, with close_when_idle at 500 ms
    // and a client silent for 600 ms after its first answer, the timer wins and the index is 1.
    // The result is false, and the caller's socket is then destroyed.
    auto outcome = co_await (asio::async_read(stream, asio::buffer(prefix), asio::use_awaitable) ||
                             idle_timer(*options.close_when_idle));
    co_return outcome.index() == 0;
  }

  asio::awaitable<void> idle_timer(std::chrono::milliseconds limit) {
    asio::steady_timer timer(io, limit);
    co_await timer.async_wait(asio::use_awaitable);
  }

  template <typename Stream>
  asio::awaitable<void> answer_queries(Stream& stream) {
    for (int index = 0;; ++index) {
      std::uint8_t prefix[2];
      if (!co_await read_prefix(stream, prefix, index)) co_return;
      // The length is big-endian: prefix bytes 0x01 0x02 give a 258-byte query.
      std::vector<std::uint8_t> query(static_cast<std::size_t>(prefix[0]) << 8 | prefix[1]);
      co_await asio::async_read(stream, asio::buffer(query), asio::use_awaitable);
      ++owner.queries_;
      // The script sees the query without its prefix, together with its index on this connection.
      const auto steps = script(query, index);
      if (steps.empty()) {
        // Under TLS, hold reads the raw socket, so the bytes that arrive are dropped without being
        // decrypted. hold returns only by throwing.
        co_await hold(lowest(stream));
        co_return;
      }
      for (const auto& step : steps) {
        // Steps run one after another, so each delay counts from the end of the previous step.
        if (step.delay.count() > 0) {
          asio::steady_timer timer(io, step.delay);
          co_await timer.async_wait(asio::use_awaitable);
        }
        // Written exactly as given. For a TlsStream the bytes go through the TLS layer.
        if (!step.bytes.empty()) co_await asio::async_write(stream, asio::buffer(step.bytes), asio::use_awaitable);
        // Returning ends the serving coroutine, which destroys the socket without a TLS shutdown.
        if (step.close) co_return;
      }
    }
  }

  // These overloads give hold the plain TCP socket under either kind of stream.
  static tcp::socket& lowest(tcp::socket& socket) { return socket; }
  static tcp::socket& lowest(TlsStream& stream) { return stream.next_layer(); }
};

// Impl is built first, so a bind failure throws before any thread starts. accept_loop is spawned
// before run, so run has work and does not return at once.
StreamScriptServer::StreamScriptServer(const std::string& address, std::uint16_t port, StreamScript script,
                                       StreamServerOptions options)
    : impl_(std::make_unique<Impl>(*this, address, port, std::move(script), std::move(options))) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// stop makes run return, and join waits for the thread. impl_ is destroyed afterwards, and its
// io_context with it, along with any coroutines still pending.
StreamScriptServer::~StreamScriptServer() {
  impl_->io.stop();
  impl_->thread.join();
}

// The promise lives on this stack frame and the lambda captures it by reference. This holds
// because get() blocks until the lambda has set it. Calling this from the io thread would wait
// forever.
int StreamScriptServer::open_connections() {
  std::promise<int> count;
  asio::post(impl_->io, [this, &count] { count.set_value(static_cast<int>(impl_->open.size())); });
  return count.get_future().get();
}

// Polls every 10 ms. When the count is never reached, it returns whatever was seen last, after the
// limit.
int StreamScriptServer::wait_for_open_connections(int count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int seen = open_connections();
  while (seen != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = open_connections();
  }
  return seen;
}

// The vector is copied on the io thread and handed back through the promise.
std::vector<std::string> StreamScriptServer::server_names() {
  std::promise<std::vector<std::string>> names;
  asio::post(impl_->io, [this, &names] { names.set_value(impl_->server_names); });
  return names.get_future().get();
}

// Closing makes each pending read fail. The coroutines erase their entries later, when they
// resume, so the loop over open is not disturbed. Right after this returns, open_connections may
// still count them.
void StreamScriptServer::close_connections() {
  std::promise<void> done;
  asio::post(impl_->io, [this, &done] {
    for (tcp::socket* socket : impl_->open) {
      std::error_code ignored;
      socket->close(ignored);
    }
    done.set_value();
  });
  done.get_future().wait();
}

// The acceptor is never told to accept and io_ is never run. Only the kernel completes these
// connections.
FullBacklogListener::FullBacklogListener(const std::string& address, std::uint16_t port) : acceptor_(io_) {
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(0);  // room for one connection that nobody accepts
  // Fill the queue; the kernel completes these handshakes itself. A filler that does not complete
  // within a short time means the queue is already full.
  for (int i = 0; i < 2; ++i) {
    // emplace_back returns a reference to the new socket. No reference is kept across iterations,
    // so reallocation of fillers_ does not matter.
    tcp::socket& filler = fillers_.emplace_back(io_);
    filler.open(endpoint.protocol());
    filler.non_blocking(true);
    // The system call itself: asio's connect would wait for the outcome, which never comes.
    [[maybe_unused]] const int rc = ::connect(filler.native_handle(), endpoint.data(), endpoint.size());
  }
  // Gives the kernel time to finish the fillers' handshakes, so a test that connects right after
  // construction finds the queue already full.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace nimbrel::testing
