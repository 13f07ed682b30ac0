/*
 * Checks the JSON form of upload events and each way a bearer request can end: no channel, an
 * answer, a blank answer, a timeout, a cancel or a failed send. Page stands in for the web page by
 * recording what the channel sends. Tests that answer or cancel first wait until Page has seen
 * needBearer, since by then the waiter is stored in the registry.
 */
#include "media_upload/hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "media_upload/registry.h"
#include "runtime/completion.h"

namespace nuvra::media_upload {
namespace {

using namespace std::chrono_literals;

// The total is the largest 64-bit unsigned value, so a detour through a signed integer or a double
// would change the digits and fail the comparison.
TEST(UploadEvent, CompactFormsWithTheEventKeyFirst) {
  EXPECT_EQ(UploadEvent::make_phase("presign").to_json().dump(), R"({"event":"phase","phase":"presign"})");
  EXPECT_EQ(UploadEvent::progress(1048576, 18446744073709551615ull).to_json().dump(),
            R"({"event":"progress","sent":1048576,"total":18446744073709551615})");
  EXPECT_EQ(UploadEvent::need_bearer().to_json().dump(), R"({"event":"needBearer"})");
}

TEST(UploadHooks, WithoutAChannelNothingIsSentAndNothingWaits) {
  auto reg = std::make_shared<UploadRegistry>();
  auto up = register_upload(reg, "n");
  UploadHooks hooks{"n", reg, std::nullopt};
  hooks.emit(UploadEvent::make_phase("presign"));
  auto t = rt::block_on(await_bearer_or_cancel(hooks, up->cancel, "start"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "start");
}

// The channel's callback captures this object, so a Page must outlive its channels. The mutex is
// needed because one thread sends while another polls count().
struct Page {
  std::mutex mu;
  std::vector<fw::Json> seen;
  bool deliver = true;
  fw::Channel channel() {
    return fw::Channel([this](fw::Json j) {
      std::lock_guard lk(mu);
      seen.push_back(std::move(j));
      return deliver;
    });
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

TEST(UploadHooks, AnswersDecideTheNextToken) {
  struct Case {
    const char* answer;  // nullptr: the page does not answer
    const char* expected;
  } cases[] = {
      {"fresh", "fresh"},
      {" \t\u3000", "start"},  // blanks only count as no bearer
      {nullptr, "start"},
  };
  for (const auto& c : cases) {
    auto reg = std::make_shared<UploadRegistry>();
    auto up = register_upload(reg, "h");
    Page page;
    UploadHooks hooks{"h", reg, page.channel()};
    std::optional<std::string> token;
    std::thread t([&] {
      // The wait is cut to 300 ms so that the case without an answer times out quickly instead of
      // taking the default 5 s.
      auto got = rt::block_on(hooks.request_bearer(up->cancel, 300ms));
      token = got && *got ? **got : std::string("start");
    });
    while (page.count() == 0) std::this_thread::sleep_for(1ms);
    if (c.answer) {
      EXPECT_TRUE(provide_bearer(*reg, "h", c.answer));
    }
    t.join();
    EXPECT_EQ(token, c.expected);
    EXPECT_EQ(page.seen.at(0).dump(), R"({"event":"needBearer"})");
    // No ending may leave a waiter behind: an answer takes it out in provide_bearer, a timeout in
    // request_bearer itself.
    EXPECT_TRUE(reg->bearer_waiters.lock().value()->empty());
    EXPECT_FALSE(provide_bearer(*reg, "h", "late"));  // after the deadline: dropped
  }
}

TEST(UploadHooks, CancelEndsTheBearerWaitAtOnce) {
  auto reg = std::make_shared<UploadRegistry>();
  auto up = register_upload(reg, "c");
  Page page;
  UploadHooks hooks{"c", reg, page.channel()};
  auto start = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    while (page.count() == 0) std::this_thread::sleep_for(1ms);
    cancel_upload(*reg, "c");
  });
  auto t = rt::block_on(await_bearer_or_cancel(hooks, up->cancel, "start"));
  canceller.join();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "cancelled: Upload cancelled");
  // The default wait is 5 s, so ending in under 1 s shows that the cancel signal and not the
  // timeout ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Already cancelled: no second bearer request is made.
  auto again = rt::block_on(await_bearer_or_cancel(hooks, up->cancel, "start"));
  EXPECT_FALSE(again);
  // Still the one needBearer from the first call: the second returns on the cancel check before it
  // reaches the channel.
  EXPECT_EQ(page.count(), 1u);
}

TEST(UploadHooks, AFailedSendEndsWithoutBearerAndLeavesTheWaiter) {
  auto reg = std::make_shared<UploadRegistry>();
  auto up = register_upload(reg, "f");
  Page page;
  page.deliver = false;
  UploadHooks hooks{"f", reg, page.channel()};
  auto start = std::chrono::steady_clock::now();
  auto t = rt::block_on(await_bearer_or_cancel(hooks, up->cancel, "start"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "start");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(reg->bearer_waiters.lock().value()->count("f"), 1u);
  // The sender is still in the table, but its receiver went away with the finished request, so the
  // send fails. The call also takes the stale entry out.
  EXPECT_FALSE(provide_bearer(*reg, "f", "x"));  // nobody listens any more
}

}  // namespace
}  // namespace nuvra::media_upload
