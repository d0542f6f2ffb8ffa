#include <gtest/gtest.h>

#include <future>

#include "core/thread_start.hpp"
#include "shell/thread_pool.hpp"

namespace quorvane::shell {
namespace {

struct ThreadStartsRefused {
  ThreadStartsRefused() { thread_start_hook::starts_left = 0; }
  ~ThreadStartsRefused() { thread_start_hook::starts_left = -1; }
};

// A pool that could not start a worker refuses the task instead of holding it for ever, and starts
// one for the next task once threads can start again.
TEST(BlockingPool, WithoutAWorkerATaskIsRefusedAndTheNextStartsOne) {
  BlockingPool pool(2);
  bool refused_ran = false;
  {
    ThreadStartsRefused refused;
    EXPECT_EQ(pool.spawn([&] { refused_ran = true; }),
              fail("cannot start a thread: Resource temporarily unavailable"));
  }
  std::promise<void> ran;
  ASSERT_TRUE(pool.spawn([&] { ran.set_value(); }));
  ran.get_future().get();
  EXPECT_FALSE(refused_ran);
}

// With one worker running, a task that finds no thread of its own waits for that worker.
TEST(BlockingPool, ATaskWaitsForABusyWorkerWhenNoOtherStarts) {
  BlockingPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_started, second_ran;
  ASSERT_TRUE(pool.spawn([&, released] {
    first_started.set_value();
    released.wait();
  }));
  first_started.get_future().get();
  {
    ThreadStartsRefused refused;
    ASSERT_TRUE(pool.spawn([&] { second_ran.set_value(); }));
  }
  release.set_value();
  second_ran.get_future().get();
}

}  // namespace
}  // namespace quorvane::shell
