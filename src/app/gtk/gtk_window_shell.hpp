#pragma once
// The page's window on GTK 3: the operations of the permission set, carried out on the main
// thread, and the last button press the view saw (a move drag needs the press that began it).
#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "app/shell.hpp"

namespace nimbrel::gtk {

class GtkWindowShell final : public WindowShell {
 public:
  // Watches presses on view and state changes of window; both must outlive this object.
  GtkWindowShell(GtkWindow* window, GtkWidget* view);

  void minimize() override;
  void toggle_maximize() override;
  void close() override;
  std::expected<void, std::string> start_dragging() override;
  void set_fullscreen(bool fullscreen) override;
  std::expected<void, std::string> set_decorations(bool decorated) override;
  WindowFacts facts() override;

  // Called on the main thread after every change of maximised, fullscreen or minimised.
  void on_state_change(std::function<void(const WindowFacts&)> listener) { state_listener_ = std::move(listener); }

 private:
  struct Press {
    guint button;
    int x_root, y_root;
    guint32 time;
    bool dragged;  // the page and the drag-region script may both ask for the same press
  };

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  std::expected<void, std::string> drag_from_last_press();
  WindowFacts read_facts() const;

  GtkWindow* window_;
  std::optional<Press> last_press_;
  GdkWindowState state_ = GdkWindowState(0);
  std::function<void(const WindowFacts&)> state_listener_;
};

}  // namespace nimbrel::gtk
