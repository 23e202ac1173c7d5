// Prints three figures for the UDP probe:
//  1. independence: ten calls at once through --stdio to servers answering after 0..450 ms;
//     per call, when its answer line arrived minus its server's delay (target: none above 5 ms);
//  2. cost: CPU time (user + system, all threads) of the nimbrel process per 1,000 probes
//     (target: at most 50 ms);
//  3. fidelity: the median of 200 probes to a lab server beside dnsperf's median on the same
//     server in the same run (target: within 0.3 ms).
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "probe/udp.hpp"
#include "support/lab.hpp"
#include "support/nimbrel_process.hpp"
#include "support/run_on_runtime.hpp"
#include "support/udp_script_server.hpp"

using namespace std::chrono;
using namespace nimbrel;
using namespace nimbrel::testing;

namespace {

UdpScript answer_after(milliseconds delay) {
  return [delay](const auto& query) { return std::vector<ScriptedDatagram>{{delay, reply_for(query, 29)}}; };
}

std::string udp_request(int id, const std::string& server) {
  return nlohmann::json{{"id", id},
                        {"cmd", "test_udp_dns"},
                        {"args", {{"serverIp", server}, {"domain", "example.com"}, {"timeoutMs", 5000}}}}
      .dump();
}

void independence() {
  std::vector<std::unique_ptr<UdpScriptServer>> servers;
  for (int i = 0; i < 10; ++i)
    servers.push_back(std::make_unique<UdpScriptServer>("127.55.0." + std::to_string(i + 1), 53, answer_after(milliseconds(50 * i))));
  StdioHost host;
  // The process's own start-up is not what is measured: one call first.
  host.send_line(udp_request(99, "127.55.0.1"));
  host.read_line();
  const auto sent = steady_clock::now();
  for (int i = 0; i < 10; ++i) host.send_line(udp_request(i, "127.55.0." + std::to_string(i + 1)));
  std::vector<double> lateness(10, -1);
  for (int n = 0; n < 10; ++n) {
    const auto line = nlohmann::json::parse(host.read_line());
    const double arrived = duration<double, std::milli>(steady_clock::now() - sent).count();
    const int id = line["id"];
    lateness[id] = arrived - 50.0 * id;
  }
  double worst = 0;
  std::printf("independence: answer arrival minus server delay, per call (ms):");
  for (double l : lateness) {
    std::printf(" %.2f", l);
    worst = std::max(worst, l);
  }
  std::printf("\nindependence: worst %.2f ms (target <= 5 ms)\n", worst);
}

// CPU time of every thread of a process, from /proc/PID/task/*/schedstat (nanoseconds on a CPU).
double process_cpu_ms(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total_ns = 0;
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
    double on_cpu_ns = 0;
    if (stat >> on_cpu_ns) total_ns += on_cpu_ns;
  }
  closedir(dir);
  return total_ns / 1e6;
}

void cost() {
  UdpScriptServer server("127.55.0.20", 53, answer_after(milliseconds(0)));
  StdioHost host;
  // Warm up the process (threads, first allocations) before measuring.
  host.send_line(udp_request(0, "127.55.0.20"));
  host.read_line();
  constexpr int probes = 5000, batch = 100;
  const double before = process_cpu_ms(host.pid());
  for (int done = 0; done < probes; done += batch) {
    for (int i = 0; i < batch; ++i) host.send_line(udp_request(done + i, "127.55.0.20"));
    for (int i = 0; i < batch; ++i) host.read_line();
  }
  const double used = process_cpu_ms(host.pid()) - before;
  std::printf("cost: %.1f ms of CPU per 1,000 UDP probes through --stdio (target <= 50 ms)\n",
              used * 1000 / probes);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// dnsperf -v prints one line per answer ending in its latency in seconds.
std::vector<double> dnsperf_latencies_ms(const std::string& server, int count) {
  char name[] = "/tmp/nimbrel-dnsperf-XXXXXX";
  const int fd = mkstemp(name);
  const std::string queries = "example.com A\n";
  if (fd < 0 || write(fd, queries.data(), queries.size()) < 0) return {};
  close(fd);
  const auto run = run_child({"dnsperf", "-s", server, "-d", name, "-n", std::to_string(count), "-c", "1", "-q", "1",
                              "-v"},
                             seconds(60));
  unlink(name);
  std::vector<double> latencies;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("> ", 0) != 0) continue;
    const auto last_space = line.rfind(' ');
    latencies.push_back(std::stod(line.substr(last_space + 1)) * 1000);
  }
  return latencies;
}

void fidelity() {
  LabOptions options;
  options.wrong_name = options.untrusted = false;
  LabServers lab(options);
  const std::string server = lab.server("bind").address;
  std::vector<double> figures, walls;
  for (int i = 0; i < 200; ++i) {
    const auto start = steady_clock::now();
    const ProbeResult result = run_on_runtime(test_udp_dns(server, "example.com", 2500));
    walls.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    if (result) figures.push_back(static_cast<double>(*result));
  }
  const auto peer = dnsperf_latencies_ms(server, 200);
  std::printf("fidelity: %zu/200 answered; probe figure median %.0f ms (whole ms, truncated)\n", figures.size(),
              figures.empty() ? -1.0 : median(figures));
  std::printf("fidelity: whole call median %.3f ms (includes socket set-up and task hand-off)\n", median(walls));
  if (peer.empty()) {
    std::printf("fidelity: dnsperf gave no per-query latencies\n");
    return;
  }
  std::printf("fidelity: dnsperf median %.3f ms over %zu queries; difference %.3f ms (target within 0.3 ms)\n",
              median(peer), peer.size(), median(walls) - median(peer));
}

}  // namespace

int main() {
  independence();
  cost();
  try {
    fidelity();
  } catch (const std::exception& failure) {
    std::printf("fidelity: the lab did not start: %s\n", failure.what());
  }
}
