#include "runtime/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/completion.h"

namespace nuvra::rt {
namespace {

using namespace std::chrono_literals;

void wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
}

TEST(Semaphore, PermitsAreReturnedWhenDropped) {
  Semaphore sem(2);
  {
    auto a = block_on(sem.acquire());
    auto b = sem.try_acquire();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(sem.available(), 0u);
    EXPECT_FALSE(sem.try_acquire());
    b->release();
    EXPECT_EQ(sem.available(), 1u);
  }
  EXPECT_EQ(sem.available(), 2u);
  Semaphore::Permit p = std::move(*block_on(sem.acquire()));
  p = std::move(*block_on(sem.acquire()));  // the overwritten permit goes back
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  Semaphore sem(1);
  auto held = block_on(sem.acquire());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto p = block_on(sem.acquire());
      std::lock_guard lk(mu);
      order.push_back(i);
    });
    // The next waiter arrives only once this one queues.
    wait_until([&] { return sem.waiting() == std::size_t(i + 1); });
  }
  // A newcomer may not jump the queue.
  EXPECT_FALSE(sem.try_acquire());
  held->release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, CancellingAWaiterEndsItsWaitAndKeepsThePermits) {
  Semaphore sem(1);
  auto held = block_on(sem.acquire());
  CancelToken token;
  std::atomic<bool> refused{false};
  std::thread waiter([&] { refused = !block_on(sem.acquire(&token)).has_value(); });
  wait_until([&] { return sem.waiting() == 1; });
  token.cancel();
  waiter.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(sem.waiting(), 0u);
  held->release();
  EXPECT_EQ(sem.available(), 1u);
  // A token cancelled beforehand refuses at once, even with permits free.
  EXPECT_FALSE(block_on(sem.acquire(&token)));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, CancelRacingARelease) {
  // A release hands the permit to a waiter while its token fires: the waiter
  // must neither deadlock nor lose the permit.
  Semaphore sem(1);
  for (int round = 0; round < 300; ++round) {
    auto held = block_on(sem.acquire());
    CancelToken token;
    std::thread waiter([&] { auto p = block_on(sem.acquire(&token)); });
    wait_until([&] { return sem.waiting() == 1; });
    std::thread canceller([&] { token.cancel(); });
    held->release();
    canceller.join();
    waiter.join();
    ASSERT_EQ(sem.available(), 1u) << "round " << round;
  }
}

// Callback waiters queue with the tasks and hold no thread: 200 of them
// wait on one permit while this thread alone drives them.
TEST(Semaphore, AsyncWaitersShareTheQueueInArrivalOrder) {
  Semaphore sem(1);
  auto held = block_on(sem.acquire());
  std::vector<int> order;
  std::vector<Semaphore::Permit> permits;
  for (int i = 0; i < 200; ++i) {
    sem.acquire_async([&, i](Semaphore::Permit p) {
      order.push_back(i);
      permits.push_back(std::move(p));
    });
  }
  EXPECT_EQ(sem.waiting(), 200u);
  std::atomic<bool> blocking_served{false};
  std::thread blocker([&] {
    auto p = block_on(sem.acquire());
    blocking_served = true;
  });
  wait_until([&] { return sem.waiting() == 201; });
  held->release();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(order.size(), std::size_t(i + 1));
    EXPECT_EQ(order.back(), i);
    EXPECT_FALSE(blocking_served);
    // Releasing inside the loop hands the permit on at once.
    auto p = std::move(permits.back());
    permits.pop_back();
    p.release();
  }
  blocker.join();
  EXPECT_TRUE(blocking_served);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, AsyncAcquireGrantsAtOnceWhenFree) {
  Semaphore sem(2);
  int granted = 0;
  sem.acquire_async([&](Semaphore::Permit p) {
    ++granted;
    EXPECT_TRUE(p);
    EXPECT_EQ(sem.available(), 1u);
  });
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(sem.available(), 2u);  // dropped unused: back to the count
  // A callback that drops its permit passes it to the next waiter.
  auto a = block_on(sem.acquire());
  auto b = block_on(sem.acquire());
  std::vector<int> order;
  sem.acquire_async([&](Semaphore::Permit) { order.push_back(1); });
  sem.acquire_async([&](Semaphore::Permit) { order.push_back(2); });
  a->release();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, CancelledAsyncWaiterLeavesTheQueue) {
  Semaphore sem(1);
  auto held = block_on(sem.acquire());
  CancelToken token;
  int granted = 0, refused = 0;
  sem.acquire_async([&](Semaphore::Permit) { ++granted; }, &token, [&] { ++refused; });
  sem.acquire_async([&](Semaphore::Permit) { ++granted; });
  EXPECT_EQ(sem.waiting(), 2u);
  token.cancel();
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(sem.waiting(), 1u);
  held->release();
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(sem.available(), 1u);
  // A token that already fired refuses without queueing.
  sem.acquire_async([&](Semaphore::Permit) { ++granted; }, &token, [&] { ++refused; });
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(granted, 1);
}

TEST(Semaphore, AsyncCancelRacingARelease) {
  // Exactly one of the two callbacks runs, and the permit is never lost.
  Semaphore sem(1);
  for (int round = 0; round < 300; ++round) {
    auto held = block_on(sem.acquire());
    CancelToken token;
    std::atomic<int> outcomes{0};
    sem.acquire_async([&](Semaphore::Permit) { ++outcomes; }, &token, [&] { ++outcomes; });
    std::thread canceller([&] { token.cancel(); });
    held->release();
    canceller.join();
    ASSERT_EQ(outcomes.load(), 1) << "round " << round;
    ASSERT_EQ(sem.available(), 1u) << "round " << round;
    ASSERT_EQ(sem.waiting(), 0u) << "round " << round;
  }
}

}  // namespace
}  // namespace nuvra::rt
