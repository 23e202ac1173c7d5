#pragma once
// The desktop program: the window "main" with the web view showing the compiled-in page.
namespace nimbrel::gtk {

struct WindowOptions {
  // Let WebKitWebDriver drive the window (nimbrel --automation).
  bool automation = false;
};

// Runs until the window closes; the process's exit status.
int run_window_app(const WindowOptions& options);

}  // namespace nimbrel::gtk
