#include "app/gtk/main_thread.hpp"

namespace nimbrel::gtk {
namespace {

std::thread::id main_thread_id;

}  // namespace

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

void post_to_main_loop(std::function<void()> action) {
  // g_idle_add_full attaches to the global default context, the one gtk_main runs.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(action)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace nimbrel::gtk
