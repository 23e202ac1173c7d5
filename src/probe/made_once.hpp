#pragma once
// A process-wide object whose making is slow, blocking work: parsing a hundred and more trust
// anchors into a certificate store takes tens of milliseconds, more on a busy machine. It is made
// once, on the runtime's pool for blocking work, so that no worker of the runtime is held meanwhile
// and the probes already in flight keep being served on time; the callers that arrive while it is
// being made wait for that one making without holding a thread.
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "app/runtime.hpp"

namespace nimbrel {

template <typename T>
class MadeOnce {
 public:
  explicit MadeOnce(std::function<T()> make) : make_(std::move(make)) {}
  MadeOnce(const MadeOnce&) = delete;
  MadeOnce& operator=(const MadeOnce&) = delete;

  // The object, made by the first call; a copy of it for every call.
  asio::awaitable<T> get() {
    if (auto made = value()) co_return std::move(*made);
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto resume) { wait(std::move(resume)); }, asio::use_awaitable);
    co_return *value();
  }

 private:
  std::optional<T> value() {
    std::lock_guard lock(mutex_);
    return value_;
  }

  template <typename Resume>
  void wait(Resume resume) {
    auto executor = asio::get_associated_executor(resume);
    std::unique_lock lock(mutex_);
    if (value_) {
      lock.unlock();
      asio::post(executor, std::move(resume));
      return;
    }
    // Each waiter resumes on its own executor, never inside the making.
    waiting_.push_back([resume = std::move(resume), executor]() mutable { asio::post(executor, std::move(resume)); });
    if (making_) return;
    making_ = true;
    lock.unlock();
    asio::post(Runtime::instance().blocking_pool(), [this] { finish(make_()); });
  }

  void finish(T made) {
    std::vector<std::move_only_function<void()>> resume;
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(made);
      resume.swap(waiting_);
    }
    for (auto& waiter : resume) waiter();
  }

  const std::function<T()> make_;
  std::mutex mutex_;
  std::optional<T> value_;
  bool making_ = false;
  std::vector<std::move_only_function<void()>> waiting_;
};

}  // namespace nimbrel
