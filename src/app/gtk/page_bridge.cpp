/*
 * Serves the page's two script-message channels, each answered through a reply. Both handlers
 * first refuse any page whose address is off the app origin. Both answer malformed messages at
 * once with an error envelope. on_invoke hands the request to start_command and keeps the reply
 * alive in a shared PendingReply until the completion posts the answer back to the main loop.
 * on_shell runs the operation synchronously and answers before returning.
 */
#include "app/gtk/page_bridge.hpp"

#include <memory>
#include <string>

#include "app/app_info.hpp"
#include "app/bridge_protocol.hpp"
#include "app/gtk/main_thread.hpp"
#include "app/gtk/page_scripts.hpp"
#include "app/shell_operations.hpp"

namespace nimbrel::gtk {
namespace {

// A reply the page is waiting for, with the script context its answer is made in.
struct PendingReply {
  // A reference of its own, so the answer can still be built in the page's context after the
  // message value is gone.
  JSCContext* context;
  WebKitScriptMessageReply* reply;
  // Written by the completion on the runtime thread, then read on the main loop.
  CommandOutcome outcome;

  // Both references are taken at construction and released by the destructor.
  PendingReply(JSCValue* message, WebKitScriptMessageReply* reply)
      : context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))),
        reply(webkit_script_message_reply_ref(reply)) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};

// The envelope text is parsed into a JavaScript value, so the page receives an object, not a
// string.
void answer(JSCContext* context, WebKitScriptMessageReply* reply, const CommandOutcome& outcome) {
  const std::string envelope = bridge_envelope(outcome);
  JSCValue* value = jsc_value_new_from_json(context, envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

void answer_now(JSCValue* message, WebKitScriptMessageReply* reply, const CommandOutcome& outcome) {
  answer(jsc_value_get_context(message), reply, outcome);
}

// The page script sends JSON.stringify text, so any non-string is refused. A null conversion
// becomes "", which parses as not an object.
std::expected<BridgeRequest, std::string> read_request(JSCValue* message) {
  if (!jsc_value_is_string(message)) return std::unexpected("bridge message is not JSON text");
  char* text = jsc_value_to_string(message);
  auto request = parse_bridge_request(text ? text : "");
  g_free(text);
  return request;
}

void add_script(WebKitUserContentManager* manager, const char* source) {
  const std::string allowed = std::string(app_info::app_origin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

PageBridge::PageBridge(WebKitWebView* view, WindowShell& window, Opener& opener, CommandContext& commands)
    : view_(view), window_(window), opener_(opener), commands_(commands) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, invoke_handler, nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, shell_handler, nullptr);
  // The detailed signal name routes each handler's messages to its own callback.
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + invoke_handler).c_str(),
                   G_CALLBACK(on_invoke), this);
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + shell_handler).c_str(),
                   G_CALLBACK(on_shell), this);
  // Added at document start, so the bridge exists before the page's own scripts run.
  add_script(manager, bridge_script);
  add_script(manager, drag_region_script);
}

bool PageBridge::from_app_origin() const {
  // Messages carry no frame of their own; the view never shows another origin in any frame
  // (navigation policy), so the page's address decides.
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && is_app_origin(uri);
}

gboolean PageBridge::on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  if (!bridge->from_app_origin()) {
    const char* uri = webkit_web_view_get_uri(bridge->view_);
    answer_now(message, reply, std::unexpected(foreign_origin_refusal(uri ? uri : "")));
    return TRUE;
  }
  auto request = read_request(message);
  if (!request) {
    answer_now(message, reply, std::unexpected(request.error()));
    return TRUE;
  }
  // Shared so that the completion and the main-loop action can each hold the reply.
  auto pending = std::make_shared<PendingReply>(message, reply);
  start_command(std::move(request->cmd), std::move(request->args), bridge->commands_,
                [pending](CommandOutcome outcome) mutable {
                  // On a runtime thread: the reply is sent, and its GObjects released, on the main loop.
                  pending->outcome = std::move(outcome);
                  // Moving the pointer into the posted action keeps the reply alive until it is
                  // answered.
                  post_to_main_loop([pending = std::move(pending)] { answer(pending->context, pending->reply, pending->outcome); });
                });
  return TRUE;
}

gboolean PageBridge::on_shell(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  if (!bridge->from_app_origin()) {
    const char* uri = webkit_web_view_get_uri(bridge->view_);
    answer_now(message, reply, std::unexpected(foreign_origin_refusal(uri ? uri : "")));
    return TRUE;
  }
  auto request = read_request(message);
  if (!request) {
    answer_now(message, reply, std::unexpected(request.error()));
    return TRUE;
  }
  // Shell operations run right here on the main thread and are answered before the handler
  // returns.
  answer_now(message, reply, run_shell_operation(request->cmd, request->args, bridge->window_, bridge->opener_));
  return TRUE;
}

}  // namespace nimbrel::gtk
