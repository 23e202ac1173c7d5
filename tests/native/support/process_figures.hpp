#pragma once
// Resource figures of a running process, read from /proc: its open descriptors (sockets sorted by
// the port they talk to, so that pooled connections can be told from leaks), its threads and its
// memory; a sampler that keeps the highest of each while a load runs; and a table to print them.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nimbrel::testing {

struct ProcessFigures {
  int descriptors = 0;     // every entry of /proc/PID/fd
  int dot_sockets = 0;     // TCP sockets whose peer is port 853, in any state
  int doh_sockets = 0;     // TCP sockets whose peer is port 443, in any state
  int dns_sockets = 0;     // UDP sockets, and TCP sockets whose peer is port 53
  // Descriptors that are neither connections of the pools nor a probe's own socket: pipes, the
  // runtime's epoll, timer and event descriptors, files.
  int other_descriptors = 0;
  int threads = 0;
  long rss_kib = 0;        // VmRSS
  long rss_anon_kib = 0;   // RssAnon: the heap and the threads' stacks, without mapped files
};

// Throws std::runtime_error when the process is gone.
ProcessFigures read_process_figures(pid_t pid);

// The ids of the process's threads. Comparing two sets tells a thread that a load left behind
// from a library's own helper thread that ended meanwhile, which a bare count would net out.
std::set<pid_t> thread_ids(pid_t pid);

// Reads the figures every `period` on a thread of its own until stop(), and keeps the highest
// value of each field (each field's own peak; they need not come from the same moment).
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid, std::chrono::milliseconds period = std::chrono::milliseconds(20));
  ~PeakSampler();
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;

  ProcessFigures stop();  // the peaks, including one last reading

 private:
  void keep_highest(const ProcessFigures& figures);

  pid_t pid_;
  std::chrono::milliseconds period_;
  std::atomic<bool> stopping_{false};
  ProcessFigures peak_;
  std::thread thread_;
};

// One row per moment, one column per figure, printed to standard output.
void print_figures_table(const std::string& title, const std::vector<std::pair<std::string, ProcessFigures>>& rows);

}  // namespace nimbrel::testing
