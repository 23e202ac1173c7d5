#pragma once
// The settings-file commands' dialogs in the window: GTK's native file chooser, shown on the
// main thread while the command's task waits on the runtime.
#include <gtk/gtk.h>

#include "app/file_dialogs.hpp"

namespace nimbrel::gtk {

class GtkFileDialogs final : public FileDialogs {
 public:
  explicit GtkFileDialogs(GtkWindow* parent) : parent_(parent) {}
  asio::awaitable<std::optional<std::string>> choose(FileDialogRequest request) override;

 private:
  GtkWindow* parent_;
};

}  // namespace nimbrel::gtk
