#pragma once
// The native end of window.__NIMBREL__: commands go to the runtime, shell operations to the
// window and the opener; every answer is an envelope sent back on the main thread.
#include <webkit2/webkit2.h>

#include "app/shell.hpp"
#include "commands/command_table.hpp"

namespace nimbrel::gtk {

class PageBridge {
 public:
  // Registers the message handlers and the user scripts on the view's content manager. Every
  // argument must outlive the bridge.
  PageBridge(WebKitWebView* view, WindowShell& window, Opener& opener, CommandContext& commands);

 private:
  static gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self);
  static gboolean on_shell(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer self);
  bool from_app_origin() const;

  WebKitWebView* view_;
  WindowShell& window_;
  Opener& opener_;
  CommandContext& commands_;
};

}  // namespace nimbrel::gtk
