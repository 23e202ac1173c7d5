#pragma once
// The settings-file commands: save the page's settings text through a save dialog, read a file
// chosen in an open dialog, and the two sharing commands that only a mobile build can carry out.
// None of them looks inside the text; the page builds and checks the document.
#include <expected>
#include <string>

#include "commands/command_table.hpp"

namespace nimbrel {

inline constexpr const char* settings_file_default_name = "nimbrel_settings.json";
inline constexpr const char* write_failure_prefix = "Failed to write settings file: ";
inline constexpr const char* read_failure_prefix = "Failed to read settings file: ";
inline constexpr const char* invalid_utf8_text = "stream did not contain valid UTF-8";
inline constexpr const char* mobile_sharing_text = "Android sharing not supported on this platform.";

// Replaces the file at path with exactly text. The bytes go to a new file in the same folder,
// which is flushed to disk and then renamed over the target, so a failure at any point leaves
// the previous file as it was (and no temporary file behind). The error is the system's text.
std::expected<void, std::string> write_file_replacing(const std::string& path, const std::string& text);

// The whole file as bytes, which must be valid UTF-8. The error is the system's text, or
// invalid_utf8_text.
std::expected<std::string, std::string> read_utf8_file(const std::string& path);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

asio::awaitable<CommandOutcome> run_export_settings_file(CommandArguments args, CommandContext& context);
asio::awaitable<CommandOutcome> run_import_settings_file(CommandArguments args, CommandContext& context);
asio::awaitable<CommandOutcome> run_share_settings_android(CommandArguments args, CommandContext& context);
asio::awaitable<CommandOutcome> run_share_url_android(CommandArguments args, CommandContext& context);

}  // namespace nimbrel
