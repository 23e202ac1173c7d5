#include "app/gtk/window_app.hpp"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app_info.hpp"
#include "app/assets.hpp"
#include "app/bridge_protocol.hpp"
#include "app/gtk/asset_scheme.hpp"
#include "app/gtk/gio_opener.hpp"
#include "app/gtk/gtk_file_dialogs.hpp"
#include "app/gtk/gtk_window_shell.hpp"
#include "app/gtk/main_thread.hpp"
#include "app/gtk/page_bridge.hpp"
#include "app/gtk/page_scripts.hpp"
#include "commands/command_table.hpp"

namespace nimbrel {
#ifdef NIMBREL_HAS_ICONS
const AssetTable& program_icons();
#endif
}  // namespace nimbrel

namespace nimbrel::gtk {
namespace {

std::string str(std::string_view text) { return std::string(text); }

// NIMBREL_WEB_PROXY names a proxy for everything the page itself fetches from the network
// (provider icons, links it preloads). The probes are native and never go through it. The tests
// point it at a closed loopback port so that the window never reaches past the machine.
void route_through_configured_proxy(WebKitWebsiteDataManager* data_manager) {
  const char* proxy = g_getenv("NIMBREL_WEB_PROXY");
  if (!proxy || !*proxy) return;
  const char* const no_exceptions[] = {nullptr};
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy, no_exceptions);
  webkit_website_data_manager_set_network_proxy_settings(data_manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

// The web view's profile (local storage among it) lives in $XDG_DATA_HOME/nimbrel, its caches
// in $XDG_CACHE_HOME/nimbrel, so that the page's settings survive restarts.
WebKitWebContext* create_context() {
  const std::string data = std::string(g_get_user_data_dir()) + "/" + str(app_info::profile_folder);
  const std::string cache = std::string(g_get_user_cache_dir()) + "/" + str(app_info::profile_folder);
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  route_through_configured_proxy(data_manager);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // One page from memory: the smallest caches do.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(context);
  return context;
}

WebKitSettings* create_settings(bool automation) {
  WebKitSettings* settings = webkit_settings_new();
  // The page draws flat gradients and small SVG graphs; software rendering draws them as well
  // and spares the GPU process memory and start-up time.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Under test the page's console goes to standard output, where the test log keeps it.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, automation);
  return settings;
}

void set_icons(GtkWindow* window) {
#ifdef NIMBREL_HAS_ICONS
  GList* icons = nullptr;
  for (const auto& entry : program_icons().entries) {
    auto png = load_asset(program_icons(), entry.path);
    if (!png) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->body.data()), png->body.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
        icons = g_list_append(icons, g_object_ref(pixbuf));
    }
    g_object_unref(loader);
  }
  if (icons) {
    gtk_window_set_default_icon_list(icons);
    gtk_window_set_icon_list(window, icons);
  }
  g_list_free_full(icons, g_object_unref);
#else
  (void)window;
#endif
}

// The one window and everything that serves it; lives until the process ends.
struct App {
  WebKitWebContext* context = nullptr;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  GtkWindowShell* shell = nullptr;
  GioOpener opener;
  GtkFileDialogs* dialogs = nullptr;
  CommandContext commands;
  PageBridge* bridge = nullptr;
  bool page_loaded = false;
};

void load_start_page(App& app) {
  if (app.page_loaded) return;
  app.page_loaded = true;
  webkit_web_view_load_uri(app.view, str(app_info::start_url).c_str());
}

// The view shows only the app's origin, in every frame; a link elsewhere goes to the opener.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* app = static_cast<App*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_origin(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  const bool followed_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                             webkit_navigation_action_is_user_gesture(action);
  if (followed_link && !is_app_origin(target)) (void)app->opener.open_url(target);
  return TRUE;
}

void tell_page_window_state(App& app, const WindowFacts& facts) {
  const char* uri = webkit_web_view_get_uri(app.view);
  if (!uri || !is_app_origin(uri)) return;
  const std::string script = std::string("window.dispatchEvent(new CustomEvent('") + window_state_event +
                             "', {detail: {maximized: " + (facts.maximized ? "true" : "false") +
                             ", fullscreen: " + (facts.fullscreen ? "true" : "false") +
                             ", minimized: " + (facts.minimized ? "true" : "false") + "}}));";
  webkit_web_view_evaluate_javascript(app.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// WebKitWebDriver's session takes the app's own view instead of opening a browser window; the
// page starts loading then, so that the session sees the whole start-up.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<App*>(data);
  load_start_page(*app);
  return app->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, str(app_info::name).c_str());
  webkit_application_info_set_version(info, app_info::version_parts[0], app_info::version_parts[1],
                                      app_info::version_parts[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

void build_window(App& app, bool automation) {
  app.context = create_context();
  if (automation) {
    webkit_web_context_set_automation_allowed(app.context, TRUE);
    g_signal_connect(app.context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }
  WebKitSettings* settings = create_settings(automation);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  app.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.context, "settings", settings,
                                          "user-content-manager", content, "is-controlled-by-automation",
                                          automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  app.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(app.window, str(app_info::main_window_title).c_str());
  gtk_window_set_role(app.window, str(app_info::main_window_label).c_str());
  gtk_window_set_default_size(app.window, app_info::main_window_width, app_info::main_window_height);
  gtk_window_set_resizable(app.window, TRUE);
  set_icons(app.window);
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
  g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  app.shell = new GtkWindowShell(app.window, GTK_WIDGET(app.view));
  app.shell->on_state_change([&app](const WindowFacts& facts) { tell_page_window_state(app, facts); });
  app.dialogs = new GtkFileDialogs(app.window);
  app.commands.dialogs = app.dialogs;
  app.bridge = new PageBridge(app.view, *app.shell, app.opener, app.commands);
  g_signal_connect(app.view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
}

// The start-up hook: the page draws its own title bar, so the native one goes. A refusal is
// ignored and the window keeps its decorations.
void run_startup_hook(App& app) {
  if (app.shell) (void)app.shell->set_decorations(false);
}

}  // namespace

int run_window_app(const WindowOptions& options) {
  mark_main_thread();
  g_set_prgname("nimbrel");
  g_set_application_name(str(app_info::name).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs(
        "nimbrel: error while building the application: cannot open a display "
        "(is DISPLAY or WAYLAND_DISPLAY set?)\n",
        stderr);
    return 1;
  }
  App& app = *new App;  // referenced by signal handlers until the process ends
  build_window(app, options.automation);
  if (!options.automation) load_start_page(app);
  gtk_widget_show_all(GTK_WIDGET(app.window));
  run_startup_hook(app);
  gtk_main();
  return 0;
}

}  // namespace nimbrel::gtk
