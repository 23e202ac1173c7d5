#include "app/gtk/gio_opener.hpp"

#include <gio/gio.h>

#include "app/shell_operations.hpp"

namespace nimbrel::gtk {

std::expected<void, std::string> GioOpener::open_url(const std::string& url) {
  // Checked here too: the view's navigation refusals reach the opener without the bridge.
  if (!opener_accepts(url)) return std::unexpected("the opener only opens http, https, mailto and tel URLs");
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = "failed to open " + url + ": " + (error ? error->message : "unknown error");
    g_clear_error(&error);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace nimbrel::gtk
