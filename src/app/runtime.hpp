#pragma once
// The asynchronous runtime that every command runs on: one io_context served by a pool of
// worker threads, and a separate pool for blocking work (host-name lookups, child processes).
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace nimbrel {

class Runtime {
 public:
  Runtime();
  ~Runtime();  // stops both pools and joins their threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // The process's runtime, created on first use.
  static Runtime& instance();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::vector<std::thread> workers_;
  asio::thread_pool blocking_;
};

}  // namespace nimbrel
