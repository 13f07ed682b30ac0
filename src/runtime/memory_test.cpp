#include "runtime/memory.h"

#include <gtest/gtest.h>

namespace nuvra::rt {
namespace {

using namespace std::chrono_literals;
using Clock = TrimSchedule::Clock;

TEST(TrimSchedule, TrimsOnceTheWorkHasBeenQuietAndNoMoreOftenThanItsSpacing) {
  const Clock::time_point t0{};
  TrimSchedule s(2s, 30s);
  EXPECT_EQ(s.due(), std::nullopt);  // nothing done, nothing to give back
  EXPECT_FALSE(s.take(t0 + 1h));

  // A burst: each piece of work moves the trim to 2 s after it.
  s.work_done(t0);
  s.work_done(t0 + 1s);
  EXPECT_EQ(s.due(), t0 + 3s);
  EXPECT_FALSE(s.take(t0 + 2s));
  EXPECT_TRUE(s.take(t0 + 3s));
  EXPECT_EQ(s.due(), std::nullopt);  // once per burst
  EXPECT_FALSE(s.take(t0 + 10s));

  // A burst soon after: quiet by 7 s, but not before 30 s after the last trim.
  s.work_done(t0 + 5s);
  EXPECT_EQ(s.due(), t0 + 33s);
  EXPECT_FALSE(s.take(t0 + 8s));
  s.work_done(t0 + 40s);  // more work meanwhile moves it on
  EXPECT_FALSE(s.take(t0 + 41s));
  EXPECT_TRUE(s.take(t0 + 42s));
}

TEST(TrimSchedule, AnAskedTrimWaitsForQuietButNotForTheSpacing) {
  const Clock::time_point t0{};
  TrimSchedule s(2s, 30s);
  s.work_done(t0);
  ASSERT_TRUE(s.take(t0 + 2s));
  s.ask();
  EXPECT_TRUE(s.take(t0 + 3s));  // no work since: at once
  s.work_done(t0 + 4s);
  s.ask();
  EXPECT_EQ(s.due(), t0 + 6s);
  EXPECT_FALSE(s.take(t0 + 5s));
  EXPECT_TRUE(s.take(t0 + 6s));
  EXPECT_EQ(s.due(), std::nullopt);
}

}  // namespace
}  // namespace nuvra::rt
