#include "probe/dot.hpp"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/runtime.hpp"
#include "probe/dns_message.hpp"
#include "probe/error_text.hpp"
#include "probe/made_once.hpp"
#include "probe/resolve.hpp"
#include "probe/timeout.hpp"
#include "probe/stream.hpp"
#include "probe/trust_anchors.hpp"

namespace nimbrel {
namespace {

using asio::ip::tcp;

// TLS sessions of the servers contacted last, for resumption. OpenSSL keeps no client-side lookup
// of its own, so the sessions it hands over are kept here, one per server (TLS name and address:
// a session verified for one name must never stand in for another name's certificate check).
class SessionCache {
 public:
  static constexpr std::size_t capacity = 32;

  ~SessionCache() {
    for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
  }

  // Takes the reference the caller holds.
  void store(const std::string& key, SSL_SESSION* session) {
    std::lock_guard lock(mutex_);
    remove(key);
    sessions_.emplace_front(key, session);
    if (sessions_.size() > capacity) {
      SSL_SESSION_free(sessions_.back().second);
      sessions_.pop_back();
    }
  }

  // A new reference to the server's session, or null.
  SSL_SESSION* find(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (auto& [stored_key, session] : sessions_)
      if (stored_key == key) {
        SSL_SESSION_up_ref(session);
        return session;
      }
    return nullptr;
  }

 private:
  void remove(const std::string& key) {
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->first == key) {
        SSL_SESSION_free(it->second);
        sessions_.erase(it);
        return;
      }
  }

  std::mutex mutex_;  // held for a list walk only; OpenSSL calls store() from inside a TLS read
  std::list<std::pair<std::string, SSL_SESSION*>> sessions_;
};

// The one TLS client configuration of every DoT connection: the trusted roots, peer verification,
// TLS 1.2 and 1.3 with the library's default suites, no ALPN, no client certificate, and the
// session cache shared by all connections.
struct DotTlsConfig {
  asio::ssl::context context{asio::ssl::context::tls_client};
  SessionCache sessions;
};

// A TLS connection to one server, with what it needs to offer its session for resumption later.
struct DotConnection {
  DotConnection(const asio::any_io_executor& executor, std::shared_ptr<DotTlsConfig> config)
      : config(std::move(config)), stream(executor, this->config->context) {}
  std::shared_ptr<DotTlsConfig> config;  // outlives the stream, which uses its context
  asio::ssl::stream<tcp::socket> stream;
  std::string session_key;
};

int connection_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL hands over each new session here (for TLS 1.3 after the handshake, while reading).
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* connection = static_cast<DotConnection*>(SSL_get_ex_data(ssl, connection_index()));
  if (!connection || connection->session_key.empty()) return 0;
  connection->config->sessions.store(connection->session_key, session);
  return 1;  // the cache keeps the reference
}

using SharedDotTlsConfig = std::expected<std::shared_ptr<DotTlsConfig>, std::string>;

SharedDotTlsConfig build_dot_tls_config() {
  auto pem = trust_anchor_pem();
  if (!pem) return std::unexpected(pem.error());
  auto config = std::make_shared<DotTlsConfig>();
  SSL_CTX* context = config->context.native_handle();
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // Only the trust anchors: the context starts with an empty store and no default paths are set.
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the read loop ends on an error at the end of the text
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, on_new_session);
  return config;
}

// Built once, for the first call that needs it, away from the runtime's workers: parsing the
// trust anchors would otherwise stall every probe in flight. Calls arriving meanwhile wait for it.
asio::awaitable<SharedDotTlsConfig> dot_tls_config() {
  static auto* config = new MadeOnce<SharedDotTlsConfig>(build_dot_tls_config);  // kept until exit
  co_return co_await config->get();
}

// Idle, established connections, at most one per server address. Every lookup-and-remove and every
// insert runs as a short task on the pool's strand: calls queue for it without blocking a thread,
// and no call holds it across network I/O.
class DotConnectionPool {
  struct AddressOrder {
    bool operator()(const SocketAddress& a, const SocketAddress& b) const {
      if (a.address != b.address) return a.address < b.address;
      return a.port < b.port;
    }
  };

 public:
  explicit DotConnectionPool(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)) {}

  asio::awaitable<std::unique_ptr<DotConnection>> take(SocketAddress address) {
    co_return co_await asio::co_spawn(strand_, remove(address), asio::use_awaitable);
  }

  // A connection already idle for the address (another call's, put back meanwhile) is closed.
  asio::awaitable<void> put(SocketAddress address, std::unique_ptr<DotConnection> connection) {
    co_await asio::co_spawn(strand_, insert(address, std::move(connection)), asio::use_awaitable);
  }

 private:
  // These two run on the strand only.
  asio::awaitable<std::unique_ptr<DotConnection>> remove(SocketAddress address) {
    auto node = idle_.extract(address);
    if (node.empty()) co_return nullptr;
    co_return std::move(node.mapped());
  }
  asio::awaitable<void> insert(SocketAddress address, std::unique_ptr<DotConnection> connection) {
    idle_.insert_or_assign(address, std::move(connection));
    co_return;
  }

  asio::strand<asio::any_io_executor> strand_;
  std::map<SocketAddress, std::unique_ptr<DotConnection>, AddressOrder> idle_;
};

DotConnectionPool& dot_connection_pool() {
  // Kept until exit and never destroyed, like the runtime: calls may be in flight at exit.
  static auto* pool = new DotConnectionPool(Runtime::instance().executor());
  return *pool;
}

struct TlsServerName {
  std::string text;  // without a trailing dot
  bool is_ip = false;
};

bool is_ip_literal(const std::string& text) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// A host name as RFC 1123 has it (letters, digits, hyphens, and the underscore that real names
// carry), at most 253 bytes, labels of 1 to 63 bytes not starting or ending with a hyphen; the last
// label not all digits, so a mistyped address is not taken for a name. One trailing dot is allowed.
bool is_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last_label;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    last_label = label;
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  return !std::all_of(last_label.begin(), last_label.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::optional<TlsServerName> tls_server_name(const std::string& server_domain) {
  if (is_ip_literal(server_domain)) return TlsServerName{server_domain, true};
  if (!is_dns_name(server_domain)) return std::nullopt;
  std::string name = server_domain;
  if (name.ends_with('.')) name.pop_back();
  return TlsServerName{name, false};
}

// Server name, verification target and resumable session of a new connection.
void prepare_tls(DotConnection& connection, const TlsServerName& name, const SocketAddress& address) {
  SSL* ssl = connection.stream.native_handle();
  SSL_set_ex_data(ssl, connection_index(), &connection);
  if (name.is_ip) {
    // No SNI for an address (RFC 6066); the certificate must carry it as an IP name.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.text.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.text.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, name.text.c_str());
  }
  connection.session_key = name.text + " " + address.address.to_string();
  if (SSL_SESSION* session = connection.config->sessions.find(connection.session_key)) {
    SSL_set_session(ssl, session);
    SSL_SESSION_free(session);
  }
}

using Opened = std::expected<std::unique_ptr<DotConnection>, std::string>;

// TCP connect, server-name conversion and TLS handshake, each failure final.
asio::awaitable<Opened> open_connection(std::shared_ptr<DotTlsConfig> config, const SocketAddress& address,
                                        const std::string& server_domain, Clock::duration timeout) {
  // On the runtime itself rather than this call's strand: a pooled connection serves later calls.
  auto connection = std::make_unique<DotConnection>(Runtime::instance().executor(), std::move(config));
  tcp::socket& socket = connection->stream.next_layer();
  if (auto error = open_stream_socket(socket, address))
    co_return std::unexpected("TCP connect to DoT server failed: " + error_text(error));
  const auto connected = co_await connect_within(socket, address, timeout);
  if (connected.timed_out) co_return std::unexpected("TCP connect to DoT server timed out");
  if (connected.error) co_return std::unexpected("TCP connect to DoT server failed: " + error_text(connected.error));

  const auto name = tls_server_name(server_domain);
  if (!name) co_return std::unexpected("Invalid server domain: invalid dns name");
  prepare_tls(*connection, *name, address);

  const auto handshake =
      co_await within(connection->stream.async_handshake(asio::ssl::stream_base::client, as_result), timeout);
  if (!handshake) co_return std::unexpected("TLS handshake timed out");
  if (auto [error] = *handshake; error)
    co_return std::unexpected("TLS handshake failed: " + tls_error_text(error, connection->stream.native_handle()));
  co_return connection;
}

using Reply = std::expected<std::vector<std::uint8_t>, std::string>;

// Write the framed query, read the length prefix and exactly that many bytes.
asio::awaitable<Reply> exchange(DotConnection& connection, const std::vector<std::uint8_t>& framed,
                                Clock::duration timeout) {
  auto& stream = connection.stream;
  const SSL* ssl = stream.native_handle();
  const auto written = co_await within(asio::async_write(stream, asio::buffer(framed), as_result), timeout);
  if (!written) co_return std::unexpected("DoT write timed out");
  if (auto [error, size] = *written; error)
    co_return std::unexpected("Failed to send DoT query: " + tls_error_text(error, ssl));

  std::array<std::uint8_t, 2> prefix{};
  const auto prefix_read = co_await within(asio::async_read(stream, asio::buffer(prefix), as_result), timeout);
  if (!prefix_read) co_return std::unexpected("DoT length-prefix read timed out");
  if (auto [error, size] = *prefix_read; error)
    co_return std::unexpected("Failed to read DoT response length: " + tls_error_text(error, ssl));

  const std::size_t length = static_cast<std::size_t>(prefix[0]) << 8 | prefix[1];
  if (length < 12) co_return std::unexpected("DoT response too short");

  std::vector<std::uint8_t> reply(length, 0);
  const auto body_read = co_await within(asio::async_read(stream, asio::buffer(reply), as_result), timeout);
  if (!body_read) co_return std::unexpected("DoT response body read timed out");
  if (auto [error, size] = *body_read; error)
    co_return std::unexpected("Failed to read DoT response: " + tls_error_text(error, ssl));
  co_return reply;
}

asio::awaitable<ProbeResult> query_over_tls(std::string server_ip, std::string server_domain, std::string domain,
                                            std::uint64_t timeout_ms) {
  const auto timeout = timeout_duration(timeout_ms);
  auto address = co_await resolve_server_address(server_ip, 853);
  if (!address) co_return std::unexpected(address.error());
  auto query = checked_dns_query(domain);
  if (!query) co_return std::unexpected(query.error());
  const std::vector<std::uint8_t> framed = frame_for_stream(query->message);
  const auto config = co_await dot_tls_config();
  if (!config) co_return std::unexpected(config.error());

  auto& pool = dot_connection_pool();
  auto start = Clock::now();
  std::unique_ptr<DotConnection> connection = co_await pool.take(*address);
  int retry_allowance = connection ? 1 : 0;
  Reply reply;
  for (;;) {
    if (!connection) {
      auto opened = co_await open_connection(*config, *address, server_domain, timeout);
      if (!opened) co_return std::unexpected(opened.error());
      connection = std::move(*opened);
    }
    reply = co_await exchange(*connection, framed, timeout);
    if (reply) break;
    connection.reset();  // closed; a pooled connection may have gone stale while idle
    if (retry_allowance == 0) co_return std::unexpected(reply.error());
    // Once, transparently: a new connection, timed from a new start.
    retry_allowance = 0;
    start = Clock::now();
  }
  if (!reply_matches_query(*reply, query->id))
    co_return std::unexpected("Invalid or mismatching DNS response header");  // the connection closes here
  co_await pool.put(*address, std::move(connection));
  co_return elapsed_millis(start);
}

}  // namespace

asio::awaitable<ProbeResult> test_dot_dns(std::string server_ip, std::string server_domain, std::string domain,
                                          std::uint64_t timeout_ms) {
  // On a strand of its own: each stage's operation and timer then never run at the same time on two
  // worker threads, so cancelling the loser cannot race with the TLS stream.
  co_return co_await asio::co_spawn(
      asio::make_strand(co_await asio::this_coro::executor),
      query_over_tls(std::move(server_ip), std::move(server_domain), std::move(domain), timeout_ms),
      asio::use_awaitable);
}

}  // namespace nimbrel
