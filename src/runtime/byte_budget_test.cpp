#include "runtime/byte_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/completion.h"
#include "support/wait.h"

namespace nuvra::rt {
namespace {

// A lease taken by a task, seen from the test's thread.
struct Taken {
  Completion<Expected<ByteBudget::Lease, Cancelled>> lease;
  bool arrived() const { return lease.done(); }
};

Task<void> take_into(const ByteBudget& budget, std::size_t bytes, const CancelToken* token, Taken& out) {
  out.lease.complete(co_await budget.acquire(bytes, token));
}

Taken* start_taking(const ByteBudget& budget, std::size_t bytes, std::vector<std::unique_ptr<Taken>>& keep,
                    const CancelToken* token = nullptr) {
  keep.push_back(std::make_unique<Taken>());
  spawn(take_into(budget, bytes, token, *keep.back()));
  return keep.back().get();
}

TEST(ByteBudget, LeasesGiveTheirBytesBackAndAnOversizedOneTakesTheWholeBudget) {
  ByteBudget budget(100);
  {
    auto a = std::move(*block_on(budget.acquire(60)));
    auto b = std::move(*block_on(budget.acquire(40)));
    EXPECT_EQ(budget.available(), 0u);
    b.release();
    EXPECT_EQ(budget.available(), 40u);
    ByteBudget::Lease moved = std::move(a);
    EXPECT_EQ(moved.bytes(), 60u);
    EXPECT_EQ(budget.available(), 40u);  // a move gives nothing back
  }
  EXPECT_EQ(budget.available(), 100u);

  // Larger than the budget: it waits for all of it, then holds all of it.
  std::vector<std::unique_ptr<Taken>> keep;
  auto small = std::move(*block_on(budget.acquire(10)));
  Taken* big = start_taking(budget, 1000, keep);
  ASSERT_TRUE(test::eventually([&] { return budget.waiting() == 1; }));
  EXPECT_FALSE(big->arrived());
  small.release();
  auto lease = std::move(*big->lease.wait());
  EXPECT_EQ(lease.bytes(), 100u);
  lease.release();
  EXPECT_EQ(budget.available(), 100u);
}

TEST(ByteBudget, WaitersGoInArrivalOrderSoALargeOneIsNotOvertaken) {
  ByteBudget budget(100);
  auto held = std::move(*block_on(budget.acquire(70)));
  std::vector<std::unique_ptr<Taken>> keep;
  // 80 waits for the 70 held; 10 would fit at once but queues behind it.
  Taken* first = start_taking(budget, 80, keep);
  ASSERT_TRUE(test::eventually([&] { return budget.waiting() == 1; }));
  Taken* second = start_taking(budget, 10, keep);
  ASSERT_TRUE(test::eventually([&] { return budget.waiting() == 2; }));
  EXPECT_FALSE(first->arrived());
  EXPECT_FALSE(second->arrived()) << "a later lease went before the one waiting";
  held.release();
  auto a = std::move(*first->lease.wait());
  auto b = std::move(*second->lease.wait());
  EXPECT_EQ(budget.available(), 10u);
}

// A waiter leaves the queue on its token, and those it held up go on.
TEST(ByteBudget, ACancelledWaiterLeavesTheQueue) {
  ByteBudget budget(100);
  auto held = std::move(*block_on(budget.acquire(50)));
  std::vector<std::unique_ptr<Taken>> keep;
  CancelToken token;
  Taken* blocked = start_taking(budget, 90, keep, &token);
  ASSERT_TRUE(test::eventually([&] { return budget.waiting() == 1; }));
  Taken* behind = start_taking(budget, 20, keep);
  ASSERT_TRUE(test::eventually([&] { return budget.waiting() == 2; }));
  token.cancel();
  EXPECT_FALSE(blocked->lease.wait().has_value());
  auto lease = std::move(*behind->lease.wait());  // fits once the 90 is gone
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.available(), 30u);
  // A token that fired before refuses at once.
  EXPECT_FALSE(block_on(budget.acquire(1, &token)).has_value());
}

Task<void> grow_into(ByteBudget::Lease& lease, std::size_t bytes, Completion<bool>& done) {
  done.complete(bool(co_await lease.grow_to(bytes)));
}

// Leases that each wait to grow do not hold one another up: the oldest is
// always granted, and the others follow as it gives back.
TEST(ByteBudget, GrowingLeasesNeverWaitOnEachOtherForGood) {
  ByteBudget budget(100);
  auto a = std::move(*block_on(budget.acquire(50)));
  auto b = std::move(*block_on(budget.acquire(50)));
  Completion<bool> b_grew, a_grew;
  spawn(grow_into(b, 80, b_grew));
  ASSERT_TRUE(test::eventually([&] { return budget.waiting() == 1; }));
  EXPECT_FALSE(b_grew.done());
  spawn(grow_into(a, 90, a_grew));  // the oldest: past the budget, at once
  EXPECT_TRUE(a_grew.wait());
  EXPECT_EQ(a.bytes(), 90u);
  EXPECT_EQ(budget.available(), 0u);
  EXPECT_FALSE(b_grew.done());
  a.shrink_to(10);  // 10 + 50 used: b's 30 more now fits
  EXPECT_TRUE(b_grew.wait());
  EXPECT_EQ(b.bytes(), 80u);
  EXPECT_EQ(budget.available(), 10u);
  a.release();
  b.release();
  EXPECT_EQ(budget.available(), 100u);
}

}  // namespace
}  // namespace nuvra::rt
