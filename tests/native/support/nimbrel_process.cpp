/*
 * Starts the NIMBREL_BINARY program with pipes on its standard streams, either once to completion
 * (run_nimbrel) or as a long-lived line-by-line peer in --stdio mode (StdioHost). spawn_nimbrel
 * maps the pipes onto fds 0–2, closes every higher descriptor in the child, and returns the
 * parent's ends after closing the child's. run_nimbrel writes all of stdin, closes it, then polls
 * stdout and stderr until both reach EOF and waits for the exit. StdioHost keeps stdin and stdout
 * open and buffers partial reads in pending_ between read_line calls.
 */
#include "support/nimbrel_process.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

extern char** environ;

namespace nimbrel::testing {
namespace {

// The parent's ends; err is -1 when stderr was not captured.
struct Spawned {
  pid_t pid;
  int in, out, err;
};

Spawned spawn_nimbrel(const std::vector<std::string>& arguments, bool capture_err) {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Without capture the child writes to this process's own stderr.
  if (capture_err) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The three standard streams and nothing else: a server socket of a test (asio opens them without
  // close-on-exec) held by nimbrel would keep taking connections after the test has closed it, and
  // would count among nimbrel's own descriptors.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> argv_text{NIMBREL_BINARY};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, NIMBREL_BINARY, &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("spawn failed");
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Nothing would read this end, so it is dropped; err[1] is closed either way.
  if (!capture_err) close(err[0]);
  return {pid, in[1], out[0], capture_err ? err[0] : -1};
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // For example, exit(2) gives 2 and death by SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

RunResult run_nimbrel(const std::vector<std::string>& arguments, const std::string& stdin_text) {
  Spawned child = spawn_nimbrel(arguments, true);
  if (!stdin_text.empty() && write(child.in, stdin_text.data(), stdin_text.size()) < 0) {
  }
  // Closing stdin after the write gives the child EOF on its input.
  close(child.in);
  RunResult result;
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  int open_streams = 2;
  char buffer[4096];
  while (open_streams > 0) {
    // The 30 s limit applies per poll, not in total: the loop ends after 30 s with no activity on
    // either stream.
    if (poll(fds, 2, 30000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // Closed streams are set to -1 below; poll ignores them and this check skips them.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // 0 is EOF; each stream decrements open_streams exactly once because its fd becomes -1 here.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  // Blocks until the child exits, retrying when a signal interrupts waitpid.
  result.exit_status = wait_for(child.pid);
  return result;
}

StdioHost::StdioHost() {
  Spawned child = spawn_nimbrel({"--stdio"}, false);
  pid_ = child.pid;
  to_child_ = child.in;
  from_child_ = child.out;
}

StdioHost::~StdioHost() {
  close_input();
  // Closing input first lets a child that ends on EOF finish; pid_ is -1 when wait_exit was
  // already called.
  if (pid_ > 0) wait_exit();
  if (from_child_ >= 0) close(from_child_);
}

void StdioHost::send_line(const std::string& line) {
  const std::string text = line + "\n";
  if (write(to_child_, text.data(), text.size()) < 0) throw std::runtime_error("write to nimbrel failed");
}

std::string StdioHost::read_line(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A whole line is taken from the buffer without its newline; bytes after it wait for the next
    // call, so a read of "a\nb" returns "a" and keeps "b".
    if (auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // "" also comes back on EOF or a failed read, so an empty output line looks the same as no
    // line.
    if (left.count() <= 0) return "";
    pollfd fd{from_child_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return "";
    char buffer[4096];
    const ssize_t n = read(from_child_, buffer, sizeof buffer);
    if (n <= 0) return "";
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

void StdioHost::close_input() {
  if (to_child_ >= 0) close(to_child_);
  to_child_ = -1;
}

int StdioHost::wait_exit() {
  const int status = wait_for(pid_);
  // Prevents the destructor from waiting a second time.
  pid_ = -1;
  return status;
}

}  // namespace nimbrel::testing
