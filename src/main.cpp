#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/headless.hpp"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#ifdef NIMBREL_HAS_GUI
#include "app/gtk/window_app.hpp"
#endif

namespace {

[[noreturn]] void finish(int status) {
  // Probes of other tasks may still be in flight on the runtime's threads; leave without
  // running static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit also skips the leak checker's own run at exit: it runs here, when it is turned on.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

int run_window(bool automation) {
#ifdef NIMBREL_HAS_GUI
  return nimbrel::gtk::run_window_app({.automation = automation});
#else
  (void)automation;
  std::fputs("nimbrel: this build has no window; use --invoke or --stdio\n", stderr);
  return 1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) finish(run_window(false));
  if (arguments.size() == 1 && arguments[0] == "--automation") finish(run_window(true));
  if (arguments[0] == "--invoke") finish(nimbrel::run_invoke_mode({arguments.begin() + 1, arguments.end()}));
  if (arguments.size() == 1 && arguments[0] == "--stdio") finish(nimbrel::run_stdio_mode());
  nimbrel::print_usage();
  finish(2);
}
