/*
 * Runs a program with stdin read from /dev/null and stdout and stderr captured through two pipes.
 * poll drains both pipes until each reaches end of file or a deadline passes. The child is then
 * reaped, and is killed first when the time ran out. Small RAII helpers close the descriptors and
 * destroy the spawn actions on every return.
 */
#include "probe/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// The child is spawned with the parent's environment.
extern char** environ;

namespace nimbrel {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int* out() { return &fd_; }

 private:
  int fd_;
};

struct Pipe {
  Fd read_end, write_end;
  bool open() {
    int fds[2];
    // Close-on-exec keeps the pipe ends out of the child. The copies that dup2 makes on
    // descriptors 1 and 2 do not carry the flag, so they stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    *read_end.out() = fds[0];
    *write_end.out() = fds[1];
    return true;
  }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// A wait interrupted by a signal is retried, so the child is still reaped.
int wait_child(pid_t pid, int* status) {
  int rc;
  do rc = waitpid(pid, status, 0);
  while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

std::expected<ChildOutput, ChildFailure> run_child(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds limit) {
  using Failure = ChildFailure;
  // An empty argv has no program to start and is reported as not found.
  if (argv.empty()) return std::unexpected(Failure{Failure::Kind::not_found});
  Pipe out, err;
  // errno here is the code from the pipe2 call that failed.
  if (!out.open() || !err.open()) return std::unexpected(Failure{Failure::Kind::os_error, errno});

  FileActions file_actions;
  posix_spawn_file_actions_t* actions = &file_actions.actions;
  posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions, out.write_end.get(), 1);
  posix_spawn_file_actions_adddup2(actions, err.write_end.get(), 2);
  // Sockets of the probes in flight must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(actions, 3);

  // posix_spawnp takes non-const char*, so the texts are copied to get writable buffers.
  std::vector<std::string> texts = argv;
  std::vector<char*> args;
  for (auto& text : texts) args.push_back(text.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ);
  // The parent closes its write ends so that reads reach end of file once the child's copies
  // close. Otherwise the loop would always run until the deadline.
  out.write_end.reset();
  err.write_end.reset();
  // ENOENT means the program was not found on PATH.
  if (spawned == ENOENT) return std::unexpected(Failure{Failure::Kind::not_found});
  if (spawned != 0) return std::unexpected(Failure{Failure::Kind::os_error, spawned});

  ChildOutput result;
  const auto deadline = Clock::now() + limit;
  pollfd fds[2] = {{out.read_end.get(), POLLIN, 0}, {err.read_end.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  bool timed_out = false;
  char buffer[8192];
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // duration_cast truncates, so one millisecond is added. For example, 1500.7 ms left gives a
    // poll wait of 1501 ms. The 60 s cap keeps the value within int and re-checks the deadline at
    // least once a minute.
    const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      kill(pid, SIGKILL);
      int status;
      wait_child(pid, &status);
      return std::unexpected(Failure{Failure::Kind::os_error, code});
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are read too, so a closed pipe yields 0 and is retired. A descriptor
      // set to -1 is skipped here and ignored by poll.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero is end of file. Any other read error also retires the stream, so the loop can still
      // end.
      if (n <= 0) {
        fds[i].fd = -1;
        --open_streams;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  // The killed child is reaped by the wait below, so no zombie is left.
  if (timed_out) kill(pid, SIGKILL);

  int status = 0;
  if (wait_child(pid, &status) < 0) return std::unexpected(Failure{Failure::Kind::os_error, errno});
  if (timed_out) return std::unexpected(Failure{Failure::Kind::timed_out});
  // Death by a signal is reported as 128 plus the signal number; SIGKILL (9) gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace nimbrel
