/*
 * Tests the registry's promises on ids, early cancels, bearer delivery and failed locks, each with
 * a registry of its own so that no state carries over except the default id counter. The bearer
 * tests run request_bearer on a second thread and use a channel that counts its sends to know when
 * the waiter is stored. The returned registration must be kept in a variable while the upload
 * should count as running, since its destructor frees the id.
 */
#include "media_upload/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "media_upload/hooks.h"
#include "runtime/completion.h"

namespace nuvra::media_upload {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<UploadRegistry> fresh() { return std::make_shared<UploadRegistry>(); }

TEST(UploadRegistry, DefaultIdsCountUpInRegistrationOrder) {
  auto reg = fresh();
  auto a = register_upload(reg, std::nullopt);
  auto b = register_upload(reg, std::nullopt);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->id.rfind("anonymous-upload-", 0), 0u);
  // The prefix is 17 characters long, so the rest is the number. The test compares the two ids
  // with each other and not with 0, because the counter is shared by the whole process and other
  // tests may have advanced it.
  auto n = std::stoull(a->id.substr(17));
  EXPECT_EQ(b->id, "anonymous-upload-" + std::to_string(n + 1));
}

TEST(UploadRegistry, IdInUseIsRefusedUntilReleased) {
  auto reg = fresh();
  auto first = register_upload(reg, "u1");
  ASSERT_TRUE(first);
  auto second = register_upload(reg, "u1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "invalid_argument: that upload id is already in use");
  // Ids are exact texts: no trimming, case matters, the empty id is an id.
  EXPECT_TRUE(register_upload(reg, "U1"));
  // This registration is a temporary and is released at the end of the statement, as is the one
  // before it.
  EXPECT_TRUE(register_upload(reg, ""));
  first->registration.release();
  EXPECT_TRUE(register_upload(reg, "u1"));
}

TEST(UploadRegistry, EarlyCancelMarksTheLaterUploadAndIsConsumedWhole) {
  auto reg = fresh();
  EXPECT_FALSE(cancel_upload(*reg, "e1"));
  EXPECT_FALSE(cancel_upload(*reg, "other"));
  // The id is queued a second time on purpose, to show that registering removes every copy and not
  // just the first.
  EXPECT_FALSE(cancel_upload(*reg, "e1"));
  auto up = register_upload(reg, "e1");
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->cancel.is_cancelled());
  auto queue = reg->early_cancels.lock();
  ASSERT_TRUE(queue);
  EXPECT_EQ(std::deque<std::string>({"other"}), **queue);  // both "e1" gone, the rest in order
}

TEST(UploadRegistry, EarlyCancelQueueKeepsTheLatest256) {
  auto reg = fresh();
  // The 257 ids exceed the limit of 256 by one: the last push drops id0, and id1 becomes the
  // oldest one kept.
  for (int i = 0; i < 257; ++i) cancel_upload(*reg, "id" + std::to_string(i));
  auto oldest = register_upload(reg, "id0");
  auto kept = register_upload(reg, "id1");
  ASSERT_TRUE(oldest && kept);
  EXPECT_FALSE(oldest->cancel.is_cancelled());
  EXPECT_TRUE(kept->cancel.is_cancelled());
}

TEST(UploadRegistry, CancelOfARunningUploadSignalsItEveryTime) {
  auto reg = fresh();
  auto up = register_upload(reg, "r");
  ASSERT_TRUE(up);
  EXPECT_TRUE(cancel_upload(*reg, "r"));
  EXPECT_TRUE(up->cancel.is_cancelled());
  EXPECT_TRUE(cancel_upload(*reg, "r"));
  // A cancel that finds its upload running must not also be queued, or it would cancel the next
  // upload with the same id.
  EXPECT_TRUE((*reg->early_cancels.lock())->empty());
}

// Either order must end in a cancelled upload. If the cancel runs first it queues the id and the
// registration consumes it; if the registration runs first the cancel finds the entry. Repeating
// it 300 times gives the threads a chance to meet in both orders.
TEST(UploadRegistry, CancelRacingRegistrationIsNeverLost) {
  for (int i = 0; i < 300; ++i) {
    auto reg = fresh();
    std::atomic<bool> found{false};
    std::thread canceller([&] { found = cancel_upload(*reg, "race"); });
    auto up = register_upload(reg, "race");
    canceller.join();
    ASSERT_TRUE(up);
    // The message tells which order the failing round took: found is true when the cancel saw a
    // running upload.
    ASSERT_TRUE(up->cancel.is_cancelled()) << "iteration " << i << (found ? " (found running)" : " (queued)");
  }
}

TEST(UploadRegistry, ProvideBearerReachesOnlyAWaitingUpload) {
  auto reg = fresh();
  // Nobody waits under this id yet. A bearer that comes too soon is refused and not stored for
  // later.
  EXPECT_FALSE(provide_bearer(*reg, "b", "tok"));
  auto up = register_upload(reg, "b");
  ASSERT_TRUE(up);
  std::atomic<int> asked{0};
  UploadHooks hooks{"b", reg, fw::Channel([&](fw::Json) {
                      ++asked;
                      return true;
                    })};
  std::optional<std::string> got;
  std::thread waiter([&] { got = *rt::block_on(hooks.request_bearer(up->cancel)); });
  while (asked == 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(provide_bearer(*reg, "b", " fresh "));
  // The first answer took the sender out of the table, so a second one has no one to go to.
  EXPECT_FALSE(provide_bearer(*reg, "b", "again"));
  waiter.join();
  EXPECT_EQ(got, std::optional<std::string>(" fresh "));  // passed on untrimmed
}

TEST(UploadRegistry, ReleaseEndsAPendingBearerWait) {
  auto reg = fresh();
  auto up = register_upload(reg, "w");
  ASSERT_TRUE(up);
  std::atomic<int> asked{0};
  UploadHooks hooks{"w", reg, fw::Channel([&](fw::Json) {
                      ++asked;
                      return true;
                    })};
  // Starts with a value so that the check for none below proves the request returned none, rather
  // than never having assigned a result.
  std::optional<std::string> got = "unset";
  auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] { got = *rt::block_on(hooks.request_bearer(up->cancel)); });
  while (asked == 0) std::this_thread::sleep_for(1ms);
  up->registration.release();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
  // The request uses the default wait of 5 s, so a finish within 2 s shows that dropping the
  // sender ended it and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(register_upload(reg, "w"));  // the id is free again
}

// Poisoning marks a lock as failed, so that taking it yields nothing. Each block fails one table
// and checks that the calls depending on it give their fallback answer while the other tables keep
// working.
TEST(UploadRegistry, FailedLocksNeverCrashAndDegradeAsDocumented) {
  {
    auto reg = fresh();
    reg->running.poison();
    auto up = register_upload(reg, "x");
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error(), "busy: Nuvra is busy");
    EXPECT_FALSE(cancel_upload(*reg, "x"));  // queued as if nothing ran
    EXPECT_EQ(std::deque<std::string>({"x"}), **reg->early_cancels.lock());
  }
  {
    auto reg = fresh();
    cancel_upload(*reg, "y");
    reg->early_cancels.poison();
    auto up = register_upload(reg, "y");
    // The upload still starts when the early cancels cannot be read; the cancel queued for "y" is
    // then lost.
    ASSERT_TRUE(up);
    EXPECT_FALSE(up->cancel.is_cancelled());  // no early-cancel check
    EXPECT_FALSE(cancel_upload(*reg, "z"));
  }
  {
    auto reg = fresh();
    reg->bearer_waiters.poison();
    EXPECT_FALSE(provide_bearer(*reg, "q", "t"));
    // Must simply return when the table cannot be locked, since release calls it on every upload's
    // way out.
    remove_bearer_waiter(*reg, "q");
    auto up = register_upload(reg, "q");
    ASSERT_TRUE(up);
    UploadHooks hooks{"q", reg, fw::Channel([](fw::Json) { return true; })};
    auto got = rt::block_on(hooks.request_bearer(up->cancel));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt);  // ends at once with no bearer
  }
  {
    auto reg = fresh();
    auto up = register_upload(reg, "k");
    ASSERT_TRUE(up);
    (**reg->bearer_waiters.lock()).emplace("k", BearerSender());
    reg->running.poison();
    // The two removals are independent: failing to lock `running` skips only the first, so a
    // pending bearer wait would still be ended.
    up->registration.release();  // entry stays, the waiter is still removed
    EXPECT_TRUE(reg->bearer_waiters.lock().value()->empty());
  }
}

}  // namespace
}  // namespace nuvra::media_upload
