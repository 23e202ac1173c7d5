/*
 * Checks the shell operations the web page may ask for, and the bridge message helpers.
 * `run_shell_operation` is given an operation name, its arguments and two recording fakes, so a
 * test sees exactly which window or opener calls got through. Granted operations must reach the
 * fake or answer from its facts. Refused names, bad arguments and rejected URLs must run nothing
 * and return an exact message. The bridge tests cover reading a request from text, wrapping a
 * result in an envelope, and recognising the app's own origin.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/bridge_protocol.hpp"
#include "app/shell_operations.hpp"

namespace {

using json = nlohmann::json;

// Records what the permission set let through.
class RecordingWindow final : public nimbrel::WindowShell {
 public:
  // Every window call that got through, in order, so a test can check that a refused operation
  // left it empty.
  std::vector<std::string> calls;
  // Starts true so that dragging succeeds; a test sets it to false to make the window itself
  // refuse.
  bool button_down = true;

  void minimize() override { calls.push_back("minimize"); }
  void toggle_maximize() override { calls.push_back("toggle_maximize"); }
  void close() override { calls.push_back("close"); }
  std::expected<void, std::string> start_dragging() override {
    // Refuses without recording anything, so the error text tested later can only have come from
    // the window.
    if (!button_down) return std::unexpected("the mouse button is no longer down");
    calls.push_back("start_dragging");
    return {};
  }
  void set_fullscreen(bool on) override { calls.push_back(on ? "fullscreen on" : "fullscreen off"); }
  std::expected<void, std::string> set_decorations(bool) override {
    // Recorded like any other call, so that the refusal test can prove `window.set_decorations`
    // never reaches the window.
    calls.push_back("set_decorations");
    return {};
  }
  // The facts answer the query operations: title, fullscreen and inner size are set here, and the
  // maximized state is left at its default, which the granted test expects to read as false.
  nimbrel::WindowFacts facts() override {
    nimbrel::WindowFacts facts;
    facts.title = "Nimbrel";
    facts.fullscreen = true;
    facts.inner_width = 1160, facts.inner_height = 750;
    return facts;
  }
};

class RecordingOpener final : public nimbrel::Opener {
 public:
  // Records every URL it is asked to open and always succeeds, so any refusal must come from the
  // URL filter in front of it.
  std::vector<std::string> opened;
  std::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
};

TEST(ShellOperations, GrantedOperationsReachTheWindow) {
  struct Case {
    const char* operation;
    json args;
    const char* call;  // what the window saw, or "" for a query
    json value;
  };
  // The second `set_fullscreen` case shows that unknown extra arguments are ignored. `app.version`
  // answers without calling the window at all.
  const Case cases[] = {
      {"window.minimize", json::object(), "minimize", nullptr},
      {"window.toggle_maximize", json::object(), "toggle_maximize", nullptr},
      {"window.close", json::object(), "close", nullptr},
      {"window.start_dragging", json::object(), "start_dragging", nullptr},
      {"window.set_fullscreen", {{"fullscreen", true}}, "fullscreen on", nullptr},
      {"window.set_fullscreen", {{"fullscreen", false}, {"extra", 1}}, "fullscreen off", nullptr},
      {"window.is_fullscreen", json::object(), "", true},
      {"window.is_maximized", json::object(), "", false},
      {"window.title", json::object(), "", "Nimbrel"},
      {"window.inner_size", json::object(), "", {{"width", 1160}, {"height", 750}}},
      {"app.version", json::object(), "", "1.0.16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    RecordingWindow window;
    RecordingOpener opener;
    auto outcome = nimbrel::run_shell_operation(c.operation, c.args, window, opener);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, c.value);
    // An empty `call` marks a query, which must leave the window's call list empty.
    EXPECT_EQ(window.calls, std::string(c.call).empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{c.call});
  }
}

TEST(ShellOperations, RefusalsNameTheOperationAndRunNothing) {
  struct Case {
    const char* operation;
    json args;
    const char* error;
  };
  // Names must match exactly, so a trailing space is refused. Missing or wrongly typed arguments
  // have their own messages, and a `file:` URL is rejected by the URL filter with its own message.
  const Case cases[] = {
      {"window.set_size", {{"width", 10}, {"height", 10}}, "shell operation `window.set_size` is not allowed"},
      {"window.set_decorations", {{"decorations", true}}, "shell operation `window.set_decorations` is not allowed"},
      {"window.set_title", {{"title", "x"}}, "shell operation `window.set_title` is not allowed"},
      {"window.set_position", json::object(), "shell operation `window.set_position` is not allowed"},
      {"opener.open_path", {{"path", "/etc/passwd"}}, "shell operation `opener.open_path` is not allowed"},
      {"webview.create", json::object(), "shell operation `webview.create` is not allowed"},
      {"window.minimize ", json::object(), "shell operation `window.minimize ` is not allowed"},
      {"window.set_fullscreen", json::object(),
       "shell operation `window.set_fullscreen` is missing the required argument `fullscreen`"},
      {"window.set_fullscreen", {{"fullscreen", 1}},
       "invalid argument `fullscreen` for shell operation `window.set_fullscreen`: found integer `1`, expected a "
       "boolean"},
      {"opener.open_url", json::object(), "shell operation `opener.open_url` is missing the required argument `url`"},
      {"opener.open_url", {{"url", "file:///etc/passwd"}},
       "opener.open_url: opening string \"file:///etc/passwd\" is not allowed (only http, https, mailto and tel "
       "URLs)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    RecordingWindow window;
    RecordingOpener opener;
    auto outcome = nimbrel::run_shell_operation(c.operation, c.args, window, opener);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.error);
    // A refusal must happen before any fake is touched, whichever check refused it.
    EXPECT_TRUE(window.calls.empty());
    EXPECT_TRUE(opener.opened.empty());
  }
}

TEST(ShellOperations, DragRefusedWhenTheButtonIsUp) {
  RecordingWindow window;
  window.button_down = false;
  RecordingOpener opener;
  auto outcome = nimbrel::run_shell_operation("window.start_dragging", json::object(), window, opener);
  ASSERT_FALSE(outcome.has_value());
  // The window's own error text is passed up unchanged.
  EXPECT_EQ(outcome.error(), "the mouse button is no longer down");
}

// The scheme is matched without regard to case, and a scheme with nothing after it is rejected.
// Only the http, https, mailto and tel schemes pass.
TEST(ShellOperations, OpenerTakesOnlyWebMailAndPhoneUrls) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/results?x=1", true},
      {"http://example.com", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"mailto:team@example.com", true},
      {"tel:+441234567", true},
      {"https:", false},
      {"https:/example.com", false},
      {"http://", false},
      {"mailto:", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"nimbrel://localhost/index.html", false},
      {"ftp://example.com", false},
      {"/relative/path", false},
      {"", false},
  };
  for (const auto& [url, accepted] : cases) {
    EXPECT_EQ(nimbrel::opener_accepts(url), accepted) << url;
    RecordingWindow window;
    RecordingOpener opener;
    // The filter and the operation must agree on every URL: an accepted URL is opened exactly
    // once, and a rejected one is never opened.
    auto outcome = nimbrel::run_shell_operation("opener.open_url", {{"url", url}}, window, opener);
    EXPECT_EQ(outcome.has_value(), accepted) << url;
    EXPECT_EQ(opener.opened.size(), accepted ? 1u : 0u) << url;
  }
}

TEST(BridgeProtocol, RequestsAreReadFromJsonText) {
  struct Case {
    const char* text;
    bool ok;
    const char* cmd_or_error;
    json args;
  };
  // Missing or null `args` become an empty object. Arrays and strings as `args` are refused with
  // the command's name, and a missing or non-text `cmd` is refused before `args` is looked at.
  const Case cases[] = {
      {R"({"cmd":"test_udp_dns","args":{"serverIp":"127.0.0.1"}})", true, "test_udp_dns", {{"serverIp", "127.0.0.1"}}},
      {R"({"cmd":"window.minimize"})", true, "window.minimize", json::object()},
      {R"({"cmd":"window.minimize","args":null})", true, "window.minimize", json::object()},
      {R"({"cmd":"x","args":[1]})", false, "arguments of `x` must be an object", nullptr},
      {R"({"cmd":"x","args":"a"})", false, "arguments of `x` must be an object", nullptr},
      {R"({"args":{}})", false, "bridge message has no `cmd` text", nullptr},
      {R"({"cmd":7})", false, "bridge message has no `cmd` text", nullptr},
      {R"(["cmd"])", false, "bridge message is not a JSON object", nullptr},
      {"not json", false, "bridge message is not a JSON object", nullptr},
      {"", false, "bridge message is not a JSON object", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto request = nimbrel::parse_bridge_request(c.text);
    ASSERT_EQ(request.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(request->cmd, c.cmd_or_error);
      EXPECT_EQ(request->args, c.args);
    } else {
      EXPECT_EQ(request.error(), c.cmd_or_error);
    }
  }
}

TEST(BridgeProtocol, EnvelopesCarryValueOrErrorText) {
  EXPECT_EQ(json::parse(nimbrel::bridge_envelope(json(17))), (json{{"ok", true}, {"value", 17}}));
  EXPECT_EQ(json::parse(nimbrel::bridge_envelope(json(nullptr))), (json{{"ok", true}, {"value", nullptr}}));
  // A failure becomes `ok: false` with the error text; a null value is still a success.
  EXPECT_EQ(json::parse(nimbrel::bridge_envelope(std::unexpected(std::string("UDP query timed out")))),
            (json{{"ok", false}, {"error", "UDP query timed out"}}));
  // Error texts that quote bytes from the network may not be valid UTF-8; the envelope still goes out.
  const auto broken = json::parse(nimbrel::bridge_envelope(std::unexpected(std::string("bad \xff byte"))));
  EXPECT_EQ(broken["ok"], false);
  EXPECT_TRUE(broken["error"].is_string());
}

TEST(BridgeProtocol, OnlyTheAppOriginIsTrusted) {
  // Only the scheme `nimbrel` with exactly the host `localhost` and a path is trusted. A missing
  // path, a port, a user part, a longer host name, another scheme or the text buried in another
  // URL all fail.
  const std::pair<const char*, bool> cases[] = {
      {"nimbrel://localhost/index.html", true},
      {"nimbrel://localhost/", true},
      {"nimbrel://localhost/assets/js/main.js?x#y", true},
      {"nimbrel://localhost", false},
      {"nimbrel://localhost.example/index.html", false},
      {"nimbrel://localhost:8080/index.html", false},
      {"nimbrel://localhost@evil.example/", false},
      {"nimbrel://other/index.html", false},
      {"http://localhost/index.html", false},
      {"https://example.com/nimbrel://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [uri, trusted] : cases) EXPECT_EQ(nimbrel::is_app_origin(uri), trusted) << uri;
}

}  // namespace
