/*
 * Takes a channel through the ways a wait can end: a value, a closed sender, a cancelled token and
 * a passed deadline.
 */
#include "runtime/oneshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace nuvra::rt {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, DeliversOneValueOnce) {
  auto [tx, rx] = oneshot<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tx.send("hello"));
    // The first send let go of the shared state, so this one returns false without touching the
    // channel.
    EXPECT_FALSE(tx.send("again"));
  });
  auto got = rx.wait();
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello");
  EXPECT_FALSE(rx.try_take());
}

TEST(OneShot, ADroppedOrReplacedSenderClosesTheChannel) {
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    auto got = rx.wait();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), RecvError::Closed);
  }
  {
    auto [tx1, rx1] = oneshot<int>();
    auto [tx2, rx2] = oneshot<int>();
    tx1 = std::move(tx2);  // rx1's sender is gone
    // The deadline keeps a channel left open from hanging the test: it would give TimedOut, not
    // Closed.
    auto got = rx1.wait(nullptr, 5s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), RecvError::Closed);
    // tx1 now holds the second channel's state, so the value comes out at rx2.
    EXPECT_TRUE(tx1.send(7));
    EXPECT_EQ(*rx2.wait(), 7);
  }
}

TEST(OneShot, AWaitEndsWhenCancelledOrTimedOut) {
  auto [tx, rx] = oneshot<int>();
  auto got = rx.wait(nullptr, 30ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), RecvError::TimedOut);

  CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    token.cancel();
  });
  got = rx.wait(&token);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), RecvError::Cancelled);
  // The value still arrives for a later receive.
  EXPECT_TRUE(tx.send(3));
  // Neither failed wait set `closed`, so the send was still accepted.
  EXPECT_EQ(*rx.try_take(), 3);
}

}  // namespace
}  // namespace nuvra::rt
