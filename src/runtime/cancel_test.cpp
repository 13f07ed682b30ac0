/*
 * Exercises callback delivery, unregistering, timed waits and parent-child links, on one thread
 * and across two. Where threads meet, a flag or a sleep brings the other one to the wanted point,
 * or many rounds vary the timing. Callbacks report by writing to locals captured by reference.
 */
#include "runtime/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace nuvra::rt {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, CallbacksRunOnceAndLateRegistrationsRunAtOnce) {
  CancelToken t;
  int calls = 0;
  auto reg = t.on_cancel([&] { ++calls; });
  EXPECT_FALSE(t.is_cancelled());
  t.cancel();
  t.cancel();
  EXPECT_TRUE(t.is_cancelled());
  EXPECT_EQ(calls, 1);
  bool late = false;
  auto reg2 = t.on_cancel([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(CancelToken, AResetRegistrationIsNotCalled) {
  CancelToken t;
  bool called = false;
  {
    auto reg = t.on_cancel([&] { called = true; });
  }
  auto reg2 = t.on_cancel([&] { called = true; });
  reg2.reset();
  t.cancel();
  EXPECT_FALSE(called);
}

TEST(CancelToken, ResetWaitsForACallbackRunningOnAnotherThread) {
  CancelToken t;
  std::atomic<bool> started{false}, finished{false};
  auto reg = t.on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  std::thread canceller([&] { t.cancel(); });
  while (!started) std::this_thread::yield();
  // The callback is now in its 200 ms sleep or past it; a reset that did not wait would most
  // likely find finished still false.
  reg.reset();
  // The callback may have captured what the caller frees after the reset.
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(CancelToken, ACallbackMayDropItsOwnRegistration) {
  CancelToken t;
  CancelRegistration reg;
  bool ran = false;
  reg = t.on_cancel([&] {
    ran = true;
    reg.reset();  // same thread: must not wait for itself
  });
  t.cancel();
  EXPECT_TRUE(ran);
}

TEST(CancelToken, WaitForWakesOnCancelOrTimesOut) {
  CancelToken t;
  EXPECT_FALSE(t.wait_for(20ms));
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    t.cancel();
  });
  // The limit is far above the 50 ms delay, so a slow machine does not turn this into a timeout.
  EXPECT_TRUE(t.wait_for(10s));
  canceller.join();
}

TEST(CancelToken, ChildrenFollowTheirParentButNotTheOtherWay) {
  CancelToken parent;
  auto a = parent.child();
  auto b = parent.child();
  a.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  bool grandchild_called = false;
  auto grandchild = b.child();
  auto reg = grandchild.on_cancel([&] { grandchild_called = true; });
  // Runs b's link callback, which cancels b, whose own callbacks cancel the grandchild, all on
  // this thread before cancel() returns.
  parent.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(grandchild_called);
  // A child made of a cancelled parent starts cancelled.
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancelToken, ADroppedChildLeavesItsParentUsable) {
  CancelToken parent;
  for (int i = 0; i < 100; ++i) {
    auto c = parent.child();
  }
  int calls = 0;
  auto reg = parent.on_cancel([&] { ++calls; });
  parent.cancel();
  EXPECT_EQ(calls, 1);
}

TEST(CancelToken, ChildrenDroppedWhileTheParentCancelsDoNotDeadlock) {
  for (int round = 0; round < 200; ++round) {
    CancelToken parent;
    auto child = std::make_unique<CancelToken>(parent.child());
    std::thread canceller([&] { parent.cancel(); });
    // Races with the cancel. If the link callback holds the last reference, the child's State is
    // destroyed on the cancelling thread, which then unregisters the callback it is running and
    // must not wait for itself.
    child.reset();
    canceller.join();
  }
  SUCCEED();
}

}  // namespace
}  // namespace nuvra::rt
