/*
 * Checks how values and exceptions cross a co_await, what thousands of suspended tasks cost in
 * threads, and where blocking work runs. Small coroutines wait on Completions that the test thread
 * or a feeder thread completes; block_on or a shared counter then tells when the tasks have ended.
 */
#include "runtime/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/completion.h"
#include "runtime/memory.h"
#include "runtime/runtime.h"
#include "support/wait.h"

namespace nuvra::rt {
namespace {

// Linux keeps one entry per thread of the process in this directory.
std::size_t threads_now() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

Task<int> twice(Completion<int> input) { co_return 2 * co_await input; }

Task<std::string> fails_after(Completion<int> input) {
  (void)co_await input;
  throw std::runtime_error("no luck");
}

Task<std::string> chain(Completion<int> a, Completion<int> b) {
  const int x = co_await twice(a);
  try {
    co_return co_await fails_after(b);
  } catch (const std::exception& e) {
    co_return std::to_string(x) + " " + e.what();
  }
}

TEST(Task, ValuesAndExceptionsCrossEachAwait) {
  Completion<int> a, b;
  std::thread feeder([&] {
    a.complete(21);
    b.complete(0);
  });
  // twice turns 21 into 42; fails_after throws once b has its value, and chain catches that at its
  // own co_await and joins the two texts.
  EXPECT_EQ(block_on(chain(a, b)), "42 no luck");
  feeder.join();
  // A value already there is taken without a suspension.
  Completion<int> ready;
  ready.complete(5);
  EXPECT_EQ(block_on(twice(ready)), 10);
  EXPECT_FALSE(ready.complete(6)) << "a completion takes one value";
}

Task<void> wait_then_count(Completion<int> go, std::atomic<int>& ended) {
  (void)co_await go;
  ++ended;
}

// Waiting tasks cost memory, not threads: thousands wait on values that come
// later while the pool keeps its size.
TEST(Task, ThousandsOfWaitingTasksHoldNoThread) {
  block_on(twice([] {
    Completion<int> c;
    c.complete(1);
    return c;
  }()));  // the pool has started
  const std::size_t before = threads_now();
  constexpr int kTasks = 5000;
  std::vector<Completion<int>> gates(kTasks);
  std::atomic<int> ended{0};
  for (auto& g : gates) spawn(wait_then_count(g, ended));
  // Read while every gate is still open, so all 5000 tasks are unfinished: a thread for each would
  // go far over this bound.
  EXPECT_LE(threads_now(), before + usable_cores() + 1);
  for (auto& g : gates) g.complete(0);
  // The tasks hold a reference to `ended`, so they must be done before this frame goes.
  ASSERT_TRUE(test::eventually([&] { return ended.load() == kTasks; }));
}

Task<std::thread::id> thread_of_blocking_work() {
  co_return co_await blocking([] { return std::this_thread::get_id(); });
}

Task<int> blocking_that_throws() {
  co_return co_await blocking([]() -> int { throw std::runtime_error("disk gone"); });
}

TEST(Task, BlockingWorkRunsOnTheBlockingPoolAndBringsBackItsResult) {
  EXPECT_NE(block_on(thread_of_blocking_work()), std::this_thread::get_id());
  try {
    block_on(blocking_that_throws());
    ADD_FAILURE() << "the exception was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk gone");
  }
}

}  // namespace
}  // namespace nuvra::rt
