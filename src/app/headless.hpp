#pragma once
// The command-line modes that run the command table without a window:
//   nimbrel --invoke COMMAND [ARGS_JSON]   one command, its value on stdout or its error on stderr
//   nimbrel --stdio                        JSON lines in, JSON lines out, requests run concurrently
#include <string>
#include <vector>

namespace nimbrel {

// The usage message of every mode, on standard error.
void print_usage();

// Exit status: 0 success, 1 the command failed, 2 unusable arguments.
int run_invoke_mode(const std::vector<std::string>& arguments);

// Serves requests from standard input until its end, then finishes what is in flight; exit status 0.
int run_stdio_mode();

}  // namespace nimbrel
