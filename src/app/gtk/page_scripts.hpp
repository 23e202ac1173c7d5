#pragma once
// The shell's own scripts, injected at document start into the app's pages only.
namespace nimbrel::gtk {

// Message handler names the bridge script posts to.
inline constexpr const char* invoke_handler = "nimbrelInvoke";
inline constexpr const char* shell_handler = "nimbrelShell";

// Defines window.__NIMBREL__ with invoke(command, args) and shell(operation, args).
extern const char* const bridge_script;

// Starts a window drag from a primary press on a data-drag-region element; a double click there
// toggles maximise.
extern const char* const drag_region_script;

// The window event the page hears when the window is maximised, fullscreened or minimised.
inline constexpr const char* window_state_event = "nimbrel:window-state";

}  // namespace nimbrel::gtk
