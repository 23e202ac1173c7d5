#include "commands/settings_file_commands.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <type_traits>
#include <sys/stat.h>
#include <unistd.h>

#include "app/runtime.hpp"
#include "probe/error_text.hpp"

namespace nimbrel {
namespace {

std::string last_os_error() { return os_error_text(errno); }

// A file descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; false (errno set) when the close reports an error, which for a written file can
  // be the first sign that the data did not reach the disk.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A symbolic link is followed, as opening the path for writing would: the file it points to is
// the one replaced, in its own folder.
std::string resolved_target(const std::string& path) {
  struct stat link_status {};
  if (::lstat(path.c_str(), &link_status) != 0 || !S_ISLNK(link_status.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;  // a dangling link is replaced itself
  return resolved;
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string temporary_name_beside(const std::string& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  return folder + "." + base + "." + suffix + ".tmp";
}

// Runs blocking file work on the runtime's pool for blocking work; the awaiting task resumes on
// its own executor with the result. (A plain handler rather than a capturing coroutine lambda:
// g++ 12 destroys the captures of such a lambda twice when co_spawn owns it.)
template <typename Work, typename Result = std::invoke_result_t<Work&>>
asio::awaitable<Result> on_blocking_pool(Work work) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [](auto handler, Work work) {
        auto executor = asio::get_associated_executor(handler);
        asio::post(Runtime::instance().blocking_pool(),
                   [handler = std::move(handler), executor, work = std::move(work)]() mutable {
                     Result result = work();
                     asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                       std::move(handler)(std::move(result));
                     });
                   });
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      if (byte == 0xE0) low = 0xA0;   // overlong
      if (byte == 0xED) high = 0x9F;  // surrogates
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      if (byte == 0xF0) low = 0x90;   // overlong
      if (byte == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < length) return false;
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

std::expected<void, std::string> write_file_replacing(const std::string& path, const std::string& text) {
  const std::string target = resolved_target(path);

  // The replacement keeps the permission bits of the file it replaces; a new file gets the
  // usual bits (0666 less the umask), as creating it directly would.
  struct stat existing {};
  const bool replaces = ::stat(target.c_str(), &existing) == 0;
  if (replaces && S_ISDIR(existing.st_mode)) return std::unexpected(os_error_text(EISDIR));
  // A file the user may not write stays refused, as opening it for writing would refuse it,
  // even though the folder would let a rename replace it.
  if (replaces && ::access(target.c_str(), W_OK) != 0) return std::unexpected(last_os_error());

  std::string temporary;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 16 && raw_fd < 0; ++attempt) {
    temporary = temporary_name_beside(target);
    raw_fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw_fd < 0 && errno != EEXIST) return std::unexpected(last_os_error());
  }
  if (raw_fd < 0) return std::unexpected(last_os_error());
  Fd file(raw_fd);

  const auto fail = [&temporary]() -> std::expected<void, std::string> {
    const std::string error = last_os_error();
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  };

  if (replaces && ::fchmod(file.get(), existing.st_mode & 07777) != 0) return fail();
  if (!write_all(file.get(), text)) return fail();
  if (::fsync(file.get()) != 0) return fail();
  if (!file.close()) return fail();
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail();

  // Make the rename itself durable. The new file is in place already, so a failure here is not
  // reported as a failed write.
  Fd folder(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

std::expected<std::string, std::string> read_utf8_file(const std::string& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(last_os_error());
  std::string contents;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (got == 0) break;
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  if (!is_valid_utf8(contents)) return std::unexpected(std::string(invalid_utf8_text));
  return contents;
}

// Every awaited operation is made into a named local first: g++ 12 may destroy temporaries
// of a co_await expression (a lambda, a request) twice.

asio::awaitable<CommandOutcome> run_export_settings_file(CommandArguments args, CommandContext& context) {
  // Without a way to show a dialog nobody can choose a place: the same as a cancelled dialog.
  if (!context.dialogs) co_return nlohmann::json(false);
  const FileDialogRequest request{FileDialogKind::save, std::string(settings_file_default_name)};
  auto choosing = context.dialogs->choose(request);
  const std::optional<std::string> path = co_await std::move(choosing);
  if (!path) co_return nlohmann::json(false);
  auto writing = on_blocking_pool(
      [target = *path, bytes = std::move(args.texts[0])] { return write_file_replacing(target, bytes); });
  const auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(write_failure_prefix + written.error());
  co_return nlohmann::json(true);
}

asio::awaitable<CommandOutcome> run_import_settings_file(CommandArguments, CommandContext& context) {
  if (!context.dialogs) co_return nlohmann::json(nullptr);
  const FileDialogRequest request{FileDialogKind::open, std::nullopt};
  auto choosing = context.dialogs->choose(request);
  const std::optional<std::string> path = co_await std::move(choosing);
  if (!path) co_return nlohmann::json(nullptr);
  auto reading = on_blocking_pool([source = *path] { return read_utf8_file(source); });
  auto contents = co_await std::move(reading);
  if (!contents) co_return std::unexpected(read_failure_prefix + contents.error());
  co_return nlohmann::json(std::move(*contents));
}

asio::awaitable<CommandOutcome> run_share_settings_android(CommandArguments, CommandContext&) {
  co_return std::unexpected(std::string(mobile_sharing_text));
}

asio::awaitable<CommandOutcome> run_share_url_android(CommandArguments, CommandContext&) {
  co_return std::unexpected(std::string(mobile_sharing_text));
}

}  // namespace nimbrel
