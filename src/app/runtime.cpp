#include "app/runtime.hpp"

#include <algorithm>

namespace nimbrel {
namespace {

unsigned worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

Runtime::Runtime()
    : io_(static_cast<int>(worker_count())), keep_running_(io_.get_executor()), blocking_(8) {
  for (unsigned i = 0; i < worker_count(); ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  keep_running_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
  blocking_.stop();
  blocking_.join();
}

Runtime& Runtime::instance() {
  // Never destroyed: probes may still be in flight when the process exits, and tearing the
  // runtime down under them during static destruction would gain nothing.
  static Runtime* runtime = new Runtime;
  return *runtime;
}

}  // namespace nimbrel
