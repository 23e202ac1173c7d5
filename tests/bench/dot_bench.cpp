// Prints figures for the stream transports:
//  1. DoT first call vs second call to one address, with the server's accepted-connection count;
//  2. pooled DoT: median and p95 of 200 calls to a lab server beside dnsperf's DoT median (one
//     kept connection) on the same server in the same run (targets: median within 0.3 ms, p95 <= 2 ms);
//  3. TCP: median call beside kdig +tcp; 4. ping: median call beside a plain connect and close;
//  5. 50 DoT calls at once to 10 addresses: all answered, and the connections left open per server.
// Targets are reported, not enforced.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "app/runtime.hpp"
#include "probe/dot.hpp"
#include "probe/ping.hpp"
#include "probe/tcp.hpp"
#include "support/lab.hpp"
#include "support/run_on_runtime.hpp"
#include "support/stream_script_server.hpp"
#include "support/test_pki.hpp"

using namespace std::chrono;
using namespace nimbrel;
using namespace nimbrel::testing;

namespace {

// The name the own server's certificate is issued for and that the probe is asked to verify.
const std::string own_name = "dot.nimbrel.test";

// Linear interpolation between neighbouring ranks, where p is a percentage. For example, with 200
// values and p = 95 the rank is 189.05, giving values[189] + 0.05 × (values[190] − values[189]).
// With one value, low and high are both 0. Empty input returns -1.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const double rank = p / 100 * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(rank);
  const std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}
double median(const std::vector<double>& values) { return percentile(values, 50); }

struct Call {
  ProbeResult result;
  double wall_ms;
};

// run_on_runtime blocks until the probe is done, so wall_ms includes the hand-off to the runtime
// and back.
template <typename Awaitable>
Call timed(Awaitable probe) {
  const auto start = steady_clock::now();
  ProbeResult result = run_on_runtime(std::move(probe));
  return {result, duration<double, std::milli>(steady_clock::now() - start).count()};
}

std::string shown(const ProbeResult& result) {
  return result ? std::to_string(*result) + " ms" : "error: " + result.error();
}

// The certificate comes from the test CA and names both own_name and the address. Port 853 answers
// every query.
std::unique_ptr<StreamScriptServer> own_dot_server(const std::string& address) {
  StreamServerOptions options;
  options.tls = trusted_test_ca().issue({own_name, address});
  return std::make_unique<StreamScriptServer>(address, 853, answer_every_query(), options);
}

// Two calls to the same address. The accepted-connection count after each call shows whether the
// second call reused the first call's connection.
void first_and_second() {
  auto server = own_dot_server("127.57.0.1");
  const Call first = timed(test_dot_dns("127.57.0.1", own_name, "example.com", 2500));
  const int after_first = server->connections_accepted();
  const Call second = timed(test_dot_dns("127.57.0.1", own_name, "example.com", 2500));
  std::printf("dot first/second (own server): first %s (call %.3f ms, connections %d); second %s (call %.3f ms, "
              "connections %d)\n",
              shown(first.result).c_str(), first.wall_ms, after_first, shown(second.result).c_str(), second.wall_ms,
              server->connections_accepted());
}

// Writes a one-line query file to a mkstemp file, and mode goes straight after "dnsperf". Lines
// starting "> " are the per-query lines, and their last field is seconds, times 1000 to give ms.
// If the file cannot be created or written, the result is empty.
std::vector<double> dnsperf_latencies_ms(const std::vector<std::string>& mode, const std::string& server, int count) {
  char name[] = "/tmp/nimbrel-dnsperf-XXXXXX";
  const int fd = mkstemp(name);
  const std::string queries = "example.com A\n";
  if (fd < 0 || write(fd, queries.data(), queries.size()) < 0) return {};
  close(fd);
  std::vector<std::string> argv{"dnsperf"};
  argv.insert(argv.end(), mode.begin(), mode.end());
  for (const auto& a : {std::string("-s"), server, std::string("-d"), std::string(name), std::string("-n"),
                        std::to_string(count), std::string("-c"), std::string("1"), std::string("-q"),
                        std::string("1"), std::string("-v")})
    argv.push_back(a);
  // dnsperf gets at most 60 s, and the query file is removed once it has run.
  const auto run = run_child(argv, seconds(60));
  unlink(name);
  std::vector<double> latencies;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("> ", 0) != 0) continue;
    latencies.push_back(std::stod(line.substr(line.rfind(' ') + 1)) * 1000);
  }
  return latencies;
}

// kdig prints ";; From ADDR@PORT(TCP) in 0.2 ms" after each answer.
std::vector<double> kdig_latencies_ms(const std::string& server, int runs) {
  // Each run is a separate kdig process asking one question. Runs whose output lacks ";; From " or
  // " in " are skipped, so fewer than runs values can come back. stod stops at the first character
  // after the number.
  std::vector<double> latencies;
  for (int i = 0; i < runs; ++i) {
    const auto run = run_child({"kdig", "+tcp", "@" + server, "example.com", "A"}, seconds(10));
    const auto from = run.out.find(";; From ");
    const auto in = run.out.find(" in ", from);
    if (from == std::string::npos || in == std::string::npos) continue;
    latencies.push_back(std::stod(run.out.substr(in + 4)));
  }
  return latencies;
}

void lab_figures() {
  LabOptions options;
  // The lab's certificate then fits tls_name and is issued by the lab CA, which is trusted through
  // the variable set in main.
  options.wrong_name = options.untrusted = false;
  LabServers lab(options);
  const auto& bind = lab.server("bind");

  const Call first = timed(test_dot_dns(bind.address, lab.tls_name(), "example.com", 2500));
  const Call second = timed(test_dot_dns(bind.address, lab.tls_name(), "example.com", 2500));
  std::printf("dot first/second (lab BIND): first %s (call %.3f ms); second %s (call %.3f ms)\n",
              shown(first.result).c_str(), first.wall_ms, shown(second.result).c_str(), second.wall_ms);

  std::vector<double> walls, figures;
  // Only answered calls are recorded, and walls.size() is printed as the answered count.
  for (int i = 0; i < 200; ++i) {
    const Call call = timed(test_dot_dns(bind.address, lab.tls_name(), "example.com", 2500));
    if (call.result) {
      walls.push_back(call.wall_ms);
      figures.push_back(static_cast<double>(*call.result));
    }
  }
  // dnsperf runs after the probes, against the same address in DoT mode on port 853.
  const auto peer = dnsperf_latencies_ms({"-m", "dot", "-p", "853"}, bind.address, 200);
  std::printf("dot pooled (lab BIND): %zu/200 answered; figure median %.0f ms; call median %.3f ms, p95 %.3f ms "
              "(target p95 <= 2 ms)\n",
              walls.size(), median(figures), median(walls), percentile(walls, 95));
  if (peer.empty())
    std::printf("dot pooled: dnsperf -m dot gave no per-query latencies\n");
  else
    std::printf("dot pooled: dnsperf -m dot median %.3f ms over %zu queries; difference %.3f ms (target within "
                "0.3 ms)\n",
                median(peer), peer.size(), median(walls) - median(peer));

  std::vector<double> tcp_walls;
  for (int i = 0; i < 200; ++i) {
    const Call call = timed(test_tcp_dns(bind.address, "example.com", 2500));
    if (call.result) tcp_walls.push_back(call.wall_ms);
  }
  // 50 kdig runs, compared with 200 probe calls, and only by median.
  const auto kdig = kdig_latencies_ms(bind.address, 50);
  std::printf("tcp (lab BIND): %zu/200 answered; call median %.3f ms, p95 %.3f ms; kdig +tcp median %.3f ms over "
              "%zu runs\n",
              tcp_walls.size(), median(tcp_walls), percentile(tcp_walls, 95), median(kdig), kdig.size());

  std::vector<double> ping_walls, connects;
  for (int i = 0; i < 200; ++i) {
    const Call call = timed(test_ping(bind.address, 2500));
    if (call.result) ping_walls.push_back(call.wall_ms);
  }
  // A plain TCP connect to port 53 is the baseline for the ping probe.
  const auto endpoint = asio::ip::tcp::endpoint(asio::ip::make_address(bind.address), 53);
  for (int i = 0; i < 200; ++i) {
    const auto start = steady_clock::now();
    // A blocking connect followed by close, timed together. Failed connects are left out of the
    // median.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const bool ok = ::connect(fd, endpoint.data(), endpoint.size()) == 0;
    close(fd);
    if (ok) connects.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
  }
  std::printf("ping (lab BIND): %zu/200 connected; call median %.3f ms; plain blocking connect+close median %.3f ms\n",
              ping_walls.size(), median(ping_walls), median(connects));
}

void concurrency() {
  std::vector<std::unique_ptr<StreamScriptServer>> servers;
  for (int i = 0; i < 10; ++i) servers.push_back(own_dot_server("127.57.1." + std::to_string(i + 1)));
  const auto start = steady_clock::now();
  std::vector<std::future<ProbeResult>> calls;
  for (int i = 0; i < 50; ++i)
    calls.push_back(asio::co_spawn(Runtime::instance().executor(),
                                   test_dot_dns("127.57.1." + std::to_string(i % 10 + 1), own_name, "example.com", 5000),
                                   asio::use_future));
  int answered = 0;
  // has_value() adds 1 for each answered call.
  for (auto& call : calls) answered += call.get().has_value();
  const double took = duration<double, std::milli>(steady_clock::now() - start).count();
  std::printf("dot concurrency: %d/50 answered in %.1f ms; connections accepted / left open per server:", answered,
              took);
  for (auto& server : servers)
    std::printf(" %d/%d", server->connections_accepted(), server->wait_for_open_connections(1));
  std::printf(" (target: at most 1 open)\n");
}

}  // namespace

int main() {
  // Before any runtime thread: the probes read NIMBREL_EXTRA_CA_CERTS once (test CA + lab CA).
  setenv("NIMBREL_EXTRA_CA_CERTS", trusted_test_ca_file().c_str(), 1);
  // first_and_second runs first, before lab_figures has contacted any other address. A failure to
  // start the lab is caught, so the concurrency figures are still printed.
  first_and_second();
  try {
    lab_figures();
  } catch (const std::exception& failure) {
    std::printf("lab figures: the lab did not start: %s\n", failure.what());
  }
  concurrency();
  // The error_code overload means a failed removal of the test temp directory does not throw.
  std::error_code ignored;
  std::filesystem::remove_all(test_temp_dir(), ignored);
}
