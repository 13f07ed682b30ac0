#include "runtime/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace nuvra::rt {
namespace {

using namespace std::chrono_literals;

void wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
}

TEST(Semaphore, PermitsAreReturnedWhenDropped) {
  Semaphore sem(2);
  {
    auto a = sem.acquire();
    auto b = sem.try_acquire();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(sem.available(), 0u);
    EXPECT_FALSE(sem.try_acquire());
    b->release();
    EXPECT_EQ(sem.available(), 1u);
  }
  EXPECT_EQ(sem.available(), 2u);
  Semaphore::Permit p = std::move(*sem.acquire());
  p = std::move(*sem.acquire());  // the overwritten permit goes back
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  Semaphore sem(1);
  auto held = sem.acquire();
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto p = sem.acquire();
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
  auto held = sem.acquire();
  CancelToken token;
  std::atomic<bool> refused{false};
  std::thread waiter([&] { refused = !sem.acquire(&token).has_value(); });
  wait_until([&] { return sem.waiting() == 1; });
  token.cancel();
  waiter.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(sem.waiting(), 0u);
  held->release();
  EXPECT_EQ(sem.available(), 1u);
  // A token cancelled beforehand refuses at once, even with permits free.
  EXPECT_FALSE(sem.acquire(&token));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, CancelRacingARelease) {
  // A release hands the permit to a waiter while its token fires: the waiter
  // must neither deadlock nor lose the permit.
  Semaphore sem(1);
  for (int round = 0; round < 300; ++round) {
    auto held = sem.acquire();
    CancelToken token;
    std::thread waiter([&] { auto p = sem.acquire(&token); });
    wait_until([&] { return sem.waiting() == 1; });
    std::thread canceller([&] { token.cancel(); });
    held->release();
    canceller.join();
    waiter.join();
    ASSERT_EQ(sem.available(), 1u) << "round " << round;
  }
}

}  // namespace
}  // namespace nuvra::rt
