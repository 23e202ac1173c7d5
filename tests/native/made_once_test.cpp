#include "probe/made_once.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <vector>

#include "app/runtime.hpp"
#include "support/run_on_runtime.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> other_work() { co_return 7; }

// The DoT configuration and the DoH client are made this way: their making parses the trust
// anchors, long enough to stall every probe in flight if it ran on the runtime's workers.
TEST(MadeOnce, MadeOnceAwayFromTheWorkersWhileItsCallersWait) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> makings{0};
  MadeOnce<int> once([&] {
    ++makings;
    released.wait();
    return 42;
  });
  // More callers than the runtime has workers: none of them may hold one while they wait.
  std::vector<std::future<int>> callers;
  for (int i = 0; i < 16; ++i)
    callers.push_back(asio::co_spawn(Runtime::instance().executor(), once.get(), asio::use_future));
  auto other = asio::co_spawn(Runtime::instance().executor(), other_work(), asio::use_future);
  const bool served_meanwhile = other.wait_for(5s) == std::future_status::ready;
  int waiting = 0;
  for (auto& caller : callers) waiting += caller.wait_for(0s) == std::future_status::timeout;
  release.set_value();

  EXPECT_TRUE(served_meanwhile) << "the runtime was held up while the object was being made";
  EXPECT_EQ(waiting, 16) << "callers went on before the object was made";
  for (auto& caller : callers) EXPECT_EQ(caller.get(), 42);
  EXPECT_EQ(testing::run_on_runtime(once.get()), 42);  // a later caller finds it made
  EXPECT_EQ(makings.load(), 1);
}

}  // namespace
}  // namespace nimbrel
