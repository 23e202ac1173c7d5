#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/headless.hpp"

namespace {

[[noreturn]] void finish(int status) {
  // Probes of other tasks may still be in flight on the runtime's threads; leave without
  // running static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments[0] == "--invoke")
    finish(nimbrel::run_invoke_mode({arguments.begin() + 1, arguments.end()}));
  if (arguments.size() == 1 && arguments[0] == "--stdio") finish(nimbrel::run_stdio_mode());
  std::fputs(
      "usage: nimbrel --invoke COMMAND [ARGS_JSON]\n"
      "       nimbrel --stdio\n"
      "The window is not part of this build yet.\n",
      stderr);
  return arguments.empty() ? 0 : 2;
}
