#pragma once
// Running a helper program to the end: argv only (never a shell), standard input from the null
// device, standard output and standard error captured through two pipes read together so that
// neither can fill up and stall the child, and a limit on the whole run.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace nimbrel {

struct ChildOutput {
  int exit_code = 0;  // 128 + signal number when the child was ended by a signal
  std::string out;
  std::string err;
};

struct ChildFailure {
  enum class Kind { not_found, os_error, timed_out } kind;
  int os_error = 0;  // errno for Kind::os_error
};

// Runs argv[0] (looked up on PATH when it holds no "/") with the remaining arguments, in the
// program's working directory and environment. A child still running at the limit is killed
// and reaped, and the call fails with Kind::timed_out. Blocks the calling thread throughout.
std::expected<ChildOutput, ChildFailure> run_child(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds limit);

}  // namespace nimbrel
