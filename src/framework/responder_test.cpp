/*
 * Checks that a Responder answers its call exactly once, whether it is resolved, dropped,
 * overwritten, moved from or raced by threads. Each test counts what reaches a Sink.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "framework/invoke.h"
#include "platform/bridge.h"

namespace nuvra::fw {
namespace {

// The lambda from make keeps this, so a Sink must be declared before its Responder and outlive it.
struct Sink {
  std::atomic<int> count{0};
  std::vector<platform::Answer> answers;
  std::mutex mu;
  platform::AnswerSink make() {
    return [this](platform::Answer a) {
      std::lock_guard lk(mu);
      ++count;
      answers.push_back(std::move(a));
    };
  }
};

TEST(Responder, AnswersOnceAndIgnoresLaterAnswers) {
  Sink s;
  Responder r(s.make());
  EXPECT_FALSE(r.answered());
  r.resolve(Json(1));
  r.reject_text("late");
  r.resolve_bytes({1, 2});
  EXPECT_TRUE(r.answered());
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(s.answers[0].json, Json(1));
}

TEST(Responder, ADroppedResponderRejectsWithBackgroundTaskFailed) {
  Sink s;
  { Responder r(s.make()); }
  ASSERT_EQ(s.count, 1);
  EXPECT_EQ(s.answers[0].kind, platform::AnswerKind::Error);
  EXPECT_EQ(s.answers[0].json, Json("background task failed"));
}

TEST(Responder, AnOverwrittenResponderStillAnswersItsCall) {
  Sink first, second;
  Responder r(first.make());
  r = Responder(second.make());
  // Assignment must settle the old call before taking over the new one, or the first page promise
  // would never end.
  EXPECT_EQ(first.count, 1) << "the replaced call was left hanging";
  EXPECT_EQ(first.answers[0].json, Json("background task failed"));
  r.resolve(nullptr);
  EXPECT_EQ(second.count, 1);
  // A moved-from responder answers nothing.
  Responder moved = std::move(r);
  r.resolve(Json(2));
  EXPECT_EQ(second.count, 1);
}

TEST(Responder, RacingAnswersFromManyThreadsAnswerOnce) {
  for (int round = 0; round < 200; ++round) {
    Sink s;
    {
      // The inner scope destroys the Responder before the count is read, so an extra answer from
      // its destructor would show as 2.
      Responder r(s.make());
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) threads.emplace_back([&r, t] { r.resolve(Json(t)); });
      for (auto& t : threads) t.join();
    }
    ASSERT_EQ(s.count, 1);
  }
}

TEST(Responder, BytesAnswersCarryBytes) {
  Sink s;
  // The temporary dies at the end of this statement, so the count also covers its destructor.
  Responder(s.make()).resolve_bytes({0, 255, 10});
  ASSERT_EQ(s.count, 1);
  EXPECT_EQ(s.answers[0].kind, platform::AnswerKind::Bytes);
  EXPECT_EQ(s.answers[0].bytes, (Bytes{0, 255, 10}));
}

}  // namespace
}  // namespace nuvra::fw
