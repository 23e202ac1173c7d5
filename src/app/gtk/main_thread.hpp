#pragma once
// Window and view calls belong on the main thread. Requests from a runtime thread are posted to
// the main loop; on the main thread they run at once.
#include <glib.h>

#include <functional>
#include <future>
#include <thread>
#include <type_traits>

namespace nimbrel::gtk {

// Records the calling thread as the one that runs GTK; called once at start.
void mark_main_thread();
bool on_main_thread();

// Adds the action to the main loop (safe from any thread).
void post_to_main_loop(std::function<void()> action);

// Runs the action on the main thread: at once when already there, else posted without waiting.
inline void run_on_main_thread(std::function<void()> action) {
  if (on_main_thread()) action();
  else post_to_main_loop(std::move(action));
}

// Runs the query on the main thread and waits for its value.
template <class Query>
auto ask_main_thread(Query query) -> std::invoke_result_t<Query> {
  if (on_main_thread()) return query();
  using Result = std::invoke_result_t<Query>;
  auto task = std::make_shared<std::packaged_task<Result()>>(std::move(query));
  auto result = task->get_future();
  post_to_main_loop([task] { (*task)(); });
  return result.get();
}

}  // namespace nimbrel::gtk
