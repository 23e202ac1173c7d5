#pragma once
// Runs the nimbrel binary in a headless mode, for tests of the command-line surface.
#include <string>
#include <sys/types.h>
#include <vector>

namespace nimbrel::testing {

struct RunResult {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs nimbrel with the arguments (no shell), feeds stdin_text, waits for the exit.
RunResult run_nimbrel(const std::vector<std::string>& arguments, const std::string& stdin_text = "");

// A nimbrel --stdio process whose lines are written and read one at a time.
class StdioHost {
 public:
  StdioHost();
  ~StdioHost();
  void send_line(const std::string& line);
  // The next output line, or "" when none arrives within timeout_ms.
  std::string read_line(int timeout_ms = 10000);
  void close_input();
  int wait_exit();  // exit status
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
};

}  // namespace nimbrel::testing
