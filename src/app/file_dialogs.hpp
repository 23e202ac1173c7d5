#pragma once
// The seam between the settings-file commands and whatever shows a file dialog: GTK's native
// chooser in the window, a line protocol in the headless modes.
#include <asio/awaitable.hpp>
#include <optional>
#include <string>

namespace nimbrel {

enum class FileDialogKind { save, open };

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::open;
  std::optional<std::string> default_name;  // save only: "nimbrel_settings.json"
  // Both dialogs offer one filter named "JSON" for the extension "json".
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The chosen path, or nothing when the user cancelled.
  virtual asio::awaitable<std::optional<std::string>> choose(FileDialogRequest request) = 0;
};

}  // namespace nimbrel
