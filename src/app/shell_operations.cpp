/*
 * Dispatches the page's shell operations by name against a fixed permission list, running each
 * against a WindowShell and an Opener. run_shell_operation searches granted for the name and
 * rejects any name not listed; a match receives the arguments and a Target bundling both
 * interfaces for that call. Actions answer null on success, queries read a fresh WindowFacts
 * snapshot, and the rest answer constants or app_info text. opener_accepts restricts which URLs
 * open_url hands to the opener.
 */
#include "app/shell_operations.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "app/app_info.hpp"
#include "commands/args.hpp"

namespace nimbrel {
namespace {

using json = nlohmann::json;

// Holds references only, so it lives just for one run_shell_operation call.
struct Target {
  WindowShell& window;
  Opener& opener;
};

using Operation = CommandOutcome (*)(const json& args, Target& target);

// A successful action answers JSON null.
CommandOutcome done() { return json(nullptr); }

// Turns a void result into an outcome, passing the error text through unchanged.
CommandOutcome from(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(result.error());
  return done();
}

// Finds key in args and checks its type through a member pointer such as &json::is_boolean; a
// non-object args counts as missing. E.g. {"fullscreen": 1} fails with "invalid argument
// `fullscreen` ... expected a boolean". The returned pointer points into args and is valid only
// while args lives.
std::expected<const json*, std::string> argument(const json& args, std::string_view operation, std::string_view key,
                                                 bool (json::*is_type)() const noexcept, std::string_view expected) {
  const auto found = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || found == args.end())
    return std::unexpected("shell operation `" + std::string(operation) + "` is missing the required argument `" +
                           std::string(key) + "`");
  if (!((*found).*is_type)())
    return std::unexpected("invalid argument `" + std::string(key) + "` for shell operation `" +
                           std::string(operation) + "`: found " + describe_json_value(*found) + ", expected " +
                           std::string(expected));
  return &*found;
}

CommandOutcome set_fullscreen(const json& args, Target& target) {
  auto fullscreen = argument(args, "window.set_fullscreen", "fullscreen", &json::is_boolean, "a boolean");
  if (!fullscreen) return std::unexpected(fullscreen.error());
  target.window.set_fullscreen((*fullscreen)->get<bool>());
  return done();
}

CommandOutcome open_url(const json& args, Target& target) {
  auto url = argument(args, "opener.open_url", "url", &json::is_string, "a string");
  if (!url) return std::unexpected(url.error());
  const auto& text = (*url)->get_ref<const std::string&>();
  // The scheme check comes before the opener, so a refused URL never reaches it.
  if (!opener_accepts(text))
    return std::unexpected("opener.open_url: opening " + describe_json_value(text) +
                           " is not allowed (only http, https, mailto and tel URLs)");
  return from(target.opener.open_url(text));
}

json size_of(int width, int height) { return {{"width", width}, {"height", height}}; }
json position_of(int x, int y) { return {{"x", x}, {"y", y}}; }

// One read-only query: a function of the window's facts.
template <auto query>
CommandOutcome fact(const json&, Target& target) {
  // facts() is called anew for each query, so the value reflects the window at that moment.
  return query(target.window.facts());
}

// Answers the same value whatever the window's state.
template <bool value>
CommandOutcome constant(const json&, Target&) {
  return json(value);
}

CommandOutcome app_text(std::string_view text) { return json(std::string(text)); }

// One permitted operation: its exact name and the function that runs it.
struct Granted {
  std::string_view name;
  Operation run;
};

// The permission set of the window "main".
const std::array granted{
    Granted{"window.minimize", [](const json&, Target& t) { return t.window.minimize(), done(); }},
    Granted{"window.toggle_maximize", [](const json&, Target& t) { return t.window.toggle_maximize(), done(); }},
    Granted{"window.close", [](const json&, Target& t) { return t.window.close(), done(); }},
    Granted{"window.start_dragging", [](const json&, Target& t) { return from(t.window.start_dragging()); }},
    Granted{"window.set_fullscreen", set_fullscreen},
    Granted{"opener.open_url", open_url},
    Granted{"window.is_fullscreen", fact<[](const WindowFacts& f) { return CommandOutcome(f.fullscreen); }>},
    Granted{"window.is_maximized", fact<[](const WindowFacts& f) { return CommandOutcome(f.maximized); }>},
    Granted{"window.is_minimized", fact<[](const WindowFacts& f) { return CommandOutcome(f.minimized); }>},
    Granted{"window.is_focused", fact<[](const WindowFacts& f) { return CommandOutcome(f.focused); }>},
    Granted{"window.is_decorated", fact<[](const WindowFacts& f) { return CommandOutcome(f.decorated); }>},
    Granted{"window.is_resizable", fact<[](const WindowFacts& f) { return CommandOutcome(f.resizable); }>},
    Granted{"window.is_visible", fact<[](const WindowFacts& f) { return CommandOutcome(f.visible); }>},
    Granted{"window.is_always_on_top", fact<[](const WindowFacts& f) { return CommandOutcome(f.always_on_top); }>},
    Granted{"window.is_maximizable", constant<true>},
    Granted{"window.is_minimizable", constant<true>},
    Granted{"window.is_closable", constant<true>},
    Granted{"window.is_enabled", constant<true>},
    Granted{"window.title", fact<[](const WindowFacts& f) { return CommandOutcome(f.title); }>},
    Granted{"window.theme", fact<[](const WindowFacts& f) { return CommandOutcome(f.theme); }>},
    Granted{"window.scale_factor", fact<[](const WindowFacts& f) { return CommandOutcome(f.scale_factor); }>},
    Granted{"window.inner_size",
            fact<[](const WindowFacts& f) { return CommandOutcome(size_of(f.inner_width, f.inner_height)); }>},
    Granted{"window.outer_size",
            fact<[](const WindowFacts& f) { return CommandOutcome(size_of(f.outer_width, f.outer_height)); }>},
    Granted{"window.inner_position",
            fact<[](const WindowFacts& f) { return CommandOutcome(position_of(f.inner_x, f.inner_y)); }>},
    Granted{"window.outer_position",
            fact<[](const WindowFacts& f) { return CommandOutcome(position_of(f.outer_x, f.outer_y)); }>},
    Granted{"window.cursor_position",
            fact<[](const WindowFacts& f) { return CommandOutcome(position_of(f.cursor_x, f.cursor_y)); }>},
    Granted{"app.name", [](const json&, Target&) { return app_text(app_info::name); }},
    Granted{"app.version", [](const json&, Target&) { return app_text(app_info::version); }},
    Granted{"app.identifier", [](const json&, Target&) { return app_text(app_info::identifier); }},
};

}  // namespace

// A linear, case-sensitive match on the full name; an unlisted name is refused before any argument
// is looked at.
CommandOutcome run_shell_operation(std::string_view operation, const json& args, WindowShell& window,
                                   Opener& opener) {
  const auto found = std::find_if(granted.begin(), granted.end(),
                                  [&](const Granted& entry) { return entry.name == operation; });
  if (found == granted.end())
    return std::unexpected("shell operation `" + std::string(operation) + "` is not allowed");
  Target target{window, opener};
  return found->run(args, target);
}

bool opener_accepts(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto rest = url.substr(colon + 1);
  // http and https need an authority ("//host"); mailto and tel take any non-empty remainder.
  if (scheme == "http" || scheme == "https") return rest.starts_with("//") && rest.size() > 2;
  if (scheme == "mailto" || scheme == "tel") return !rest.empty();
  return false;
}

}  // namespace nimbrel
