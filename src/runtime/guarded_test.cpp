#include "runtime/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace nuvra::rt {
namespace {

TEST(Guarded, AHolderThatFailsMarksTheLockForGood) {
  Guarded<std::vector<int>> g;
  try {
    auto lk = g.lock();
    ASSERT_TRUE(lk);
    (*lk)->push_back(1);
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.is_poisoned());
  EXPECT_FALSE(g.lock());
  EXPECT_FALSE(g.lock()) << "the mark stays for the rest of the run";
}

TEST(Guarded, AGuardTakenWhileUnwindingReleasesCleanly) {
  Guarded<int> g(0);
  struct Cleanup {
    Guarded<int>& g;
    ~Cleanup() {
      // Runs during unwinding, but its own guard is released normally.
      if (auto lk = g.lock()) **lk = 5;
    }
  };
  try {
    Cleanup c{g};
    throw std::runtime_error("x");
  } catch (...) {
  }
  EXPECT_FALSE(g.is_poisoned());
  EXPECT_EQ(**g.lock(), 5);
}

TEST(Guarded, ExplicitPoisonAndMovedGuards) {
  Guarded<int> a(1), b(2);
  {
    auto lk = a.lock();
    auto moved = std::move(*lk);  // releasing the moved-from guard does nothing
    *moved = 3;
    moved.poison();
  }
  EXPECT_FALSE(a.lock());
  b.poison();
  EXPECT_FALSE(b.lock());
}

TEST(Guarded, SerialisesItsHolders) {
  Guarded<int> g(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ++**g.lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(**g.lock(), 8000);
}

// Taking the lock without waiting fails while another holds it or once it is
// poisoned, and holds it like lock() otherwise.
TEST(Guarded, TryLockNeverWaits) {
  Guarded<int> g(1);
  {
    auto held = g.lock();
    ASSERT_TRUE(held);
    std::thread([&] { EXPECT_FALSE(g.try_lock()); }).join();
  }
  {
    auto got = g.try_lock();
    ASSERT_TRUE(got);
    EXPECT_EQ(**got, 1);
    std::thread([&] { EXPECT_FALSE(g.try_lock()); }).join();
  }
  g.poison();
  EXPECT_FALSE(g.try_lock());
}

}  // namespace
}  // namespace nuvra::rt
