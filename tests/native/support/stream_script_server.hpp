#pragma once
// A DNS-over-TCP server of the tests' own, plain or TLS, that answers each framed query with a
// scripted list of writes, to play the misbehaving servers the TCP and DoT probes must survive:
// length-prefix lies, silence, early close, oversized or wrong-ID replies, closing idle connections.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_pki.hpp"

namespace nimbrel::testing {

struct StreamStep {
  std::chrono::milliseconds delay{0};  // after the previous step (or the query)
  std::vector<std::uint8_t> bytes;     // written as they are: the test writes the length prefix
  bool close = false;                  // then close the connection (no TLS close_notify)
};

// Given the query message (without its length prefix) and its number on this connection (0 for
// the first), the steps to take. An empty list leaves the connection open and silent.
using StreamScript =
    std::function<std::vector<StreamStep>(const std::vector<std::uint8_t>& query, int index_on_connection)>;

enum class OnAccept {
  serve,          // (TLS handshake, then) read framed queries and follow the script
  close_at_once,  // close the connection as soon as the client's first bytes are in (read, so no reset)
  silent,         // keep the connection open and never read or write
};

struct StreamServerOptions {
  OnAccept on_accept = OnAccept::serve;
  std::optional<CertifiedKey> tls;  // serve TLS with this certificate chain and key
  bool tls12_only = false;          // refuse TLS 1.3
  // Close a connection that has answered a query and then waited this long for the next one (no
  // TLS close_notify), as servers that drop idle clients do. A new connection waits for its first
  // query as long as it takes, so that a busy client is never cut off between handshake and query.
  std::optional<std::chrono::milliseconds> close_when_idle;
};

// The length prefix of the reply size followed by a reply_for(query, size, wrong_id).
std::vector<std::uint8_t> framed_reply(const std::vector<std::uint8_t>& query, std::size_t size,
                                       bool wrong_id = false);
// A script that answers every query at once with a well-formed 29-byte reply.
StreamScript answer_every_query();

class StreamScriptServer {
 public:
  StreamScriptServer(const std::string& address, std::uint16_t port, StreamScript script,
                     StreamServerOptions options = {});
  ~StreamScriptServer();
  StreamScriptServer(const StreamScriptServer&) = delete;
  StreamScriptServer& operator=(const StreamScriptServer&) = delete;

  int connections_accepted() const { return accepted_.load(); }
  int queries_seen() const { return queries_.load(); }
  int handshakes_resumed() const { return resumed_.load(); }
  int alpn_offers() const { return alpn_offers_.load(); }
  // Connections accepted and not yet closed by either side (asks the server's thread).
  int open_connections();
  // Waits up to `limit` for open_connections() to reach `count`; returns the last value seen.
  int wait_for_open_connections(int count, std::chrono::milliseconds limit = std::chrono::seconds(3));
  // The SNI of every completed handshake, in order ("" where none was sent).
  std::vector<std::string> server_names();
  // Closes every open connection now and waits until it is done: the server dropping idle clients.
  void close_connections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> accepted_{0};
  std::atomic<int> queries_{0};
  std::atomic<int> resumed_{0};
  std::atomic<int> alpn_offers_{0};
};

// A listener whose accept queue is full and never served: further connection attempts get no
// answer at all (the kernel drops their SYN), which on loopback is how a connect times out.
class FullBacklogListener {
 public:
  FullBacklogListener(const std::string& address, std::uint16_t port);

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> fillers_;
};

}  // namespace nimbrel::testing
