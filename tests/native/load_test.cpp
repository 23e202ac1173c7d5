// The headless command host under load: a thousand probes of every transport in flight at once
// against the lab's servers, and the DoT pool over two hundred servers that drop idle connections.
// The process's descriptors, threads and memory are printed before, at the peak of and after every
// round, and must come back to their level: what stays is only what the pools keep by design.
//
// The nimbrel processes trust the lab CA and the test CA through NIMBREL_EXTRA_CA_CERTS, which the
// test environment sets before the first test (support/test_pki.hpp) and the children inherit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/lab.hpp"
#include "support/nimbrel_process.hpp"
#include "support/process_figures.hpp"
#include "support/stream_script_server.hpp"
#include "support/test_pki.hpp"

namespace nimbrel::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using Figures = std::vector<std::pair<std::string, ProcessFigures>>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool under_sanitizer = true;
#else
constexpr bool under_sanitizer = false;
#endif

// How much later than its own timeoutMs an answer may arrive: the host queues a thousand calls
// on two cores, and a sanitizer slows every step down.
constexpr auto answer_margin = under_sanitizer ? 6000ms : 3000ms;
// How far the resident anonymous memory may grow from the end of the second round to the end of
// the last. The first round's peak leaves the allocator's arenas larger than the live heap, and
// the second round fragments them further; from then on the resident size wanders by a few MiB
// around a level while the live heap stays within some 100 KiB (measured with malloc_stats). A
// leak of 8 KiB a probe, a lost TLS connection or HTTP transfer for instance, exceeds it.
constexpr long memory_tolerance_kib = 8 * 1024;

// A nimbrel --stdio process that, in a build with AddressSanitizer, runs the leak checker as it
// exits whatever this test process was told: a leak then makes its exit status non-zero, and the
// report goes to standard error.
std::unique_ptr<StdioHost> start_host() {
#if defined(__SANITIZE_ADDRESS__)
  const char* options = std::getenv("ASAN_OPTIONS");
  ScopedEnv check_leaks("ASAN_OPTIONS", std::string(options ? options : "") + ":detect_leaks=1");
#endif
  return std::make_unique<StdioHost>();
}

// Ends the host's input and expects a clean exit once every call has finished.
void finish_host(StdioHost& host) {
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0) << "a non-zero status under AddressSanitizer is a leak report (standard error)";
}

std::chrono::milliseconds since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
}

json request_line(int id, const std::string& command, json args) {
  return json{{"id", id}, {"cmd", command}, {"args", std::move(args)}};
}

struct Answer {
  bool ok = false;
  std::string error;
  std::chrono::milliseconds after{0};  // from the start of the burst's write to the answer line
};

struct Burst {
  std::map<int, Answer> answers;   // by request id
  std::vector<std::string> stray;  // lines that answer no request of the burst
  ProcessFigures peak;
  std::chrono::milliseconds took{0};
};

// Writes every request line in one write, from a thread of its own so that the answers are read
// meanwhile, and collects one answer per request, for at most `limit`. A host that has not
// answered everything by then is killed, so that a write it no longer reads cannot hang the test.
Burst run_burst(StdioHost& host, const std::vector<json>& requests, std::chrono::milliseconds limit) {
  std::string text;
  for (const auto& request : requests) text += request.dump() + "\n";
  text.pop_back();  // send_line ends the last line
  std::set<int> expected;
  for (const auto& request : requests) expected.insert(request["id"].get<int>());

  Burst burst;
  PeakSampler sampler(host.pid());
  const auto start = SteadyClock::now();
  std::thread writer([&host, &text] {
    // A host that is gone makes the write fail (EPIPE) instead of ending this process (SIGPIPE).
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    try {
      host.send_line(text);
    } catch (const std::exception&) {
    }
  });
  while (burst.answers.size() < requests.size()) {
    const auto left = limit - since(start);
    if (left <= 0ms) break;
    const std::string line = host.read_line(static_cast<int>(left.count()));
    if (line.empty()) break;
    const json answer = json::parse(line, nullptr, false);
    const bool is_answer = answer.is_object() && answer.contains("id") && answer["id"].is_number_integer() &&
                           expected.contains(answer["id"].get<int>()) && !burst.answers.contains(answer["id"].get<int>());
    if (!is_answer) {
      burst.stray.push_back(line);
      continue;
    }
    Answer& entry = burst.answers[answer["id"].get<int>()];
    entry.ok = answer.value("ok", false);
    if (!entry.ok) entry.error = answer.value("error", std::string("(no error text)"));
    entry.after = since(start);
  }
  burst.took = since(start);
  if (burst.answers.size() < requests.size()) ::kill(host.pid(), SIGKILL);
  writer.join();
  burst.peak = sampler.stop();
  return burst;
}

// Threads of the process that did not exist at `before`: none may outlive a round. (A library's
// own helper thread may end meanwhile, so counts alone could hide one.)
std::vector<pid_t> threads_since(pid_t pid, const std::set<pid_t>& before) {
  std::vector<pid_t> started;
  for (const pid_t id : thread_ids(pid))
    if (!before.contains(id)) started.push_back(id);
  return started;
}

ProcessFigures settled_figures(pid_t pid) {
  // Sockets of calls that have just answered close as their frames unwind.
  std::this_thread::sleep_for(500ms);
  return read_process_figures(pid);
}

// The resident anonymous memory at the end of the last round against its level after the second:
// printed, and held to memory_tolerance_kib unless a sanitizer's quarantine keeps freed blocks.
void check_memory_level(const ProcessFigures& level, const ProcessFigures& last, const std::string& level_name,
                        const std::string& last_name) {
  const long growth = last.rss_anon_kib - level.rss_anon_kib;
  std::printf("  anonymous memory from the end of %s to the end of %s: %+ld KiB (bound %+ld KiB%s)\n",
              level_name.c_str(), last_name.c_str(), growth, memory_tolerance_kib,
              under_sanitizer ? "; not held to it under a sanitizer, whose quarantine keeps freed blocks" : "");
  std::fflush(stdout);
  if (!under_sanitizer) {
    EXPECT_LE(growth, memory_tolerance_kib);
  }
}

// ------------------------------------------------------------------ a thousand mixed probes

// One probe of a burst: its request and what its answer is held to.
struct MixedProbe {
  std::string transport;
  std::string server;
  std::uint64_t timeout_ms = 0;
  json request;
};

const std::vector<std::string> transports = {"udp", "tcp", "dot", "doh"};
const std::vector<std::string> lab_servers = {"bind", "dnsdist", "unbound"};

json probe_request(int id, const std::string& transport, const LabServer& server, const LabServers& lab,
                   std::uint64_t timeout_ms) {
  const std::string domain = "load-" + std::to_string(id) + ".example.com";
  if (transport == "doh")
    return request_line(id, "test_doh_dns", {{"url", server.doh_url}, {"domain", domain}, {"timeoutMs", timeout_ms}});
  if (transport == "dot")
    return request_line(id, "test_dot_dns",
                        {{"serverIp", server.address}, {"serverDomain", lab.tls_name()}, {"domain", domain},
                         {"timeoutMs", timeout_ms}});
  return request_line(id, "test_" + transport + "_dns",
                      {{"serverIp", server.address}, {"domain", domain}, {"timeoutMs", timeout_ms}});
}

// Every transport to every server, in turn, with time limits of 3, 4 and 5 seconds.
std::vector<MixedProbe> mixed_probes(const LabServers& lab, int first_id, int count) {
  std::vector<MixedProbe> probes;
  for (int i = 0; i < count; ++i) {
    MixedProbe probe;
    probe.transport = transports[static_cast<std::size_t>(i) % transports.size()];
    probe.server = lab_servers[static_cast<std::size_t>(i / 4) % lab_servers.size()];
    probe.timeout_ms = 3000 + 1000 * static_cast<std::uint64_t>(i % 3);
    probe.request = probe_request(first_id + i, probe.transport, lab.server(probe.server), lab, probe.timeout_ms);
    probes.push_back(std::move(probe));
  }
  return probes;
}

// The texts a probe may fail with under load: its own time-out texts ("UDP query timed out",
// "TLS handshake timed out", "DoH query timed out" ...), for a machine so busy that a stage ran
// past its limit. Anything else (refused, reset, early eof, a mismatching reply, an HTTP status)
// is a fault of the program or the lab -- except a reset: with hundreds of TCP and TLS
// connections opened at once, a lab server sheds some of them by resetting, which is that
// server's own limit, not the probe's (the share of successes below still bounds it).
bool acceptable_failure(const std::string& error) {
  if (error.ends_with("timed out")) return true;
  return error.find("Connection reset by peer") != std::string::npos;
}

struct TransportTally {
  int sent = 0, ok = 0, timed_out = 0;
  std::chrono::milliseconds slowest{0};
};

// Checks every answer of a mixed burst and prints one line per transport.
void check_mixed_burst(const std::string& round, const std::vector<MixedProbe>& probes, const Burst& burst) {
  std::map<std::string, TransportTally> tally;
  for (const auto& probe : probes) {
    const int id = probe.request["id"].get<int>();
    TransportTally& t = tally[probe.transport];
    ++t.sent;
    const auto found = burst.answers.find(id);
    if (found == burst.answers.end()) {
      ADD_FAILURE() << round << ": no answer to " << probe.request.dump();
      continue;
    }
    const Answer& answer = found->second;
    t.slowest = std::max(t.slowest, answer.after);
    if (answer.ok) ++t.ok;
    else if (acceptable_failure(answer.error)) ++t.timed_out;
    else ADD_FAILURE() << round << ": " << probe.request.dump() << " failed with \"" << answer.error << "\"";
    EXPECT_LE(answer.after, std::chrono::milliseconds(probe.timeout_ms) + answer_margin)
        << round << ": " << probe.request.dump() << " answered late";
  }
  EXPECT_TRUE(burst.stray.empty()) << round << ": unexpected line " << burst.stray.front();
  std::printf("\n%s: %zu requests written at once, %zu answered in %lld ms\n", round.c_str(), probes.size(),
              burst.answers.size(), static_cast<long long>(burst.took.count()));
  std::printf("  %-9s %6s %6s %10s %18s\n", "transport", "sent", "ok", "timed out", "slowest answer ms");
  for (const auto& transport : transports) {
    const TransportTally& t = tally[transport];
    std::printf("  %-9s %6d %6d %10d %18lld\n", transport.c_str(), t.sent, t.ok, t.timed_out,
                static_cast<long long>(t.slowest.count()));
    // Time-outs are tolerated one at a time on a busy machine, not as the rule.
    EXPECT_GE(t.ok * 10, t.sent * 9) << round << ": too few " << transport << " probes succeeded";
  }
}

TEST(LoadStdio, AThousandMixedProbesAreAnsweredAndTheProcessReturnsToItsLevel) {
  LabServers& lab = shared_lab();
  const auto started = start_host();
  StdioHost& host = *started;
  // Under a sanitizer every TLS handshake costs several times its CPU: a thousand calls at once
  // would time the instrumentation rather than the program (and servers drop handshakes that
  // stall for seconds). A fifth of the load keeps every check, the leak check at exit included.
  constexpr int probes_per_round = under_sanitizer ? 200 : 1000;
  constexpr int rounds = 3;
  if (under_sanitizer) std::printf("(under a sanitizer: %d probes a round instead of 1000)\n", probes_per_round);
  const auto collect_limit = std::chrono::milliseconds(5000) + answer_margin + 5s;

  // Warm-up: one call of every transport to every server starts the runtime, builds the TLS
  // configuration and the HTTP client, and opens the connections the pools keep.
  const auto warm_up = mixed_probes(lab, 1, static_cast<int>(transports.size() * lab_servers.size()));
  std::vector<json> warm_up_requests;
  for (const auto& probe : warm_up) warm_up_requests.push_back(probe.request);
  const Burst warmed = run_burst(host, warm_up_requests, collect_limit);
  for (const auto& [id, answer] : warmed.answers) EXPECT_TRUE(answer.ok) << "warm-up " << id << ": " << answer.error;
  ASSERT_EQ(warmed.answers.size(), warm_up.size());

  const ProcessFigures before = settled_figures(host.pid());
  const std::set<pid_t> threads_before = thread_ids(host.pid());
  Figures table{{"before (after warm-up)", before}};
  std::vector<ProcessFigures> after_round;
  std::vector<std::vector<pid_t>> threads_started;
  for (int round = 1; round <= rounds; ++round) {
    const std::string name = "round " + std::to_string(round);
    const auto probes = mixed_probes(lab, round * 10'000, probes_per_round);
    std::vector<json> requests;
    for (const auto& probe : probes) requests.push_back(probe.request);
    const Burst burst = run_burst(host, requests, collect_limit);
    check_mixed_burst(name, probes, burst);
    after_round.push_back(settled_figures(host.pid()));
    threads_started.push_back(threads_since(host.pid(), threads_before));
    table.emplace_back(name + " peak", burst.peak);
    table.emplace_back(name + " after", after_round.back());
  }
  print_figures_table("nimbrel --stdio under " + std::to_string(probes_per_round) + " probes a round", table);

  // What may stay after a round: one pooled DoT connection per server, and the HTTP client's
  // connections (HTTP/2, shared by concurrent calls; kept while idle for up to 90 s).
  const int dot_addresses = static_cast<int>(lab_servers.size());
  for (std::size_t i = 0; i < after_round.size(); ++i) {
    const ProcessFigures& after = after_round[i];
    SCOPED_TRACE("after round " + std::to_string(i + 1));
    EXPECT_LE(after.threads, before.threads);
    EXPECT_EQ(threads_started[i].size(), 0u);
    EXPECT_EQ(after.other_descriptors, before.other_descriptors);
    EXPECT_EQ(after.dns_sockets, 0);
    EXPECT_LE(after.dot_sockets, dot_addresses);
    // A round's calls to one server (at most about 83) fit the streams of one HTTP/2 connection; one more
    // per server covers a connection the server closed and the client replaced.
    EXPECT_LE(after.doh_sockets, 2 * dot_addresses);
    // Later rounds find the first round's connections in the pool and open no more.
    if (i > 0) {
      EXPECT_LE(after.doh_sockets, after_round[0].doh_sockets);
    }
  }
  check_memory_level(after_round[1], after_round.back(), "round 2", "round 3");

  finish_host(host);
}

// ------------------------------------------------------------------ the DoT pool under churn

const std::string dot_name = "dot.nimbrel.test";
constexpr int churn_addresses = 200;
constexpr auto server_idle_close = 300ms;

// Two hundred DoT servers on port 853 of 127.A.B.1 to .200, each closing a connection after
// 300 ms without a query. The block is picked under the lab's address lock, at random among
// blocks the lab never uses; a block where any address is taken is given up for another.
class IdleClosingServers {
 public:
  IdleClosingServers() {
    const int lock = open_lock();
    std::mt19937 random(std::random_device{}());
    const CertifiedKey certificate = trusted_test_ca().issue({dot_name});
    StreamServerOptions options;
    options.tls = certificate;
    options.close_when_idle = server_idle_close;
    for (int attempt = 0; attempt < 10 && servers_.empty(); ++attempt) {
      const std::string block = "127." + std::to_string(100 + random() % 100) + "." + std::to_string(random() % 256) + ".";
      try {
        for (int host = 1; host <= churn_addresses; ++host) {
          addresses_.push_back(block + std::to_string(host));
          servers_.push_back(std::make_unique<StreamScriptServer>(addresses_.back(), 853, answer_every_query(), options));
        }
        unused_address_ = block + std::to_string(churn_addresses + 1);
      } catch (const std::exception&) {
        servers_.clear();
        addresses_.clear();
      }
    }
    if (lock >= 0) close(lock);
    if (servers_.empty()) throw std::runtime_error("no free block of loopback addresses for the DoT servers");
  }

  const std::vector<std::string>& addresses() const { return addresses_; }
  const std::string& unused_address() const { return unused_address_; }
  int connections_accepted() const {
    int total = 0;
    for (const auto& server : servers_) total += server->connections_accepted();
    return total;
  }
  // Waits until every server has dropped every connection; the number still open at the end.
  int wait_until_all_closed(std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    int open = 0;
    for (const auto& server : servers_) {
      const auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()));
      open += server->wait_for_open_connections(0, left);
    }
    return open;
  }
  void stop() { servers_.clear(); }

 private:
  static int open_lock() {
    const char* path = access("/run/lock", W_OK) == 0 ? "/run/lock/nimbrel-lab.lock" : "/tmp/nimbrel-lab.lock";
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  std::vector<std::string> addresses_;
  std::string unused_address_;
  std::vector<std::unique_ptr<StreamScriptServer>> servers_;
};

std::vector<json> dot_wave(const std::vector<std::string>& addresses, int& next_id) {
  std::vector<json> requests;
  for (const auto& address : addresses)
    requests.push_back(request_line(next_id++, "test_dot_dns",
                                    {{"serverIp", address}, {"serverDomain", dot_name}, {"domain", "example.com"},
                                     {"timeoutMs", 5000}}));
  return requests;
}

struct ChurnRow {
  explicit ChurnRow(std::string what) : what(std::move(what)) {}
  std::string what;
  int answered = 0, ok = 0, failed = 0, accepted = 0;
  ProcessFigures peak, after;
};

void print_churn_table(const std::vector<ChurnRow>& rows) {
  std::printf("\nDoT pool over %d addresses, servers closing connections idle for %lld ms\n", churn_addresses,
              static_cast<long long>(server_idle_close.count()));
  std::printf("  %-30s %8s %6s %6s %9s %9s %9s %6s %8s %10s\n", "round", "answered", "ok", "failed", "accepted",
              "peak DoT", "DoT after", "fds", "threads", "RSS KiB");
  for (const auto& r : rows)
    std::printf("  %-30s %8d %6d %6d %9d %9d %9d %6d %8d %10ld\n", r.what.c_str(), r.answered, r.ok, r.failed,
                r.accepted, r.peak.dot_sockets, r.after.dot_sockets, r.after.descriptors, r.after.threads,
                r.after.rss_kib);
  std::fflush(stdout);
}

TEST(LoadDotPool, TwoHundredAddressesChurnedByServersThatCloseIdleConnections) {
  IdleClosingServers servers;
  const auto started = start_host();
  StdioHost& host = *started;
  int next_id = 1;
  const auto collect_limit = 5000ms + answer_margin + 5s;

  // Warm-up against an address where nothing listens: the runtime and the TLS configuration are
  // built, and the pool keeps nothing.
  const Burst warmed = run_burst(host, dot_wave({servers.unused_address()}, next_id), collect_limit);
  ASSERT_EQ(warmed.answers.size(), 1u);
  const ProcessFigures before = settled_figures(host.pid());
  const std::set<pid_t> threads_before = thread_ids(host.pid());
  EXPECT_EQ(before.dot_sockets, 0);

  std::vector<ChurnRow> rows;
  const auto wave = [&](const std::string& what) {
    ChurnRow row(what);
    const int accepted_before = servers.connections_accepted();
    const Burst burst = run_burst(host, dot_wave(servers.addresses(), next_id), collect_limit);
    row.answered = static_cast<int>(burst.answers.size());
    for (const auto& [id, answer] : burst.answers) {
      if (answer.ok) ++row.ok;
      else ++row.failed;
      // After a peer's close the stale connection is replaced within the call: nothing reaches
      // the caller while the server is up.
      EXPECT_TRUE(answer.ok) << what << ": call " << id << " failed with \"" << answer.error << "\"";
    }
    EXPECT_EQ(row.answered, churn_addresses) << what;
    row.accepted = servers.connections_accepted() - accepted_before;
    row.peak = burst.peak;
    // Read at once: the second wave has to follow before the servers' idle limit.
    row.after = read_process_figures(host.pid());
    // At most one pooled connection per address, also at the busiest moment of the wave: the
    // calls of one wave each hold one connection, and each address has one call.
    EXPECT_LE(row.peak.dot_sockets, churn_addresses) << what;
    EXPECT_LE(row.after.dot_sockets, churn_addresses) << what;
    rows.push_back(row);
    return row;
  };

  constexpr int rounds = 3;
  std::vector<ProcessFigures> after_idle;
  for (int round = 1; round <= rounds; ++round) {
    const std::string name = "round " + std::to_string(round);
    const ChurnRow first = wave(name + ", first wave");
    // The first wave of a later round finds every pooled connection closed by its server, and
    // each call replaces its stale connection with a new one.
    EXPECT_EQ(first.accepted, churn_addresses) << name;
    wave(name + ", second wave");
    // The idle gap: every server drops its connections; the pool still holds them, closed by the
    // peer, until a call for that address finds out.
    EXPECT_EQ(servers.wait_until_all_closed(5s), 0) << name;
    ChurnRow idle(name + ", after the idle gap");
    idle.after = settled_figures(host.pid());
    idle.peak = idle.after;
    EXPECT_LE(idle.after.dot_sockets, churn_addresses);
    EXPECT_LE(idle.after.threads, before.threads);
    EXPECT_EQ(threads_since(host.pid(), threads_before).size(), 0u) << name;
    after_idle.push_back(idle.after);
    rows.push_back(idle);
  }

  // With the servers gone, one call per address meets its dead pooled connection, then a refused
  // connect: the replacement's failure is the call's error, and the pool lets the address go.
  servers.stop();
  ChurnRow sweep("servers gone, one call each");
  const Burst burst = run_burst(host, dot_wave(servers.addresses(), next_id), collect_limit);
  sweep.answered = static_cast<int>(burst.answers.size());
  for (const auto& [id, answer] : burst.answers) {
    if (answer.ok) ++sweep.ok;
    else ++sweep.failed;
    EXPECT_TRUE(!answer.ok && answer.error.starts_with("TCP connect to DoT server failed: "))
        << "call " << id << ": " << (answer.ok ? "succeeded" : answer.error);
  }
  EXPECT_EQ(sweep.answered, churn_addresses);
  sweep.peak = burst.peak;
  sweep.after = settled_figures(host.pid());
  rows.push_back(sweep);
  print_churn_table(rows);
  print_figures_table("nimbrel --stdio, DoT pool under churn",
                      {{"before", before}, {"after round 1 idle gap", after_idle.front()},
                       {"after round 3 idle gap", after_idle.back()}, {"servers gone, swept", sweep.after}});

  EXPECT_EQ(sweep.after.dot_sockets, 0);
  EXPECT_EQ(sweep.after.descriptors, before.descriptors);
  EXPECT_LE(sweep.after.threads, before.threads);
  EXPECT_EQ(threads_since(host.pid(), threads_before).size(), 0u);
  check_memory_level(after_idle[1], after_idle.back(), "round 2", "round 3");

  finish_host(host);
}

}  // namespace
}  // namespace nimbrel::testing
