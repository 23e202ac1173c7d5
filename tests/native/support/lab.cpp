/*
 * Starts programs with pipes on their standard streams and collects their output within a time
 * limit, and uses that to drive lab.sh, which starts and stops loopback DNS servers. run_child is
 * the shared path: spawn wires three pipes onto the child's fds 0–2, pump feeds stdin and drains
 * stdout and stderr until both close or the deadline passes, and wait_status reaps the child,
 * killing it if it outlives the deadline. LabServers runs `lab.sh start` in a temporary folder and
 * reads the lab.json left there. Its stop runs `lab.sh stop` and reaps the adopted server PIDs.
 * One CA folder, made on first use by ca_folder(), serves every lab and lab_ca_file().
 */
#include "support/lab.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace nimbrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Owns both ends of one pipe. -1 marks a closed end, so close_read and close_write can be called
// again harmlessly and the destructor closes only what is still open. O_CLOEXEC keeps the parent's
// ends out of the child; the copies dup2 places on fds 0–2 do not carry the flag.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

// The child reads from the read end of `in` and writes to the write ends of `out` and `err`; the
// caller must close those child-side ends afterwards, or the parent never sees EOF.
pid_t spawn(const std::vector<std::string>& argv, Pipe& in, Pipe& out, Pipe& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read_end, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_end, STDERR_FILENO);
  // The three standard streams and nothing else: a server socket of a test (asio opens them without close-on-exec)
  // held by a child would keep accepting connections after the test has closed it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp reports failure through its return value rather than errno, hence strerror(rc).
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Feeds stdin and drains both output pipes until the child closes them or the deadline passes.
bool pump(Pipe& in, Pipe& out, Pipe& err, const std::string& stdin_text, ChildOutput& result,
          Clock::time_point deadline) {
  std::size_t written = 0;
  // With nothing to send, the child gets EOF on stdin at once instead of waiting for input until
  // the deadline.
  if (stdin_text.empty()) in.close_write();
  while (out.read_end >= 0 || err.read_end >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // Closed ends are -1, and poll ignores entries with a negative fd and reports no events for
    // them, so finished streams drop out without rebuilding the array.
    pollfd fds[3] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}, {in.write_end, POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    // Each pass writes only what the pipe takes, advancing `written`; a 200 KB text goes in
    // several chunks. The end is closed once the whole text is in, or on a failed write, so the
    // child sees EOF.
    if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
      ssize_t n = ::write(in.write_end, stdin_text.data() + written, stdin_text.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == stdin_text.size()) in.close_write();
    }
    Pipe* sources[2] = {&out, &err};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data makes read return 0, which closes that source and ends the loop
      // once both are closed.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = ::read(sources[i]->read_end, buffer, sizeof buffer);
      if (n > 0) sinks[i]->append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) sources[i]->close_read();
    }
  }
  // Both outputs reached EOF; the child may still be running, which wait_status deals with.
  return true;
}

// Waits for the child's exit; past the deadline it is killed, so a child that closed its
// output but keeps running cannot hold the test.
int wait_status(pid_t pid, Clock::time_point deadline, bool& timed_out) {
  int status = 0;
  for (;;) {
    // WNOHANG plus a 2 ms sleep lets the deadline be checked between tries; a blocking waitpid
    // could not.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    // SIGKILL is sent at most once, and not at all if pump already killed the child and set
    // timed_out; the loop then goes on until the dead child is reaped.
    if (r == 0 && Clock::now() >= deadline && !timed_out) {
      timed_out = true;
      ::kill(pid, SIGKILL);
    }
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // For example, exit(3) gives 3 and death by SIGKILL (9) gives 137; a waitpid error other than
  // EINTR gives -1 above.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string make_temp_dir() {
  // mkdtemp replaces the six X's in the buffer itself, so pattern becomes the path of the created
  // folder.
  std::string pattern = (std::filesystem::temp_directory_path() / "nimbrel-lab-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  return pattern;
}

// The folder of the process's CAs, made by `lab.sh ca` on first use; removed at exit.
struct CaFolder {
  std::string dir;
  // A timeout also counts as failure here, since the killed child's status is 137, not 0.
  CaFolder() : dir(make_temp_dir()) {
    auto made = run_child({lab_script(), "ca", dir}, std::chrono::seconds(30));
    if (made.status != 0) throw std::runtime_error("lab.sh ca failed:\n" + made.out + made.err);
  }
  ~CaFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

const CaFolder& ca_folder() {
  // Built on the first call and destroyed at program exit, which removes the folder. If the
  // constructor throws, the next call tries again.
  static const CaFolder folder;
  return folder;
}

std::vector<std::string> lab_arguments(const std::string& dir, const LabOptions& options) {
  // lab.sh takes the delayer of this build, not one of another checkout.
  std::vector<std::string> argv = {"env", "NIMBREL_DELAYER=" NIMBREL_DELAYER_BINARY, lab_script(), "start", dir,
                                   "--ca", ca_folder().dir};
  for (int i = 0; i < options.bind_count; ++i) argv.insert(argv.end(), {"--bind", "auto"});
  if (options.wrong_name) argv.insert(argv.end(), {"--wrong-name", "auto"});
  if (options.untrusted) argv.insert(argv.end(), {"--untrusted", "auto"});
  if (options.dnsdist) argv.insert(argv.end(), {"--dnsdist", "auto"});
  if (options.unbound) argv.insert(argv.end(), {"--unbound", "auto"});
  for (const auto& d : options.delayed)
    argv.insert(argv.end(), {"--delayed", d.address + ":" + std::to_string(d.delay_ms)});
  return argv;
}

// Every key but delayMs is required; at() throws when one is missing.
LabServer server_from_json(const nlohmann::json& j) {
  LabServer s;
  s.name = j.at("name").get<std::string>();
  s.kind = j.at("kind").get<std::string>();
  s.address = j.at("address").get<std::string>();
  s.udp_port = j.at("udpPort").get<std::uint16_t>();
  s.tcp_port = j.at("tcpPort").get<std::uint16_t>();
  s.dot_port = j.at("dotPort").get<std::uint16_t>();
  s.doh_port = j.at("dohPort").get<std::uint16_t>();
  s.doh_url = j.at("dohUrl").get<std::string>();
  s.doh_http1 = j.at("dohHttp1").get<bool>();
  s.certificate = j.at("certificate").get<std::string>();
  s.pid = j.at("pid").get<pid_t>();
  if (j.contains("delayMs")) s.delay_ms = j.at("delayMs").get<unsigned>();
  return s;
}

// The stopped servers were re-parented to this process (a subreaper); collect them so that
// no zombie keeps their PIDs. A PID that is not our child is simply not ours to reap.
void reap(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    // At most 50 tries 20 ms apart, about one second per PID, before moving on.
    for (int i = 0; i < 50; ++i) {
      pid_t r = ::waitpid(pid, nullptr, WNOHANG);
      if (r != 0) break;  // reaped, or not our child (-1, ECHILD)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace

// ------------------------------------------------------------------ child processes

ChildOutput run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                      const std::string& stdin_text) {
  // spawn indexes argv[0], so an empty list is refused here.
  if (argv.empty()) throw std::invalid_argument("run_child: empty argv");
  Pipe in, out, err;
  ChildOutput result;
  pid_t pid = spawn(argv, in, out, err);
  // The parent drops the child's ends; its own open write ends would otherwise keep the output
  // pipes from reaching EOF.
  in.close_read();
  out.close_write();
  err.close_write();
  auto deadline = Clock::now() + limit;
  // After a kill the deadline has passed and timed_out is set, so wait_status only reaps.
  if (!pump(in, out, err, stdin_text, result, deadline)) {
    result.timed_out = true;
    ::kill(pid, SIGKILL);
  }
  result.status = wait_status(pid, deadline, result.timed_out);
  return result;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // getenv returns null for an unset variable, leaving previous_ empty so the destructor unsets
  // it.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

// ------------------------------------------------------------------ the lab

std::string lab_script() { return std::string(NIMBREL_SOURCE_DIR) + "/tests/lab/lab.sh"; }

LabServers::LabServers(LabOptions options) : dir_(make_temp_dir()) {
  // Servers outlive lab.sh; as their subreaper this process can reap them after the stop.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto started = run_child(lab_arguments(dir_, options), std::chrono::seconds(90));
  // Set even on failure so that stop() below runs `lab.sh stop` for whatever did come up.
  running_ = true;
  if (started.status != 0 || started.timed_out) {
    stop();
    // The destructor does not run when the constructor throws, so the folder is removed here.
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("lab.sh start failed (status " + std::to_string(started.status) + "):\n" +
                             started.out + started.err);
  }
  load(dir_ + "/lab.json");
}

LabServers::~LabServers() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void LabServers::load(const std::string& lab_json_path) {
  std::ifstream file(lab_json_path);
  auto j = nlohmann::json::parse(file);
  ca_file_ = j.at("caFile").get<std::string>();
  untrusted_ca_file_ = j.at("untrustedCaFile").get<std::string>();
  tls_name_ = j.at("tlsName").get<std::string>();
  wrong_name_ = j.at("wrongName").get<std::string>();
  answer_address_ = j.at("answerAddress").get<std::string>();
  pids_ = j.at("pids").get<std::vector<pid_t>>();
  // The default nlohmann::json object keeps keys sorted, so servers_ is in key order.
  for (const auto& [key, value] : j.at("servers").items()) servers_.push_back(server_from_json(value));
}

const LabServer& LabServers::server(std::string_view name) const {
  for (const auto& s : servers_)
    if (s.name == name) return s;
  throw std::out_of_range("the lab has no server named " + std::string(name));
}

bool LabServers::stop() {
  // Makes stop idempotent: the destructor after an explicit stop does nothing.
  if (!running_) return true;
  running_ = false;
  auto stopped = run_child({lab_script(), "stop", dir_}, std::chrono::seconds(30));
  // Reaping happens even when `lab.sh stop` failed or timed out.
  reap(pids_);
  return stopped.status == 0 && !stopped.timed_out;
}

const std::string& lab_ca_file() {
  // The first call here creates the CA folder through ca_folder().
  static const std::string file = ca_folder().dir + "/ca.pem";
  return file;
}

const std::string& lab_untrusted_ca_file() {
  static const std::string file = ca_folder().dir + "/untrusted-ca.pem";
  return file;
}

// ScopedEnv cannot be copied; returning the temporary works because C++17 elides the copy.
ScopedEnv trust_lab_ca() { return ScopedEnv("NIMBREL_EXTRA_CA_CERTS", lab_ca_file()); }

ScopedEnv trust_lab_ca(const LabServers& lab) { return ScopedEnv("NIMBREL_EXTRA_CA_CERTS", lab.ca_file()); }

}  // namespace nimbrel::testing
