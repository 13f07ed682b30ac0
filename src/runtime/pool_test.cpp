#include "runtime/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/runtime_testing.h"
#include "support/thread_refusal.h"
#include "support/wait.h"

namespace nuvra::rt {
namespace {

using namespace std::chrono_literals;

// A gate that blocked tasks wait on, counting who arrived.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;

  void arrive_and_wait() {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  bool wait_arrived(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(ElasticPool, GrowsSoBlockedTasksDoNotStarveTheOthers) {
  Gate gate;  // outlives the pool, whose destructor waits for the tasks
  ElasticPool pool("test", 1, 16, 200ms);
  for (int i = 0; i < 8; ++i) pool.post([&] { gate.arrive_and_wait(); });
  // All eight wait at once: the pool grew past its one kept thread.
  ASSERT_TRUE(gate.wait_arrived(8));
  std::atomic<bool> ran{false};
  pool.post([&] { ran = true; });
  for (int i = 0; i < 1000 && !ran; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran) << "a ninth task starved behind eight blocked ones";
  gate.release();
}

// The system refusing a thread: a task waits for a worker that exists; with
// none it is refused outright and never runs after its caller gave up.
TEST(ElasticPool, ARefusedThreadNeitherLosesNorKeepsATaskBehindTheCallersBack) {
  Gate gate;
  ElasticPool pool("test", 0, 16, 10s);
  std::atomic<int> ran{0};
  {
    test::RefuseThreads refuse;
    EXPECT_THROW(pool.post([&] { ++ran; }), std::system_error);
    EXPECT_EQ(refuse.refused(), 1);
  }
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_EQ(pool.queued(), 0u);

  pool.post([&] { gate.arrive_and_wait(); });  // one worker, busy
  ASSERT_TRUE(gate.wait_arrived(1));
  {
    test::RefuseThreads refuse;
    pool.post([&] { ++ran; });  // no new thread: queued for the busy one
    EXPECT_EQ(refuse.refused(), 1);
  }
  EXPECT_EQ(pool.threads(), 1u) << "a refused thread is not counted";
  EXPECT_EQ(ran, 0);
  gate.release();
  EXPECT_TRUE(test::eventually([&] { return ran == 1; }));
  // Threads start again once the system has them.
  pool.post([&] { ++ran; });
  EXPECT_TRUE(test::eventually([&] { return ran == 2; }));
}

TEST(ElasticPool, QueuesInOrderBeyondItsMaximumAndLetsIdleThreadsGo) {
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  // One thread at most, none kept: queued tasks start strictly in order.
  ElasticPool pool("test", 0, 1, 100ms);
  pool.post([&] { gate.arrive_and_wait(); });
  ASSERT_TRUE(gate.wait_arrived(1));
  for (int i = 0; i < 5; ++i) {
    pool.post([&, i] {
      std::lock_guard lk(mu);
      order.push_back(i);
    });
  }
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_EQ(pool.queued(), 5u);
  gate.release();
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lk(mu);
      if (order.size() == 5) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  }
  // The thread leaves after its idle period.
  for (int i = 0; i < 1000 && pool.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threads(), 0u);
}

// The hook that tells the runtime a burst is over: after the last task of a
// queue, never after one that leaves others waiting.
TEST(ElasticPool, TheDrainedHookRunsOnlyOnceNothingIsQueued) {
  Gate gate;
  std::atomic<int> drained{0};
  std::atomic<int> ran{0};
  {
    ElasticPool pool("test", 0, 1, 10s);
    pool.on_drained([&] { ++drained; });
    pool.post([&] { gate.arrive_and_wait(); });
    ASSERT_TRUE(gate.wait_arrived(1));
    for (int i = 0; i < 3; ++i) pool.post([&] { ++ran; });
    gate.release();
    ASSERT_TRUE(test::eventually([&] { return drained.load() > 0; }));
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(drained.load(), 1);
    pool.post([&] { ++ran; });  // a lone task drains the queue again
    EXPECT_TRUE(test::eventually([&] { return drained.load() == 2; }));
  }
  EXPECT_EQ(drained.load(), 2);
}

TEST(ElasticPool, NeverGrowsBeyondItsMaximum) {
  Gate gate;
  ElasticPool pool("test", 1, 3, 1s);
  for (int i = 0; i < 6; ++i) pool.post([&] { gate.arrive_and_wait(); });
  ASSERT_TRUE(gate.wait_arrived(3));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(pool.queued(), 3u);
  gate.release();
}

TEST(ElasticPool, ATaskThatThrowsLeavesThePoolWorking) {
  ElasticPool pool("test", 1, 1, 1s);
  pool.post([] { throw std::runtime_error("boom"); });
  std::atomic<bool> ran{false};
  pool.post([&] { ran = true; });
  for (int i = 0; i < 1000 && !ran; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran);
}

TEST(ElasticPool, DestructionRunsWhatIsQueuedAndWaitsForTheWorkers) {
  std::atomic<int> done{0};
  {
    ElasticPool pool("test", 0, 2, 10s);
    for (int i = 0; i < 20; ++i) {
      pool.post([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 20);
}

TEST(ElasticPool, ManyShortLivedPoolsTearDownCleanly) {
  // Workers leave while their pool is destroyed; nothing may touch freed memory.
  for (int round = 0; round < 50; ++round) {
    ElasticPool pool("test", 0, 4, 1ms);
    for (int i = 0; i < 8; ++i) pool.post([] {});
  }
  SUCCEED();
}

// Work that waits goes to the blocking pool, so however much of it there is,
// the task pool, bounded by the cores, still runs the next task.
TEST(Runtime, BlockingWorkDoesNotStarveTasks) {
  auto& rt = Runtime::instance();
  // Shared: the process-wide pool's tasks outlive this test.
  auto gate = std::make_shared<Gate>();
  const int blocked = 8;  // within the blocking pool's bound on any machine
  for (int i = 0; i < blocked; ++i) rt.spawn_blocking([gate] { gate->arrive_and_wait(); });
  ASSERT_TRUE(gate->wait_arrived(blocked));
  auto done = std::make_shared<std::atomic<bool>>(false);
  rt.spawn([done] { *done = true; });
  for (int i = 0; i < 1000 && !*done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*done);
  gate->release();
}

// A program that has just loaded its page asks for a trim: it comes once the
// work is quiet, not when the spacing after the last trim has passed.
TEST(Runtime, AnAskedTrimDoesNotWaitOutTheSpacing) {
  auto& rt = Runtime::instance();
  set_trim_timing_for_tests(20ms, 24h);
  const auto trims = trims_for_tests();
  rt.spawn([] {});
  ASSERT_TRUE(test::eventually([&] { return trims_for_tests() > trims; }));
  // More work: the check now waits for the spacing, a day.
  const auto first = trims_for_tests();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  rt.spawn([ran] { *ran = true; });
  ASSERT_TRUE(test::eventually([&] { return ran->load(); }));
  rt.give_back_memory_soon();
  EXPECT_TRUE(test::eventually([&] { return trims_for_tests() > first; }, 60s));
}

TEST(Runtime, RunBlockingReturnsTheResult) {
  EXPECT_EQ(Runtime::instance().run_blocking([] { return 41 + 1; }), 42);
}

TEST(Runtime, TimersFireAfterTheirDelayAndCancelledOnesNever) {
  auto& rt = Runtime::instance();
  auto fired = std::make_shared<std::atomic<int>>(0);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  auto when = std::make_shared<std::atomic<long long>>(0);
  auto t1 = rt.after(50ms, [fired, when, start] {
    *when = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ++*fired;
  });
  auto t2 = rt.after(100ms, [cancelled] { *cancelled = true; });
  t2.cancel();
  for (int i = 0; i < 500 && *fired == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fired->load(), 1);
  EXPECT_GE(when->load(), 50);
  EXPECT_FALSE(*cancelled);
}

}  // namespace
}  // namespace nuvra::rt
