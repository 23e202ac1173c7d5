/*
 * Drives the nimbrel executable with `--invoke` to export and import settings files. A line on
 * standard input plays the answer to the file dialog, and an empty or blank input plays a cancel.
 * The tests check that exports replace files byte for byte, keep their permissions, follow
 * symbolic links and leave no temporary file behind. Failures must leave the previous file
 * untouched and report an exact error text. Imports print the file as a JSON string, the UTF-8
 * check is tested on its own, and a final test walks the same dialogs through the line protocol of
 * `StdioHost`.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>

#include "commands/settings_file_commands.hpp"
#include "support/nimbrel_process.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run_nimbrel;
using testing::StdioHost;

// A settings text with what tends to get lost on the way: non-ASCII letters, a character outside
// the BMP, escapes, CRLF, and no line end at the end.
const std::string settings_text =
    "{\n  \"version\": 1,\n  \"dns_servers\": [\n    {\n      \"name\": \"Zürich \\\"Ω\\\" \xF0\x9F\x9A\x80\"\r\n"
    "    }\n  ],\n  \"dns_test_domains\": [\"b\\u00fccher.example\"]\n}";

// A unique scratch folder under /tmp, created by `mkdtemp` and removed with everything in it when
// the object goes out of scope.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/nimbrel-settings-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() {
    // Clears any immutable flag first, because a test that stops between setting `+i` and clearing
    // it would otherwise leave files that `remove_all` cannot delete.
    std::system(("chattr -R -i " + path_.string() + " 2>/dev/null").c_str());
    fs::remove_all(path_);
  }
  // Only builds the path; no file is created.
  fs::path file(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(path_)) out.push_back(entry.path().filename().string());
    // Sorted so that tests can compare the listing with a fixed vector, whatever order the
    // directory returns.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path path_;
};

void write_bytes(const fs::path& path, const std::string& bytes) {
  // Binary mode keeps CRLF and other bytes exactly as given, and truncation drops any earlier
  // content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Copies the whole stream buffer, so embedded NUL bytes and CRLF come back unchanged.
  text << in.rdbuf();
  return text.str();
}

testing::RunResult export_to(const fs::path& path, const std::string& text) {
  // The settings text is passed JSON-encoded as the `settingsJson` argument, and the target path
  // followed by a newline stands for the save dialog's answer.
  return run_nimbrel({"--invoke", "export_settings_file", json{{"settingsJson", text}}.dump()}, path.string() + "\n");
}

testing::RunResult import_from(const std::string& stdin_text) {
  // Takes raw standard input, so callers can pass an empty string or a lone newline to play a
  // cancelled dialog.
  return run_nimbrel({"--invoke", "import_settings_file"}, stdin_text);
}

bool chattr(const std::string& flag, const fs::path& path) {
  // True only when the command exits with 0. Its error output is discarded, and a file system
  // without attribute support simply yields false.
  return std::system(("chattr " + flag + " " + path.string() + " 2>/dev/null").c_str()) == 0;
}

TEST(SettingsFile, ExportReplacesAnExistingFileAndImportReturnsItByteForByte) {
  TempFolder folder;
  const auto target = folder.file("nimbrel_settings.json");
  write_bytes(target, std::string(4096, 'x'));  // longer than the new text: nothing of it may remain
  // Mode 0640 is set before the export, so the later check can tell whether the replacement copied
  // the old file's permissions.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  const auto exported = export_to(target, settings_text);
  ASSERT_EQ(exported.exit_status, 0) << exported.err;
  // The command prints JSON `true` followed by a newline when the file was written.
  EXPECT_EQ(exported.out, "true\n");
  EXPECT_EQ(read_bytes(target), settings_text);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"nimbrel_settings.json"}) << "no temporary file is left";
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
      << "the replacement keeps the permissions of the file it replaced";

  const auto imported = import_from(target.string() + "\n");
  ASSERT_EQ(imported.exit_status, 0) << imported.err;
  // The import prints the file as one JSON string; parsing it back and comparing it with
  // `settings_text` checks every byte, including CRLF and the missing final line end.
  EXPECT_EQ(json::parse(imported.out).get<std::string>(), settings_text);
}

TEST(SettingsFile, ExportCreatesANewFileAndFollowsASymbolicLink) {
  TempFolder folder;
  const auto fresh = folder.file("fresh.json");
  ASSERT_EQ(export_to(fresh, "{}").out, "true\n");
  EXPECT_EQ(read_bytes(fresh), "{}");

  const auto real = folder.file("real.json");
  write_bytes(real, "old");
  fs::create_symlink(real, folder.file("link.json"));
  ASSERT_EQ(export_to(folder.file("link.json"), "new").out, "true\n");
  // The link itself must survive the export, and only the file it points to gets the new text.
  EXPECT_TRUE(fs::is_symlink(folder.file("link.json")));
  EXPECT_EQ(read_bytes(real), "new");
}

TEST(SettingsFile, CancelledDialogsAnswerFalseAndNullAndTouchNothing) {
  TempFolder folder;
  const auto target = folder.file("kept.json");
  write_bytes(target, "kept");
  // An empty standard input and a lone newline must both count as a cancelled dialog.
  for (const std::string cancelled : {"", "\n"}) {
    const auto exported =
        run_nimbrel({"--invoke", "export_settings_file", json{{"settingsJson", "new"}}.dump()}, cancelled);
    EXPECT_EQ(exported.exit_status, 0);
    EXPECT_EQ(exported.out, "false\n");
    const auto imported = import_from(cancelled);
    EXPECT_EQ(imported.exit_status, 0);
    EXPECT_EQ(imported.out, "null\n");
  }
  // Neither the cancelled exports nor the cancelled imports may have touched the existing file.
  EXPECT_EQ(read_bytes(target), "kept");
}

TEST(SettingsFile, ImportFailuresAndTheEmptyFile) {
  TempFolder folder;
  // Invalid UTF-8 bytes: the import must refuse this file rather than pass the bytes on.
  write_bytes(folder.file("latin1.json"), "{\"name\": \"Z\xFCrich\"}");
  write_bytes(folder.file("empty.json"), "");
  write_bytes(folder.file("bom.json"), "\xEF\xBB\xBF{}");

  struct Case {
    std::string path;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {folder.file("latin1.json"), 1, "", "Failed to read settings file: stream did not contain valid UTF-8\n"},
      {folder.file("missing.json"), 1, "", "Failed to read settings file: No such file or directory (os error 2)\n"},
      {folder.path(), 1, "", "Failed to read settings file: Is a directory (os error 21)\n"},
      {folder.file("empty.json"), 0, "\"\"\n", ""},
      {folder.file("bom.json"), 0, "\"\xEF\xBB\xBF{}\"\n", ""},  // returned as it is, mark included
  };
  for (const auto& c : cases) {
    // Each path is followed by a newline, as a dialog answer would be.
    const auto result = import_from(c.path + "\n");
    EXPECT_EQ(result.exit_status, c.status) << c.path;
    EXPECT_EQ(result.out, c.out) << c.path;
    EXPECT_EQ(result.err, c.err) << c.path;
  }
}

TEST(SettingsFile, Utf8RulesAreTheStrictOnes) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xBC \xE2\x82\xAC \xF0\x9F\x9A\x80 \xF4\x8F\xBF\xBF", true},  // ü € rocket U+10FFFF
      {std::string("nul \0 inside", 12), true},
      {"\xFF", false},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong "/" in three bytes
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short at the end
      {"\xE2\x28\xA1", false},      // a continuation byte missing in the middle
      {"\x80", false},              // a lone continuation byte
  };
  // The failure message shows the length as JSON, because printing the raw bytes could itself be
  // unreadable.
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << json(bytes.size()).dump();
}

TEST(SettingsFile, FailedWritesLeaveThePreviousFileUntouched) {
  TempFolder folder;
  const auto target = folder.file("nimbrel_settings.json");
  const std::string previous = "{\"previous\": true}";
  write_bytes(target, previous);

  // A folder where no file can be created (root ignores permission bits, not the immutable flag).
  // Writing the file in place would have succeeded here; a replacement cannot be made.
  if (!chattr("+i", folder.path())) GTEST_SKIP() << "chattr +i is not available on this file system";
  const auto in_read_only_folder = export_to(target, settings_text);
  // Cleared at once, so that the later steps and the destructor can write in the folder again.
  chattr("-i", folder.path());
  EXPECT_EQ(in_read_only_folder.exit_status, 1);
  EXPECT_EQ(in_read_only_folder.err, "Failed to write settings file: Operation not permitted (os error 1)\n");
  EXPECT_EQ(read_bytes(target), previous);

  // A locked file in a writable folder stays refused rather than being renamed over.
  ASSERT_TRUE(chattr("+i", target));
  const auto locked = export_to(target, settings_text);
  chattr("-i", target);
  EXPECT_EQ(locked.err, "Failed to write settings file: Operation not permitted (os error 1)\n");
  EXPECT_EQ(read_bytes(target), previous);

  // A write that fails halfway: the file size limit stops the bytes after the first 1024.
  {
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    // The disposition set here is inherited by the child process, so going past the limit makes
    // `write` fail instead of killing the process with SIGXFSZ.
    auto* saved_handler = std::signal(SIGXFSZ, SIG_IGN);  // inherited: the write fails with EFBIG
    struct rlimit small = saved;
    // Only the soft limit is lowered, to 1024 bytes, which lets the restore below raise it back;
    // the 100 KiB text that follows is far beyond it.
    small.rlim_cur = 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    const auto halfway = export_to(target, std::string(100 * 1024, 'y'));
    // Restored straight after the run, so that later steps and the cleanup in this process are not
    // limited to 1024 bytes.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_handler);
    EXPECT_EQ(halfway.exit_status, 1);
    EXPECT_EQ(halfway.err, "Failed to write settings file: File too large (os error 27)\n");
    EXPECT_EQ(read_bytes(target), previous);
  }

  // A folder that is a regular file.
  const auto under_a_file = export_to(target / "settings.json", settings_text);
  EXPECT_EQ(under_a_file.err, "Failed to write settings file: Not a directory (os error 20)\n");

  // A directory where the file should be.
  fs::create_directory(folder.file("dir.json"));
  EXPECT_EQ(export_to(folder.file("dir.json"), settings_text).err,
            "Failed to write settings file: Is a directory (os error 21)\n");

  // `dir.json` is the directory this test made itself; any other name would be a temporary file
  // left behind by one of the failed writes.
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"dir.json", "nimbrel_settings.json"}))
      << "no temporary file is left after any failure";
}

// Each case must be refused with exit status 1 and an exact message. The share commands are
// refused on this platform even with valid arguments; the other cases have a missing argument or
// one of the wrong type.
TEST(SettingsFile, SharingCommandsAndMissingArguments) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"share_settings_android", R"({"settingsJson":"{}"})", "Android sharing not supported on this platform."},
      {"share_url_android", R"({"url":"https://example.com/results/?name=x"})",
       "Android sharing not supported on this platform."},
      {"share_settings_android", "{}", "command `share_settings_android` is missing the required argument `settingsJson`"},
      {"share_url_android", R"({"url":5})",
       "invalid argument `url` for command `share_url_android`: found integer `5`, expected a string"},
      {"export_settings_file", "{}", "command `export_settings_file` is missing the required argument `settingsJson`"},
      {"export_settings_file", R"({"settingsJson":null})",
       "invalid argument `settingsJson` for command `export_settings_file`: found null, expected a string"},
  };
  for (const auto& [command, args, error] : cases) {
    // A path on standard input shows that a refused call never reaches its dialog.
    const auto result = run_nimbrel({"--invoke", command, args}, "/tmp/never-written.json\n");
    EXPECT_EQ(result.exit_status, 1) << command << args;
    EXPECT_EQ(result.err, error + "\n") << command << args;
  }
  // The offered path was never created, which shows that none of the refused commands used its
  // standard input as a dialog answer.
  EXPECT_FALSE(fs::exists("/tmp/never-written.json"));
}

TEST(SettingsFile, StdioDialogLinesDescribeBothDialogs) {
  TempFolder folder;
  const auto target = folder.file("chosen.json");
  StdioHost host;
  // Over the line protocol, a request line is first answered by a line describing the dialog, not
  // by the result.
  host.send_line(json{{"id", "e"}, {"cmd", "export_settings_file"}, {"args", {{"settingsJson", settings_text}}}}.dump());
  const json save = json::parse(host.read_line())["dialog"];
  EXPECT_EQ(save["kind"], "save");
  EXPECT_EQ(save["defaultName"], "nimbrel_settings.json");
  EXPECT_EQ(save["filters"], json::parse(R"([{"name":"JSON","extensions":["json"]}])"));
  // The answer carries the id taken from the dialog line; only after that answer does the
  // request's own reply, under the request id `e`, arrive.
  host.send_line(json{{"dialogAnswer", {{"id", save["id"]}, {"path", target.string()}}}}.dump());
  EXPECT_EQ(json::parse(host.read_line()), json::parse(R"({"id":"e","ok":true,"value":true})"));

  host.send_line(R"({"id":"i","cmd":"import_settings_file"})");
  const json open = json::parse(host.read_line())["dialog"];
  EXPECT_EQ(open["kind"], "open");
  // The open dialog has no default file name, yet it shares the save dialog's JSON filter.
  EXPECT_TRUE(open["defaultName"].is_null());
  EXPECT_EQ(open["filters"], save["filters"]);
  host.send_line(json{{"dialogAnswer", {{"id", open["id"]}, {"path", target.string()}}}}.dump());
  const json imported = json::parse(host.read_line());
  EXPECT_EQ(imported["value"].get<std::string>(), settings_text);

  host.send_line(R"({"id":"c","cmd":"import_settings_file"})");
  const json cancelled = json::parse(host.read_line())["dialog"];
  // A null path plays the user cancelling the open dialog, and the import then answers with a null
  // value.
  host.send_line(json{{"dialogAnswer", {{"id", cancelled["id"]}, {"path", nullptr}}}}.dump());
  EXPECT_EQ(json::parse(host.read_line()), json::parse(R"({"id":"c","ok":true,"value":null})"));
}

}  // namespace
}  // namespace nimbrel
