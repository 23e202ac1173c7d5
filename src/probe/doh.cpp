#include "probe/doh.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "app/runtime.hpp"
#include "probe/dns_message.hpp"
#include "probe/made_once.hpp"
#include "probe/trust_anchors.hpp"

namespace nimbrel {
namespace {

constexpr long request_limit_ms = 10'000;  // from handing the request over to the end of the body
constexpr long connect_limit_ms = 5'000;   // name resolution, TCP connect and TLS handshake together
constexpr long idle_close_seconds = 90;
constexpr long keepalive_idle_seconds = 15;
constexpr long keepalive_interval_seconds = 15;
constexpr int keepalive_probes = 3;
constexpr long max_redirects = 10;
// The largest DNS message; a longer body cannot be an answer, so it is not buffered.
constexpr std::size_t max_body_bytes = 65'535;
// The pool is meant to be unbounded; libcurl's default would keep only four idle connections per
// transfer in progress and close the rest, so later queries to those resolvers would reconnect.
constexpr long max_pooled_connections = 1'000'000;
// Every call ends within the client's own limits (at most 10 s plus set-up), so a deadline
// further away than this behaves the same; the cap keeps the clock arithmetic from overflowing.
constexpr std::uint64_t max_timeout_ms = 24ull * 60 * 60 * 1000;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  return std::string(CurlText(text).get());
}

bool speaks_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// What became of one transfer, as the strand saw it.
struct TransferOutcome {
  bool timed_out = false;
  CURLcode code = CURLE_OK;
  long status = 0;                        // the last response's status
  bool body_started = false;              // a 200 response's headers arrived; what follows is its body
  long refused_status = 0;                // a final status other than 200, seen at the end of its headers
  std::optional<std::string> bad_redirect;  // a redirect to a scheme other than http or https
  std::string effective_url;              // the last URL requested, as libcurl normalised it
  bool kept_connection = false;           // no new connection was opened for it
  std::vector<std::uint8_t> body;
};

// One request in flight: the easy handle and everything its callbacks write into.
struct Transfer {
  explicit Transfer(asio::strand<asio::io_context::executor_type> strand) : deadline(strand) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::vector<std::uint8_t> request_body;  // libcurl reads it from here while sending
  std::string location;                    // the Location header of the response being read
  TransferOutcome outcome;
  asio::steady_timer deadline;
  std::move_only_function<void(TransferOutcome)> complete;
};

// Looks at each header block as it ends. A final status other than 200 ends the transfer there:
// the status is all the call reports, so the body is not waited for. A redirect is checked
// before libcurl follows it, so that nothing is opened for a scheme other than http or https.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  auto& outcome = transfer.outcome;
  const std::string_view line(data, size * count);
  if (outcome.body_started) return line.size();  // trailers
  if (starts_with_no_case(line, "HTTP/")) {
    transfer.location.clear();
  } else if (starts_with_no_case(line, "Location:")) {
    transfer.location = trim(line.substr(9));
  } else if (trim(line).empty()) {
    long code = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
    outcome.status = code;
    if (code >= 100 && code < 200) return line.size();
    if (code == 200) {
      outcome.body_started = true;
      return line.size();
    }
    if (code >= 300 && code < 400 && !transfer.location.empty()) {
      char* current = nullptr;
      curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &current);
      CurlUrl target(curl_url());
      if (!current || curl_url_set(target.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
          curl_url_set(target.get(), CURLUPART_URL, transfer.location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
              CURLUE_OK)
        return line.size();  // libcurl fails the redirect itself
      const auto scheme = url_part(target.get(), CURLUPART_SCHEME);
      if (scheme && speaks_scheme(*scheme)) return line.size();
      outcome.bad_redirect = url_part(target.get(), CURLUPART_URL).value_or(transfer.location);
      return 0;
    }
    outcome.refused_status = code;
    return 0;
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = static_cast<Transfer*>(user)->outcome.body;
  const std::size_t length = size * count;
  if (body.size() + length > max_body_bytes) return 0;  // fails the transfer with a write error
  body.insert(body.end(), data, data + length);
  return length;
}

// libcurl before 8.9 has no option for the number of keep-alive probes.
int on_socket_options(void*, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const int probes = keepalive_probes;
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
  return CURL_SOCKOPT_OK;
}

// Proxies come only from the environment. libcurl reads https_proxy/HTTPS_PROXY, all_proxy/
// ALL_PROXY and no_proxy/NO_PROXY itself, for every URL it requests (redirects included), but of
// the http variable only the lower-case form; the upper-case one is passed on here.
void set_proxy(CURL* easy, const std::string& scheme) {
  if (scheme != "http" || environment("http_proxy")) return;
  if (const char* proxy = environment("HTTP_PROXY")) curl_easy_setopt(easy, CURLOPT_PROXY, proxy);
}

// The trust anchors as one OpenSSL store, built once. libcurl would otherwise parse the whole PEM
// text again for every new connection, inside that connection's figure.
X509_STORE* build_trust_store(const std::string& pem) {
  X509_STORE* store = X509_STORE_new();
  BIO* input = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_INFO)* items = input ? PEM_X509_INFO_read_bio(input, nullptr, nullptr, nullptr) : nullptr;
  int added = 0;
  for (int i = 0; items && i < sk_X509_INFO_num(items); ++i)
    if (X509* certificate = sk_X509_INFO_value(items, i)->x509; certificate && X509_STORE_add_cert(store, certificate) == 1)
      ++added;
  sk_X509_INFO_pop_free(items, X509_INFO_free);
  BIO_free(input);
  if (added == 0) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

}  // namespace

// libcurl's multi handle, driven by the runtime. Every call into the multi handle, and every
// callback it makes, happens on one strand. libcurl expects to be told about readiness the way
// poll() reports it (as long as it lasts), while the runtime's reactor reports changes; so each
// wait is followed by a poll() of the socket, and readiness that was already there is acted on
// at once instead of waiting for a change that may never come.
class DohClient {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  static std::expected<DohClient*, std::string> create() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      return std::unexpected("DoH client could not be created: libcurl did not initialise");
    auto anchors = trust_anchor_pem();
    if (!anchors) return std::unexpected("DoH client could not be created: " + anchors.error());
    X509_STORE* store = build_trust_store(*anchors);
    if (!store) return std::unexpected("DoH client could not be created: the trust anchors hold no certificate");
    // OpenSSL loads its algorithm tables on the first TLS context of the process; doing that here
    // keeps it out of the first call's figure.
    SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
    CURLM* multi = curl_multi_init();
    if (!multi) return std::unexpected("DoH client could not be created: libcurl did not initialise");
    // Never destroyed, like the runtime it runs on: calls may be in flight at exit.
    return new DohClient(multi, std::move(*anchors), store);
  }

  Strand strand() const { return strand_; }
  const std::string& trust_anchors() const { return trust_anchors_; }

  // Gives each new TLS connection's context the one store (shared, reference-counted).
  static CURLcode on_ssl_context(CURL*, void* context, void* self_pointer) {
    auto& self = *static_cast<DohClient*>(self_pointer);
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), self.trust_store_);
    return CURLE_OK;
  }

  // Runs the transfer until it finishes or the deadline passes, whichever the strand sees first.
  asio::awaitable<TransferOutcome> run(std::unique_ptr<Transfer> transfer, Clock::time_point deadline) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(TransferOutcome)>(
        [this](auto handler, std::unique_ptr<Transfer> transfer, Clock::time_point deadline) {
          transfer->complete = [handler = std::move(handler)](TransferOutcome outcome) mutable {
            // Resume the caller on its own executor, not on the strand.
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
              std::move(handler)(std::move(outcome));
            });
          };
          asio::post(strand_, [this, transfer = std::move(transfer), deadline]() mutable {
            start(std::move(transfer), deadline);
          });
        },
        asio::use_awaitable, std::move(transfer), deadline);
  }

 private:
  struct Watch {
    explicit Watch(const Strand& strand) : descriptor(strand) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
  };

  DohClient(CURLM* multi, std::string trust_anchors, X509_STORE* trust_store)
      : strand_(asio::make_strand(Runtime::instance().io())),
        multi_(multi),
        timer_(strand_),
        trust_anchors_(std::move(trust_anchors)),
        trust_store_(trust_store) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &DohClient::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &DohClient::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_pooled_connections);
  }

  void start(std::unique_ptr<Transfer> transfer, Clock::time_point deadline) {
    const std::uint64_t id = ++last_id_;
    Transfer& started = *transfer;
    curl_easy_setopt(started.easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)));
    transfers_.emplace(id, std::move(transfer));
    started.deadline.expires_at(deadline);
    started.deadline.async_wait([this, id](std::error_code error) {
      if (!error) on_deadline(id);
    });
    if (curl_multi_add_handle(multi_, started.easy) != CURLM_OK) {
      started.outcome.code = CURLE_FAILED_INIT;
      finish(id, false);
    }
  }

  // The exchange is advanced before the deadline is looked at: whatever libcurl has finished
  // counts as finished, even in the wake-up in which the deadline passed.
  void on_deadline(std::uint64_t id) {
    collect_finished();
    if (transfers_.contains(id)) finish(id, true);
  }

  void finish(std::uint64_t id, bool timed_out) {
    const auto found = transfers_.find(id);
    if (found == transfers_.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    transfers_.erase(found);
    // Removing an unfinished transfer abandons its request: an HTTP/2 stream is reset, an
    // HTTP/1.1 connection closed.
    curl_multi_remove_handle(multi_, transfer->easy);
    transfer->deadline.cancel();
    TransferOutcome outcome = std::move(transfer->outcome);
    outcome.timed_out = timed_out;
    char* url = nullptr;
    if (curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
      outcome.effective_url = url;
    long new_connections = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_NUM_CONNECTS, &new_connections);
    outcome.kept_connection = new_connections == 0;
    auto complete = std::move(transfer->complete);
    transfer.reset();
    complete(std::move(outcome));
  }

  void collect_finished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      void* tag = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &tag);
      const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(tag));
      const CURLcode code = message->data.result;
      if (const auto found = transfers_.find(id); found != transfers_.end()) found->second->outcome.code = code;
      finish(id, false);
    }
  }

  void act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
    collect_finished();
  }

  void arm(const std::shared_ptr<Watch>& watch, curl_socket_t socket) {
    if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [this, watch, socket](std::error_code error) {
                                     watch->reading = false;
                                     if (!error) on_ready(watch, socket, CURL_CSELECT_IN);
                                   });
    }
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [this, watch, socket](std::error_code error) {
                                     watch->writing = false;
                                     if (!error) on_ready(watch, socket, CURL_CSELECT_OUT);
                                   });
    }
    // Readiness that arrived before the waits were queued raises no new event; see the class comment.
    pollfd probe{socket, 0, 0};
    if (watch->wanted & CURL_POLL_IN) probe.events |= POLLIN;
    if (watch->wanted & CURL_POLL_OUT) probe.events |= POLLOUT;
    if (probe.events == 0 || ::poll(&probe, 1, 0) <= 0) return;
    int events = 0;
    if (probe.revents & (POLLIN | POLLHUP)) events |= CURL_CSELECT_IN;
    if (probe.revents & POLLOUT) events |= CURL_CSELECT_OUT;
    if (probe.revents & POLLERR) events |= CURL_CSELECT_ERR;
    asio::post(strand_, [this, watch, socket, events] { on_ready(watch, socket, events); });
  }

  void on_ready(const std::shared_ptr<Watch>& watch, curl_socket_t socket, int events) {
    if (!is_current(watch, socket)) return;
    act(socket, events);
    // libcurl calls the socket callback only when what it wants changes; while it stays the
    // same the waits are renewed here.
    if (is_current(watch, socket)) arm(watch, socket);
  }

  bool is_current(const std::shared_ptr<Watch>& watch, curl_socket_t socket) const {
    const auto found = watches_.find(socket);
    return found != watches_.end() && found->second == watch;
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* self_pointer, void*) {
    auto& self = *static_cast<DohClient*>(self_pointer);
    auto found = self.watches_.find(socket);
    if (what == CURL_POLL_REMOVE) {
      if (found != self.watches_.end()) {
        // The descriptor belongs to libcurl, which closes it; only stop watching it.
        found->second->descriptor.release();
        self.watches_.erase(found);
      }
      return 0;
    }
    if (found == self.watches_.end()) {
      auto watch = std::make_shared<Watch>(self.strand_);
      std::error_code error;
      watch->descriptor.assign(socket, error);
      if (error) return 0;
      found = self.watches_.emplace(socket, std::move(watch)).first;
    }
    found->second->wanted = what;
    self.arm(found->second, socket);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self_pointer) {
    auto& self = *static_cast<DohClient*>(self_pointer);
    if (timeout_ms < 0) {
      self.timer_.cancel();
      return 0;
    }
    // Not acted on here: libcurl must not be called back from inside its own callback.
    self.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self.timer_.async_wait([&self](std::error_code error) {
      if (!error) self.act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  Strand strand_;
  CURLM* multi_;
  asio::steady_timer timer_;
  const std::string trust_anchors_;
  X509_STORE* const trust_store_;
  std::uint64_t last_id_ = 0;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
};

asio::awaitable<std::expected<DohClient*, std::string>> doh_client() {
  // One creation, away from the runtime's workers (it parses the trust anchors); concurrent first
  // callers wait for it without holding a thread.
  static auto* client = new MadeOnce<std::expected<DohClient*, std::string>>(&DohClient::create);  // kept until exit
  co_return co_await client->get();
}

namespace {

// The easy handle for one call, or the reason the URL cannot be used ("builder error" and,
// when the URL parsed, " for url (" + its normalised form + ")").
std::expected<std::unique_ptr<Transfer>, std::string> build_request(DohClient& client, const std::string& url,
                                                                    const std::vector<std::uint8_t>& message) {
  CurlUrl parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::unexpected("builder error");
  const auto normalised = url_part(parsed.get(), CURLUPART_URL);
  if (!normalised) return std::unexpected("builder error");
  const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  const auto host = url_part(parsed.get(), CURLUPART_HOST);
  if (!scheme || !speaks_scheme(*scheme) || !host || host->empty())
    return std::unexpected("builder error for url (" + *normalised + ")");

  auto transfer = std::make_unique<Transfer>(client.strand());
  CURL* easy = transfer->easy = curl_easy_init();
  if (!easy) return std::unexpected("builder error for url (" + *normalised + ")");
  transfer->request_body = message;
  for (const char* header : {"Content-Type: application/dns-message", "Accept: application/dns-message",
                             // libcurl would otherwise wait for "100 Continue" before large bodies.
                             "Expect:"})
    transfer->headers = curl_slist_append(transfer->headers, header);

  curl_easy_setopt(easy, CURLOPT_URL, normalised->c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(transfer->request_body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
  // No User-Agent and no Accept-Encoding are set, so libcurl sends neither and never decodes.

  // h2 then http/1.1 by ALPN over TLS; plain http stays HTTP/1.1. Over TLS a request that finds
  // a connection still being set up waits for it, to share it if ALPN picks HTTP/2. Plain http
  // never multiplexes, and waiting there would queue requests behind one that gets no answer.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, *scheme == "https" ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, idle_close_seconds);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, request_limit_ms);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_limit_ms);
  // The host name is looked up afresh for each new connection, so that a new connection's
  // figure holds its name resolution, as its TCP connect and TLS handshake.
  curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, keepalive_idle_seconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, keepalive_interval_seconds);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &on_socket_options);

  // Only the built-in roots (and NIMBREL_EXTRA_CA_CERTS): no CA file or folder of the system.
  // The store built at the client's creation is handed to each new TLS context; a libcurl whose
  // TLS library takes no context callback gets the same roots as PEM text instead.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &DohClient::on_ssl_context) == CURLE_OK) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &client);
  } else {
    curl_blob anchors{const_cast<char*>(client.trust_anchors().data()), client.trust_anchors().size(),
                      CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &anchors);
  }
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);

  set_proxy(easy, *scheme);
  // A proxy's answer to CONNECT is not the resolver's response.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  return transfer;
}

// A request on a kept HTTP/2 connection that a GOAWAY crossed, before any response: the server
// announced it never processed it (RFC 9113, 8.7), so it may go again, on whatever connection the
// pool offers now. libcurl before 8.5 reports such a stream as an HTTP/2 framing error instead of
// retrying it as it does a REFUSED_STREAM reset, so a resolver that closes its idle connections
// gracefully would fail the query that happened to cross the GOAWAY.
bool refused_on_kept_connection(const TransferOutcome& outcome) {
  return !outcome.timed_out && outcome.kept_connection && outcome.status == 0 && outcome.code == CURLE_HTTP2;
}

// The reply, or the text of the step that failed.
ProbeResult check_outcome(const TransferOutcome& outcome, const DnsQuery& query) {
  if (outcome.timed_out) return std::unexpected("DoH query timed out");
  if (outcome.bad_redirect) return std::unexpected("DoH request failed: builder error for url (" + *outcome.bad_redirect + ")");
  if (outcome.refused_status) return std::unexpected("DoH server returned status " + status_text(outcome.refused_status));
  if (!outcome.body_started) {
    const std::string url_part = " for url (" + outcome.effective_url + ")";
    switch (outcome.code) {
      case CURLE_OK:  // a final response that was neither 200 nor a redirect libcurl followed
        return std::unexpected("DoH server returned status " + status_text(outcome.status));
      case CURLE_TOO_MANY_REDIRECTS:
        return std::unexpected("DoH request failed: error following redirect" + url_part);
      case CURLE_UNSUPPORTED_PROTOCOL:
        return std::unexpected("DoH request failed: builder error" + url_part);
      default:
        return std::unexpected("DoH request failed: error sending request" + url_part);
    }
  }
  if (outcome.code != CURLE_OK) return std::unexpected("Failed to read DoH response: error decoding response body");
  if (!reply_matches_query(outcome.body, query.id)) return std::unexpected("Invalid or mismatching DNS response header");
  return 0;
}

}  // namespace

asio::awaitable<ProbeResult> test_doh_dns(std::string url, std::string domain, std::uint64_t timeout_ms) {
  auto query = checked_dns_query(domain);
  if (!query) co_return std::unexpected(query.error());
  // Creating the client on the process's first call happens before the clock starts.
  const auto client = co_await doh_client();
  if (!client) co_return std::unexpected(client.error());

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::min(timeout_ms, max_timeout_ms));

  // A URL that cannot be used is known before any traffic, so it is reported even when the
  // deadline has already passed.
  auto transfer = build_request(**client, url, query->message);
  if (!transfer) co_return std::unexpected("DoH request failed: " + transfer.error());
  TransferOutcome outcome = co_await (*client)->run(std::move(*transfer), deadline);
  if (refused_on_kept_connection(outcome)) {
    // Once, under the same deadline; the refused connection is closed by now.
    auto again = build_request(**client, url, query->message);
    if (again) outcome = co_await (*client)->run(std::move(*again), deadline);
  }
  if (auto checked = check_outcome(outcome, *query); !checked) co_return checked;
  co_return elapsed_millis(start);
}

std::string status_text(long code) {
  // The reason phrases of the IANA HTTP Status Code Registry (RFC 9110 and the RFCs it lists).
  static const std::unordered_map<long, std::string_view> phrases{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto found = phrases.find(code);
  return std::to_string(code) + " " + (found != phrases.end() ? std::string(found->second) : "<unknown status code>");
}

}  // namespace nimbrel
