/*
 * Carries out the page's window operations on a GtkWindow. Operations with no result are posted
 * via run_on_main_thread. Operations that return something block on ask_main_thread until the main
 * thread answers. Two signal handlers keep the shared state: the last plain button press seen by
 * the view, and the last window-state bits. read_facts combines that recorded state with live GTK
 * queries. The state listener gets fresh facts whenever maximised, fullscreen or minimised
 * changes.
 */
#include "app/gtk/gtk_window_shell.hpp"

#include "app/gtk/main_thread.hpp"

namespace nimbrel::gtk {
namespace {

// Buttons beyond 5 map to no mask, so the held-button test in drag_from_last_press always fails
// for them.
GdkModifierType mask_of_button(guint button) {
  switch (button) {
    case 1: return GDK_BUTTON1_MASK;
    case 2: return GDK_BUTTON2_MASK;
    case 3: return GDK_BUTTON3_MASK;
    case 4: return GDK_BUTTON4_MASK;
    case 5: return GDK_BUTTON5_MASK;
    default: return GdkModifierType(0);
  }
}

GdkDevice* pointer_of(GtkWindow* window) {
  return gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window))));
}

}  // namespace

GtkWindowShell::GtkWindowShell(GtkWindow* window, GtkWidget* view) : window_(window) {
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
}

gboolean GtkWindowShell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  // Double- and triple-click events are ignored. Each plain press replaces the record and clears
  // its dragged flag.
  if (event->type == GDK_BUTTON_PRESS) {
    static_cast<GtkWindowShell*>(self)->last_press_ =
        Press{event->button, int(event->x_root), int(event->y_root), event->time, false};
  }
  // Returning FALSE lets the view handle the press as usual.
  return FALSE;  // the view handles the press as usual
}

gboolean GtkWindowShell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* shell = static_cast<GtkWindowShell*>(self);
  // The whole new state is stored, including always-on-top, but only the three watched bits fire
  // the listener.
  shell->state_ = event->new_window_state;
  constexpr auto watched = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED;
  if ((event->changed_mask & watched) && shell->state_listener_) shell->state_listener_(shell->read_facts());
  return FALSE;
}

void GtkWindowShell::minimize() {
  // The posted action captures this, so the shell must outlive any action still waiting in the
  // main loop.
  run_on_main_thread([this] { gtk_window_iconify(window_); });
}

void GtkWindowShell::toggle_maximize() {
  run_on_main_thread([this] {
    if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
  });
}

// Captures only the GtkWindow pointer, not the shell.
void GtkWindowShell::close() {
  // Deferred to the loop so that the page's call is answered before the window goes.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE, [](gpointer window) -> gboolean { gtk_window_close(GTK_WINDOW(window)); return G_SOURCE_REMOVE; },
      window_, nullptr);
}

std::expected<void, std::string> GtkWindowShell::start_dragging() {
  return ask_main_thread([this] { return drag_from_last_press(); });
}

// Runs on the main thread. It fails with no recorded press, and succeeds without a second drag
// when the same press was already used. It also fails once the button is up: after a press of
// button 1 that is released before the request arrives, held lacks GDK_BUTTON1_MASK.
std::expected<void, std::string> GtkWindowShell::drag_from_last_press() {
  if (!last_press_) return std::unexpected("cannot start dragging: no mouse button was pressed on the window");
  if (last_press_->dragged) return {};
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkModifierType held = GdkModifierType(0);
  // On an unrealised window held stays empty, so the button counts as not down.
  if (gdk_window) gdk_window_get_device_position(gdk_window, pointer_of(window_), nullptr, nullptr, &held);
  if (!(held & mask_of_button(last_press_->button)))
    return std::unexpected("cannot start dragging: the mouse button is no longer down");
  last_press_->dragged = true;
  gtk_window_begin_move_drag(window_, gint(last_press_->button), last_press_->x_root, last_press_->y_root,
                             last_press_->time);
  return {};
}

void GtkWindowShell::set_fullscreen(bool fullscreen) {
  run_on_main_thread([this, fullscreen] {
    if (fullscreen) gtk_window_fullscreen(window_);
    else gtk_window_unfullscreen(window_);
  });
}

std::expected<void, std::string> GtkWindowShell::set_decorations(bool decorated) {
  return ask_main_thread([this, decorated]() -> std::expected<void, std::string> {
    gtk_window_set_decorated(window_, decorated);
    // Reads the flag back, so a window that ignores the change is reported as failure.
    if (bool(gtk_window_get_decorated(window_)) != decorated) return std::unexpected("decorations were not changed");
    return {};
  });
}

WindowFacts GtkWindowShell::facts() {
  return ask_main_thread([this] { return read_facts(); });
}

// Must run on the main thread, either through ask_main_thread or from the state signal.
WindowFacts GtkWindowShell::read_facts() const {
  WindowFacts facts;
  GtkWidget* widget = GTK_WIDGET(window_);
  facts.title = gtk_window_get_title(window_) ? gtk_window_get_title(window_) : "";
  gboolean prefer_dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  facts.theme = prefer_dark ? "dark" : "light";
  facts.scale_factor = gtk_widget_get_scale_factor(widget);
  gtk_window_get_size(window_, &facts.inner_width, &facts.inner_height);
  // Without a GdkWindow, the origin, frame and cursor fields are left as initialised.
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget)) {
    gdk_window_get_origin(gdk_window, &facts.inner_x, &facts.inner_y);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    facts.outer_x = frame.x, facts.outer_y = frame.y, facts.outer_width = frame.width, facts.outer_height = frame.height;
    gdk_device_get_position(pointer_of(window_), nullptr, &facts.cursor_x, &facts.cursor_y);
  }
  // These four flags come from the last state event, not from a live query.
  facts.fullscreen = state_ & GDK_WINDOW_STATE_FULLSCREEN;
  facts.maximized = state_ & GDK_WINDOW_STATE_MAXIMIZED;
  facts.minimized = state_ & GDK_WINDOW_STATE_ICONIFIED;
  facts.focused = gtk_window_is_active(window_);
  facts.decorated = gtk_window_get_decorated(window_);
  facts.resizable = gtk_window_get_resizable(window_);
  facts.visible = gtk_widget_get_visible(widget);
  facts.always_on_top = state_ & GDK_WINDOW_STATE_ABOVE;
  return facts;
}

}  // namespace nimbrel::gtk
