/*
 * Reads resource figures of a process from /proc: thread count and memory from /proc/PID/status,
 * and descriptors from /proc/PID/fd, where each socket is matched by inode against the process's
 * TCP and UDP tables and classed by the port of its peer. PeakSampler takes one reading in its
 * constructor, then one per period on its own thread, folding each into peak_ through
 * keep_highest. stop() and the destructor join that thread before anything else touches peak_.
 * print_figures_table prints rows of figures as aligned columns.
 */
#include "support/process_figures.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

std::string proc_path(pid_t pid, const std::string& rest) { return "/proc/" + std::to_string(pid) + "/" + rest; }

// The remote port of every socket of the process's network namespace, by inode, from one of the
// /proc/PID/net tables ("sl local rem st ... uid timeout inode ...", addresses as HEX:PORT).
void read_socket_table(const std::string& path, std::unordered_map<unsigned long, unsigned>& remote_ports) {
  std::ifstream table(path);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    // Lines that do not parse into all ten leading fields are skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const auto colon = remote.rfind(':');
    if (colon == std::string::npos) continue;
    remote_ports[inode] = static_cast<unsigned>(std::stoul(remote.substr(colon + 1), nullptr, 16));
  }
}

// "socket:[12345]" → 12345; 0 for anything else.
unsigned long socket_inode(const std::string& link) {
  // substr(8) leaves "12345]"; stoul stops at the ']'.
  if (!link.starts_with("socket:[")) return 0;
  return std::stoul(link.substr(8));
}

void count_descriptors(pid_t pid, ProcessFigures& figures) {
  std::unordered_map<unsigned long, unsigned> tcp_peers, udp_peers;
  read_socket_table(proc_path(pid, "net/tcp"), tcp_peers);
  read_socket_table(proc_path(pid, "net/tcp6"), tcp_peers);
  read_socket_table(proc_path(pid, "net/udp"), udp_peers);
  read_socket_table(proc_path(pid, "net/udp6"), udp_peers);
  std::error_code error;
  // With an error_code, a folder that cannot be listed yields no entries and sets error, which is
  // checked after the loop.
  for (const auto& entry : fs::directory_iterator(proc_path(pid, "fd"), error)) {
    ++figures.descriptors;
    std::error_code unreadable;  // closed between the listing and the look
    // A failed read_symlink yields an empty path and inode 0, so the entry counts only toward
    // descriptors.
    const unsigned long inode = socket_inode(fs::read_symlink(entry.path(), unreadable).string());
    if (inode == 0) continue;
    // UDP comes first and counts as DNS whatever its port; TCP sockets on other ports, listeners
    // among them, end up in other_descriptors.
    if (udp_peers.contains(inode)) {
      ++figures.dns_sockets;
    } else if (const auto tcp = tcp_peers.find(inode); tcp != tcp_peers.end()) {
      if (tcp->second == 853) ++figures.dot_sockets;
      else if (tcp->second == 443) ++figures.doh_sockets;
      else if (tcp->second == 53) ++figures.dns_sockets;
    }
  }
  if (error) throw std::runtime_error("cannot list the descriptors of process " + std::to_string(pid));
  // For example, 12 descriptors with 2 DoT, 1 DoH and 3 DNS sockets leave 6 others.
  figures.other_descriptors = figures.descriptors - figures.dot_sockets - figures.doh_sockets - figures.dns_sockets;
}

long status_kib(const std::string& status, const std::string& key) {
  // The text starts with "\n" (see read_process_figures), so the first line matches too and a key
  // never matches inside a longer key name.
  const auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  // From "\nVmRSS:\t  10240 kB" the offset skips "\n", the key and ":"; stol skips the blanks and
  // stops at " kB", giving 10240. A missing key gives 0.
  return std::stol(status.substr(at + key.size() + 2));
}

}  // namespace

ProcessFigures read_process_figures(pid_t pid) {
  ProcessFigures figures;
  std::ifstream status_file(proc_path(pid, "status"));
  if (!status_file) throw std::runtime_error("process " + std::to_string(pid) + " is gone");
  const std::string status = "\n" + std::string(std::istreambuf_iterator<char>(status_file), {});
  figures.threads = static_cast<int>(status_kib(status, "Threads"));
  figures.rss_kib = status_kib(status, "VmRSS");
  figures.rss_anon_kib = status_kib(status, "RssAnon");
  count_descriptors(pid, figures);
  return figures;
}

std::set<pid_t> thread_ids(pid_t pid) {
  std::set<pid_t> ids;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(proc_path(pid, "task"), error))
    ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  return ids;
}

PeakSampler::PeakSampler(pid_t pid, std::chrono::milliseconds period) : pid_(pid), period_(period) {
  keep_highest(read_process_figures(pid_));
  // Once the process is gone the reading throws and the thread ends on its own; stop() then only
  // joins it.
  thread_ = std::thread([this] {
    while (!stopping_.load()) {
      try {
        keep_highest(read_process_figures(pid_));
      } catch (const std::exception&) {
        return;  // the process ended; the caller finds out on its own
      }
      std::this_thread::sleep_for(period_);
    }
  });
}

PeakSampler::~PeakSampler() {
  // The thread sees the flag after its current reading and sleep, so joining can take up to one
  // period.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

ProcessFigures PeakSampler::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  try {
    // A failure of this last reading is ignored and the peaks so far are returned.
    keep_highest(read_process_figures(pid_));
  } catch (const std::exception&) {
  }
  return peak_;
}

void PeakSampler::keep_highest(const ProcessFigures& figures) {
  // Each field keeps its own maximum, independent of the others.
  peak_.descriptors = std::max(peak_.descriptors, figures.descriptors);
  peak_.dot_sockets = std::max(peak_.dot_sockets, figures.dot_sockets);
  peak_.doh_sockets = std::max(peak_.doh_sockets, figures.doh_sockets);
  peak_.dns_sockets = std::max(peak_.dns_sockets, figures.dns_sockets);
  peak_.other_descriptors = std::max(peak_.other_descriptors, figures.other_descriptors);
  peak_.threads = std::max(peak_.threads, figures.threads);
  peak_.rss_kib = std::max(peak_.rss_kib, figures.rss_kib);
  peak_.rss_anon_kib = std::max(peak_.rss_anon_kib, figures.rss_anon_kib);
}

void print_figures_table(const std::string& title, const std::vector<std::pair<std::string, ProcessFigures>>& rows) {
  std::printf("\n%s\n", title.c_str());
  std::printf("  %-28s %6s %6s %6s %6s %6s %8s %10s %10s\n", "moment", "fds", "DoT", "DoH", "UDP/53", "other",
              "threads", "RSS KiB", "anon KiB");
  for (const auto& [moment, f] : rows)
    std::printf("  %-28s %6d %6d %6d %6d %6d %8d %10ld %10ld\n", moment.c_str(), f.descriptors, f.dot_sockets,
                f.doh_sockets, f.dns_sockets, f.other_descriptors, f.threads, f.rss_kib, f.rss_anon_kib);
  // Flushing makes the table appear at once when standard output is buffered, such as through a
  // pipe.
  std::fflush(stdout);
}

}  // namespace nimbrel::testing
