/*
 * Runs the command table without a window in two ways: one command with its outcome printed, or a
 * loop that reads JSON lines from standard input and starts each request concurrently. Each mode
 * hands its commands a FileDialogs that is answered through standard input: --invoke reads one raw
 * line, while --stdio writes a dialog line and later routes the matching dialogAnswer line back to
 * it by id. Output from any thread goes through write_line, which keeps lines whole. At end of
 * input --stdio cancels waiting dialogs, then waits for every started command to report before
 * returning.
 */
#include "app/headless.hpp"

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "app/json_lines.hpp"
#include "app/runtime.hpp"
#include "app/stdio_protocol.hpp"
#include "commands/command_table.hpp"

namespace nimbrel {
namespace {

constexpr const char* usage_text =
    "usage: nimbrel                              open the window\n"
    "       nimbrel --invoke COMMAND [ARGS_JSON]   run one command (ARGS_JSON defaults to {})\n"
    "       nimbrel --stdio                        serve JSON-line requests on standard input\n"
    "       nimbrel --automation                   open the window, drivable by WebKitWebDriver\n";

// One static mutex shared by every caller and both streams stops completions on different threads
// from interleaving inside a line; the flush after each line lets a reader on the other end of a
// pipe see it at once.
void write_line(std::FILE* stream, const std::string& text) {
  static std::mutex output;
  std::lock_guard lock(output);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// --invoke: the answer to a file dialog is one line of standard input (empty or none: cancelled).
class StdinLineDialogs final : public FileDialogs {
 public:
  // The blocking getline runs on the runtime's blocking pool, so the io workers stay free while
  // input is awaited; the caller resumes with its result.
  asio::awaitable<std::optional<std::string>> choose(FileDialogRequest) override {
    co_return co_await asio::co_spawn(
        Runtime::instance().blocking_pool(),
        []() -> asio::awaitable<std::optional<std::string>> {
          std::string line;
          if (!std::getline(std::cin, line) || line.empty()) co_return std::nullopt;
          co_return line;
        },
        asio::use_awaitable);
  }
};

// --stdio: a dialog is a line written out, its answer a {"dialogAnswer": ...} line read in.
class LineProtocolDialogs final : public FileDialogs {
 public:
  using Answer = std::optional<std::string>;

  // The initiation runs once the coroutine suspends: under the lock it either cancels at once or
  // stores a resume callback under a new id, then writes the dialog line. The coroutine resumes
  // only when answer or cancel_all calls that callback.
  asio::awaitable<Answer> choose(FileDialogRequest request) override {
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries
    // (here the lambda with its copy of the request) twice.
    auto initiation = [this, request](auto handler) {
      auto executor = asio::get_associated_executor(handler);
      // std::function in waiting_ requires a copyable callable; holding the handler in a shared
      // pointer makes the stored lambda copyable whatever the handler type is.
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      nlohmann::ordered_json dialog;
      {
        std::lock_guard lock(mutex_);
        if (input_closed_) {
          // No answer can come any more: the dialog counts as cancelled at once.
          asio::post(executor, [shared]() mutable { (*shared)(Answer()); });
          return;
        }
        // Ids start at 1 and grow by one per dialog, so the first two dialogs go out as ids 1 and
        // 2 and never share a key in waiting_.
        const int id = next_id_++;
        waiting_[id] = [shared, executor](Answer answer) {
          // answer and cancel_all call this from the thread reading standard input; the post moves
          // the resumption onto the coroutine's own executor.
          asio::post(executor, [shared, answer = std::move(answer)]() mutable { (*shared)(std::move(answer)); });
        };
        // The filter list is the same single JSON entry for every request.
        dialog = {{"id", id},
                  {"kind", request.kind == FileDialogKind::save ? "save" : "open"},
                  {"defaultName", request.default_name ? nlohmann::json(*request.default_name) : nullptr},
                  {"filters", nlohmann::ordered_json::array({{{"name", "JSON"}, {"extensions", {"json"}}}})}};
      }
      write_line(stdout, to_json_text(nlohmann::ordered_json{{"dialog", dialog}}));
    };
    auto answered =
        asio::async_initiate<decltype(asio::use_awaitable), void(Answer)>(std::move(initiation), asio::use_awaitable);
    co_return co_await std::move(answered);
  }

  // Returns false when no dialog with that id is waiting.
  bool answer(int id, Answer path) {
    // The callback is taken out and erased under the lock but called after it, so a second answer
    // for the same id finds nothing and returns false.
    std::function<void(Answer)> resume;
    {
      std::lock_guard lock(mutex_);
      auto found = waiting_.find(id);
      if (found == waiting_.end()) return false;
      resume = std::move(found->second);
      waiting_.erase(found);
    }
    resume(std::move(path));
    return true;
  }

  // At the end of input no answer can come: every open dialog, and every later one, counts as
  // cancelled.
  void cancel_all() {
    // Setting input_closed_ in the same locked step as emptying the map means a dialog started
    // afterwards is cancelled in choose instead of waiting forever.
    std::map<int, std::function<void(Answer)>> open;
    {
      std::lock_guard lock(mutex_);
      input_closed_ = true;
      open.swap(waiting_);
    }
    for (auto& [id, resume] : open) resume(std::nullopt);
  }

 private:
  std::mutex mutex_;
  int next_id_ = 1;
  bool input_closed_ = false;
  std::map<int, std::function<void(Answer)>> waiting_;
};

// Counts commands started but not yet reported; done runs in completion callbacks on other
// threads, and wait_idle returns at once when nothing is in flight.
class InFlight {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int count_ = 0;
};

}  // namespace

void print_usage() { std::fputs(usage_text, stderr); }

// Status 2 when the argument count is not 1 or 2 or ARGS_JSON fails to parse; with one argument
// the command gets an empty object.
int run_invoke_mode(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments.size() > 2) {
    std::fputs(usage_text, stderr);
    return 2;
  }
  nlohmann::json args = nlohmann::json::object();
  if (arguments.size() == 2) {
    auto parsed = parse_json_text(arguments[1]);
    if (!parsed) {
      std::fprintf(stderr, "nimbrel: ARGS_JSON %s\n%s", problem_phrase(parsed.error()).c_str(), usage_text);
      return 2;
    }
    args = std::move(*parsed);
  }
  StdinLineDialogs dialogs;
  CommandContext context{&dialogs};
  // The promise blocks this thread until the completion callback, possibly on a runtime worker,
  // delivers the outcome.
  std::promise<CommandOutcome> finished;
  start_command(arguments[0], std::move(args), context,
                [&finished](CommandOutcome outcome) { finished.set_value(std::move(outcome)); });
  const CommandOutcome outcome = finished.get_future().get();
  if (!outcome) {
    write_line(stderr, outcome.error());
    return 1;
  }
  write_line(stdout, to_json_text(*outcome));
  return 0;
}

int run_stdio_mode() {
  std::ios::sync_with_stdio(false);  // line reads without a stdio call per character
  LineProtocolDialogs dialogs;
  CommandContext context{&dialogs};
  InFlight in_flight;
  std::string text;
  const auto refuse = [](const std::string& error) {
    write_line(stdout, stdio_answer_line(nullptr, std::unexpected(error)));
  };
  // Each line is a refusal, a dialog answer or a request; refusals are answered with a null id.
  while (std::getline(std::cin, text)) {
    StdioLine line = read_stdio_line(text);
    if (const auto* refusal = std::get_if<StdioRefusal>(&line)) {
      refuse(refusal->error);
    } else if (auto* answer = std::get_if<StdioDialogAnswer>(&line)) {
      // An answer for an unknown or already answered id gets a refusal line instead of being
      // dropped.
      if (!dialogs.answer(answer->id, std::move(answer->path)))
        refuse("no dialog " + std::to_string(answer->id) + " is waiting for an answer");
    } else if (auto* request = std::get_if<StdioRequest>(&line)) {
      // Counted before start_command so the command is included before its callback can call done.
      in_flight.add();
      start_command(std::move(request->cmd), std::move(request->args), context,
                    [id = std::move(request->id), &in_flight](CommandOutcome outcome) {
                      write_line(stdout, stdio_answer_line(id, outcome));
                      in_flight.done();
                    });
    }
  }
  // Cancelling first matters: a command blocked on a dialog would otherwise never finish, and
  // wait_idle would never return.
  dialogs.cancel_all();
  in_flight.wait_idle();
  return 0;
}

}  // namespace nimbrel
