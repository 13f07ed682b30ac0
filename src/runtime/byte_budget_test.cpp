#include "runtime/byte_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace nuvra::rt {
namespace {

TEST(ByteBudget, LeasesGiveTheirBytesBackAndAnOversizedOneTakesTheWholeBudget) {
  ByteBudget budget(100);
  {
    auto a = budget.acquire(60);
    auto b = budget.acquire(40);
    EXPECT_EQ(budget.available(), 0u);
    b.release();
    EXPECT_EQ(budget.available(), 40u);
    ByteBudget::Lease moved = std::move(a);
    EXPECT_EQ(moved.bytes(), 60u);
    EXPECT_EQ(budget.available(), 40u);  // a move gives nothing back
  }
  EXPECT_EQ(budget.available(), 100u);

  // Larger than the budget: it waits for all of it, then holds all of it.
  auto small = budget.acquire(10);
  std::atomic<bool> got{false};
  std::thread big([&] {
    auto lease = budget.acquire(1000);
    EXPECT_EQ(lease.bytes(), 100u);
    got = true;
  });
  ASSERT_TRUE(test::eventually([&] { return budget.waiting() == 1; }));
  EXPECT_FALSE(got.load());
  small.release();
  big.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(budget.available(), 100u);
}

TEST(ByteBudget, WaitersGoInArrivalOrderSoALargeOneIsNotOvertaken) {
  ByteBudget budget(100);
  auto held = budget.acquire(70);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  // 80 waits for the 70 held; 10 would fit at once but queues behind it.
  const std::size_t sizes[] = {80, 10, 20};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      auto lease = budget.acquire(sizes[i]);
      std::lock_guard lk(mu);
      order.push_back(i);
    });
    EXPECT_TRUE(test::eventually([&] { return budget.waiting() == std::size_t(i + 1); }));
  }
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(order.empty()) << "a later lease went before the one waiting";
  }
  held.release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(budget.available(), 100u);
}

}  // namespace
}  // namespace nuvra::rt
