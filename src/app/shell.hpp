#pragma once
// What the page may ask of its window and of the opener, independent of the toolkit behind
// them. The GTK backend lives in app/gtk/; another platform adds its own beside it.
#include <expected>
#include <string>

namespace nimbrel {

// The read-only facts about the window that the page may query.
struct WindowFacts {
  std::string title;
  std::string theme;  // "light" or "dark"
  double scale_factor = 1;
  int inner_x = 0, inner_y = 0, inner_width = 0, inner_height = 0;
  int outer_x = 0, outer_y = 0, outer_width = 0, outer_height = 0;
  int cursor_x = 0, cursor_y = 0;
  bool fullscreen = false, maximized = false, minimized = false, focused = false;
  bool decorated = false, resizable = false, visible = false, always_on_top = false;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual void close() = 0;
  // Starts a move drag from the button press the view saw last; fails when that button is up.
  virtual std::expected<void, std::string> start_dragging() = 0;
  virtual void set_fullscreen(bool fullscreen) = 0;
  // Not granted to the page: only the start-up hook switches the decorations.
  virtual std::expected<void, std::string> set_decorations(bool decorated) = 0;
  virtual WindowFacts facts() = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands the URL to the user's default handler.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

}  // namespace nimbrel
