#pragma once
// The application's static description: metadata, the one window, and the page's origin.
#include <string_view>

namespace nimbrel::app_info {

inline constexpr std::string_view name = "Nimbrel";
inline constexpr std::string_view version = "1.0.16";
inline constexpr int version_parts[] = {1, 0, 16};
inline constexpr std::string_view publisher = "Nimbrel Team";
inline constexpr std::string_view company = "nimbrel";
inline constexpr std::string_view description = "Nimbrel - Find the fastest DNS server for your network";
inline constexpr std::string_view identifier = "app.nimbrel.desktop.app";
// The per-user folder (below the data and cache homes) that keeps the web view's profile.
inline constexpr std::string_view profile_folder = "nimbrel";

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view main_window_title = "Nimbrel";
inline constexpr int main_window_width = 1160;
inline constexpr int main_window_height = 750;

// The page is served from memory on this origin; only it may use the page bridge.
inline constexpr std::string_view app_scheme = "nimbrel";
inline constexpr std::string_view app_origin = "nimbrel://localhost";
inline constexpr std::string_view start_url = "nimbrel://localhost/index.html";

}  // namespace nimbrel::app_info
