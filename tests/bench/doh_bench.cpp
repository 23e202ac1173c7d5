// DNS over HTTPS: what the shared client costs and how faithful its figures are, against the lab's
// BIND and dnsdist on loopback, beside dnsperf and kdig on the same server in the same run.
// Prints figures; asserts nothing.
//
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime.hpp"
#include "probe/dns_message.hpp"
#include "probe/doh.hpp"
#include "support/lab.hpp"

using namespace nimbrel;
using namespace nimbrel::testing;
using namespace std::chrono;
using asio::ip::tcp;

namespace {

// Runs command through the shell and returns everything it wrote to stdout; callers add 2>&1 to
// capture stderr as well. If popen fails the text is empty, and the latency parsers then find no
// figures. The exit status is ignored.
std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// A TCP relay in front of a server that counts the connections the server is asked to accept.
// It listens on the server's own address, so the server's certificate still fits the URL.
class CountingRelay {
 public:
  // Binding port 0 on the server's own address lets the OS choose a free port. The acceptor is
  // listening once it is constructed, so port() is usable at once. accept_next is queued before
  // the thread starts running io_.
  CountingRelay(const std::string& address, std::uint16_t target_port)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)),
        target_(asio::ip::make_address(address), target_port) {
    accept_next();
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop abandons pending handlers, and join waits for the thread, so no handler runs after io_
  // and the sockets are destroyed.
  ~CountingRelay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The count is incremented on the relay's thread and read from the main thread, which is why it
  // is atomic.
  int connections() const { return connections_.load(); }

 private:
  // A client is counted as soon as it is accepted, before the upstream connect, so a failed
  // connect still counts. The shared_ptr pair is captured by every handler and keeps both sockets
  // alive while either direction has work pending. An accept error ends the accept loop.
  void accept_next() {
    acceptor_.async_accept([this](std::error_code error, tcp::socket client) {
      if (error) return;
      ++connections_;
      auto pair = std::make_shared<std::pair<tcp::socket, tcp::socket>>(std::move(client), tcp::socket(io_));
      pair->second.async_connect(target_, [this, pair](std::error_code connect_error) {
        if (connect_error) return;
        pair->first.set_option(tcp::no_delay(true));
        pair->second.set_option(tcp::no_delay(true));
        // Two independent pumps, one per direction, so a request and its response can be in flight
        // at the same time.
        pump(pair, pair->first, pair->second);
        pump(pair, pair->second, pair->first);
      });
      accept_next();
    });
  }
  template <typename Pair>
  void pump(std::shared_ptr<Pair> pair, tcp::socket& from, tcp::socket& to) {
    auto buffer = std::make_shared<std::array<char, 16384>>();
    from.async_read_some(asio::buffer(*buffer), [this, pair, buffer, &from, &to](std::error_code error, std::size_t n) {
      if (error) {
        std::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      asio::async_write(to, asio::buffer(*buffer, n), [this, pair, &from, &to](std::error_code write_error, std::size_t) {
        if (!write_error) pump(pair, from, to);
      });
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::endpoint target_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// result is the probe's own figure in whole milliseconds, while wall also includes spawning,
// scheduling and the wait on the future.
struct Timed {
  ProbeResult result;
  microseconds wall;  // around the whole call, as the caller sees it
};

// Blocks the calling thread until the probe has finished on the runtime's executor. The domain and
// the 5000 ms timeout are fixed.
Timed timed_call(const std::string& url) {
  const auto before = steady_clock::now();
  ProbeResult result =
      asio::co_spawn(Runtime::instance().executor(), test_doh_dns(url, "example.com", 5000), asio::use_future).get();
  return {std::move(result), duration_cast<microseconds>(steady_clock::now() - before)};
}

// All count probes are spawned before any is waited on, so they run at the same time. The results
// come back in spawn order.
std::vector<ProbeResult> concurrent_calls(const std::string& url, int count) {
  std::vector<std::future<ProbeResult>> calls;
  for (int i = 0; i < count; ++i)
    calls.push_back(
        asio::co_spawn(Runtime::instance().executor(), test_doh_dns(url, "example.com", 5000), asio::use_future));
  std::vector<ProbeResult> results;
  for (auto& call : calls) results.push_back(call.get());
  return results;
}

// Nearest rank with rounding, where p is a fraction. For example, with 20 values and p = 0.95,
// 0.95 × 19 + 0.5 = 18.55, which gives index 18. Empty input returns -1, and that is what gets
// printed. values is a copy, so the sort leaves the caller's vector unchanged.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[index];
}

// first_error receives only the first failure's text, and a null pointer skips it. The return
// value counts every failure.
int failures(const std::vector<ProbeResult>& results, std::string* first_error) {
  int failed = 0;
  for (const auto& r : results)
    if (!r) {
      if (failed++ == 0 && first_error) *first_error = r.error();
    }
  return failed;
}

// Per-query latencies in ms from lines matching `pattern` (first group), for the peers' outputs.
std::vector<double> latencies_in(const std::string& text, const std::regex& pattern, double scale) {
  // Each match's first group is parsed with stod and multiplied by scale. For example, a dnsperf
  // latency of 0.000412 s times 1000.0 gives 0.412 ms. No match gives an empty vector.
  std::vector<double> values;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
    values.push_back(std::stod((*it)[1]) * scale);
  return values;
}

}  // namespace

// If the lab cannot start, main reports it and exits with 1. Otherwise the four sections run in
// order and main returns 0 whatever their figures are.
int main() {
  std::unique_ptr<LabServers> lab;
  try {
    lab = std::make_unique<LabServers>(LabOptions{.wrong_name = false, .untrusted = false, .dnsdist = true});
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "doh_bench: the lab did not start: %s\n", failure.what());
    return 1;
  }
  // Before the client exists: it reads its trust anchors once.
  ScopedEnv ca = trust_lab_ca(*lab);
  const std::string bind = lab->server("bind").address;
  const std::string dnsdist = lab->server("dnsdist").address;
  // This describes the libcurl loaded at run time. Its HTTP/2 and nghttp2 support are printed so
  // that the connection counts below can be read in context.
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);

  std::printf("== DoH benchmark (lab on loopback: BIND %s, dnsdist %s)\n", bind.c_str(), dnsdist.c_str());
  std::printf("libcurl %s, HTTP/2: %s, nghttp2 %s\n", curl->version, (curl->features & CURL_VERSION_HTTP2) ? "yes" : "no",
              curl->nghttp2_version ? curl->nghttp2_version : "none");

  // 1. First call against later calls to one endpoint.
  {
    // The URL keeps BIND's address but uses the relay's port. The certificate still matches the
    // name, and every connection passes through the counter.
    CountingRelay relay(bind, 443);
    const std::string url = "https://" + bind + ":" + std::to_string(relay.port()) + "/dns-query";
    const Timed first = timed_call(url);
    const int after_first = relay.connections();
    std::vector<double> later_figures, later_wall;
    for (int i = 0; i < 20; ++i) {
      const Timed later = timed_call(url);
      // A failed later call adds no figure but still adds its wall time.
      if (later.result) later_figures.push_back(static_cast<double>(*later.result));
      later_wall.push_back(static_cast<double>(later.wall.count()) / 1000.0);
    }
    std::printf("\n-- first call vs later calls (BIND, HTTP/2, through a counting relay)\n");
    std::printf("first call: figure %s ms, returned after %.2f ms (includes creating the client, not in the figure)\n",
                first.result ? std::to_string(*first.result).c_str() : first.result.error().c_str(),
                static_cast<double>(first.wall.count()) / 1000.0);
    std::printf("server-side connections after the first call: %d\n", after_first);
    std::printf("20 later calls: figure median %.0f ms, returned after median %.3f ms; connections now: %d (target: still 1)\n",
                percentile(later_figures, 0.5), percentile(later_wall, 0.5), relay.connections());
    // A first call to another endpoint once the client exists: a new connection's own cost.
    CountingRelay other(bind, 443);
    const Timed fresh = timed_call("https://" + bind + ":" + std::to_string(other.port()) + "/dns-query");
    std::printf("first call to a second endpoint: figure %s ms, returned after %.2f ms\n",
                fresh.result ? std::to_string(*fresh.result).c_str() : fresh.result.error().c_str(),
                static_cast<double>(fresh.wall.count()) / 1000.0);
  }

  // 2. Twenty calls at once share one HTTP/2 connection.
  for (const auto& [name, address] : {std::pair{"BIND", bind}, std::pair{"dnsdist", dnsdist}}) {
    // Each loop pass builds a new relay, so the cold batch always goes to an endpoint the client
    // has not used yet.
    CountingRelay relay(address, 443);
    const std::string url = "https://" + address + ":" + std::to_string(relay.port()) + "/dns-query";
    std::string error;
    const auto cold = concurrent_calls(url, 20);
    // Read between the batches: this shows how many connections the cold batch opened, and the
    // warm batch should add none.
    const int cold_connections = relay.connections();
    const auto warm = concurrent_calls(url, 20);
    std::printf("\n-- 20 concurrent calls, %s\n", name);
    std::printf("to a new endpoint: %d failed%s, server-side connections: %d (target: 1)\n", failures(cold, &error),
                error.empty() ? "" : (" (" + error + ")").c_str(), cold_connections);
    std::printf("again on the pooled connection: %d failed, connections now: %d\n", failures(warm, nullptr),
                relay.connections());
  }

  // 3. Fidelity: 200 pooled queries beside the peers' figures on the same server.
  const std::string url = lab->server("bind").doh_url;
  // Five discarded calls make sure the pooled connection exists before anything is measured.
  for (int i = 0; i < 5; ++i) timed_call(url);  // warm the pool
  std::vector<double> figures, wall;
  int failed = 0;
  for (int i = 0; i < 200; ++i) {
    const Timed call = timed_call(url);
    // A failed call adds to neither figures nor wall, so the percentiles cover only answered
    // queries.
    if (!call.result) {
      ++failed;
      continue;
    }
    figures.push_back(static_cast<double>(*call.result));
    wall.push_back(static_cast<double>(call.wall.count()) / 1000.0);
  }
  // count_of counts exact whole-millisecond figures. The "2 or more" count is the total minus the
  // zero and one counts.
  const auto count_of = [&](double value) { return std::count(figures.begin(), figures.end(), value); };
  std::printf("\n-- 200 pooled queries to BIND (HTTP/2, POST)\n");
  std::printf("nimbrel: %d failed; figures (whole ms): %ld x 0, %ld x 1, %ld x 2 or more; median %.0f, p95 %.0f\n",
              failed, count_of(0), count_of(1), static_cast<long>(figures.size()) - count_of(0) - count_of(1),
              percentile(figures, 0.5), percentile(figures, 0.95));
  std::printf("nimbrel, each call timed from outside (µs precision): median %.3f ms, p95 %.3f ms (target p95 <= 2 ms)\n",
              percentile(wall, 0.5), percentile(wall, 0.95));

  const std::string queries = lab->dir() + "/bench-queries.txt";
  { std::ofstream(queries) << "example.com A\n"; }
  std::vector<std::pair<std::string, std::vector<double>>> peers;
  for (const char* method : {"POST", "GET"}) {
    // -c 1 -q 1 means one client with one query outstanding, so the queries go one at a time like
    // the probes. Both methods use the same URL as the pooled probes.
    const std::string out = run_capture("dnsperf -m doh -s " + bind + " -p 443 -O doh-uri=" + url + " -O doh-method=" +
                                        method + " -d " + queries + " -n 200 -c 1 -q 1 -v 2>&1");
    // Verbose lines end in the query's latency in seconds.
    peers.emplace_back(std::string("dnsperf DoH ") + method,
                       latencies_in(out, std::regex(R"(> NOERROR[^\n]* ([0-9]+\.[0-9]+)\n)"), 1000.0));
  }
  {
    // One kdig process asks 200 questions with +keepopen, so they share a connection. Each ";;
    // From ... in X ms" line gives one latency, already in milliseconds.
    std::string command = "kdig +https +keepopen +time=2 +retry=0 @" + bind;
    for (int i = 0; i < 200; ++i) command += " example.com A";
    const std::string out = run_capture(command + " 2>&1");
    peers.emplace_back("kdig +https +keepopen", latencies_in(out, std::regex(R"(;; From [^\n]* in ([0-9.]+) ms)"), 1.0));
  }
  for (const auto& [name, values] : peers)
    std::printf("%-24s %3zu answers, median %.3f ms, p95 %.3f ms\n", name.c_str(), values.size(),
                percentile(values, 0.5), percentile(values, 0.95));
  std::printf("(target: our median within 0.3 ms of the best peer median)\n");

  // 4. CPU time per 1,000 probes (the whole process: runtime threads and libcurl).
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto wall_before = steady_clock::now();
  int cpu_failed = 0;
  for (int i = 0; i < 1000; ++i)
    if (!timed_call(url).result) ++cpu_failed;
  const auto wall_after = steady_clock::now();
  ::getrusage(RUSAGE_SELF, &after);
  // Adds user and system time, converting seconds to ms and microseconds to ms. For example, 1 s
  // plus 250000 µs gives 1250 ms.
  const auto cpu_ms = [](const rusage& r) {
    return (static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
  };
  std::printf("\n-- CPU per 1,000 pooled DoH probes, one at a time\n");
  // The difference covers the whole process, including every runtime thread and libcurl, over
  // exactly these 1000 calls.
  std::printf("%.1f ms CPU (user+system) for 1,000 probes (%d failed), %.1f ms wall\n", cpu_ms(after) - cpu_ms(before),
              cpu_failed, static_cast<double>(duration_cast<microseconds>(wall_after - wall_before).count()) / 1000.0);
  return 0;
}
