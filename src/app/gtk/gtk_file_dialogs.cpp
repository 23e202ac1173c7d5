/*
 * Turns GTK's callback-style native chooser into an awaitable for a command's task. choose posts
 * show to the GTK main loop. show heap-allocates an OpenDialog that carries the chooser and a
 * resume callback. on_response takes that record back, reads the file name, drops the chooser and
 * resumes. The answer is posted onto the handler's own executor, so the task continues on its
 * runtime thread, not on GTK's.
 */
#include "app/gtk/gtk_file_dialogs.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>

#include "app/gtk/main_thread.hpp"

namespace nimbrel::gtk {
namespace {

using Answer = std::optional<std::string>;

// One shown dialog and the task waiting for it.
struct OpenDialog {
  // Holds the reference returned by gtk_file_chooser_native_new, which on_response releases.
  GtkFileChooserNative* chooser;
  std::function<void(Answer)> resume;  // posts the answer back to the task's executor
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back ownership from show, so the record is freed when this callback returns.
  std::unique_ptr<OpenDialog> open(static_cast<OpenDialog*>(data));
  Answer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    // An accepted dialog with no file name still yields an empty answer, the same as a cancel.
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      answer = std::string(file);
      g_free(file);
    }
  }
  g_object_unref(open->chooser);
  open->resume(std::move(answer));
}

void show(GtkWindow* parent, const FileDialogRequest& request, std::function<void(Answer)> resume) {
  const bool save = request.kind == FileDialogKind::save;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      save ? "Save settings" : "Open settings", parent,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, save ? "_Save" : "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "JSON");
  gtk_file_filter_add_pattern(filter, "*.json");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the filter
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (request.default_name) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request.default_name->c_str());
  }
  // Ownership passes through the signal's user data to on_response.
  auto* open = new OpenDialog{chooser, std::move(resume)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), open);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

asio::awaitable<Answer> GtkFileDialogs::choose(FileDialogRequest request) {
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries (the
  // lambda with its copy of the request) twice.
  auto initiation = [this, request](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    // The handler is move-only, but resume goes into a std::function, which must be copyable. The
    // shared_ptr makes it so.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [shared, executor](Answer answer) {
      asio::post(executor, [shared, answer = std::move(answer)]() mutable { (*shared)(std::move(answer)); });
    };
    // parent_ and the request are captured by value, so show runs on the main thread with no
    // reference back to this task's frame.
    post_to_main_loop([parent = parent_, request, resume] { show(parent, request, resume); });
  };
  auto answered =
      asio::async_initiate<decltype(asio::use_awaitable), void(Answer)>(std::move(initiation), asio::use_awaitable);
  co_return co_await std::move(answered);
}

}  // namespace nimbrel::gtk
