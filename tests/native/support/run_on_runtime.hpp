#pragma once
// Runs a coroutine on the program's runtime and waits for its result, for tests and benchmarks.
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "app/runtime.hpp"

namespace nimbrel::testing {

template <typename Awaitable>
auto run_on_runtime(Awaitable awaitable) {
  return asio::co_spawn(asio::make_strand(Runtime::instance().io()), std::move(awaitable), asio::use_future).get();
}

}  // namespace nimbrel::testing
