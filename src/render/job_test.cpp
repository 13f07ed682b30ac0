/*
 * Checks the pieces a render job is shared through: the status JSON, the cancel channel, the
 * bearer slot and the registry rules for active and finished jobs. The tests pin what happens when
 * a lock is poisoned or one end of a channel has gone, since the export thread and the commands
 * rely on those answers.
 */
#include "render/job.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "render/state.h"
#include "runtime/secret_testing.h"

namespace nuvra::render {
namespace {

using namespace std::chrono_literals;

TEST(RenderStatus, FreshJobHasEveryMemberInOrder) {
  auto j = RenderJob::fresh("render-1", 300, "libx264");
  // The comparison is on the dumped text, so a reordered member fails it as surely as a wrong
  // value. Unset members appear as null instead of being left out.
  EXPECT_EQ(serialize_render_status(j).dump(),
            R"({"id":"render-1","phase":"preparing","progress":0.0,"renderedFrames":0,"encodedFrames":0,)"
            R"("totalFrames":300,"encoder":"libx264","outputPath":null,"size":null,"width":null,"height":null,)"
            R"("fps":null,"error":null})");
}

TEST(RenderStatus, FinishedJobKeepsTheOrder) {
  auto j = RenderJob::fresh("render-2", 3, "gif");
  j.phase = "done";
  j.progress = 1.0;
  j.rendered_frames = j.encoded_frames = 3;
  j.output_path = "/tmp/a.gif";
  j.size = 12;
  j.width = 320;
  j.height = 240;
  // A whole rate is written as 30, while progress 1.0 keeps its fraction.
  j.fps = 30;
  EXPECT_EQ(serialize_render_status(j).dump(),
            R"({"id":"render-2","phase":"done","progress":1.0,"renderedFrames":3,"encodedFrames":3,)"
            R"("totalFrames":3,"encoder":"gif","outputPath":"/tmp/a.gif","size":12,"width":320,"height":240,)"
            R"("fps":30,"error":null})");
}

TEST(CancelChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = cancel_channel();
  EXPECT_FALSE(rx.try_take());
  // Requests queue up: two sends give exactly two successful takes, and the third take finds
  // nothing.
  EXPECT_TRUE(tx.send());
  EXPECT_TRUE(tx.send());
  EXPECT_TRUE(rx.try_take());
  EXPECT_TRUE(rx.try_take());
  EXPECT_FALSE(rx.try_take());
  std::thread later([&tx = tx] { tx.send(); });
  // The wait covers a send from another thread, whether it comes before or during the wait; 60
  // seconds is only the upper bound.
  EXPECT_TRUE(rx.take_for(60s));
  later.join();
  { CancelReceiver gone = std::move(rx); }
  EXPECT_FALSE(tx.send());
  // A default sender has no receiver, so its send fails like one whose receiver was destroyed.
  EXPECT_FALSE(CancelSender().send());
}

TEST(BearerSlot, ReplaceAndAFailedLock) {
  BearerSlot slot("key");
  EXPECT_EQ(slot.read(), "key");
  EXPECT_TRUE(slot.replace("fresh"));
  EXPECT_EQ(slot.read(), "fresh");
  // Poisoning makes later locks fail; both reading and replacing must then report failure instead
  // of throwing.
  slot.guarded().poison();
  EXPECT_FALSE(slot.read());
  EXPECT_FALSE(slot.replace("x"));
}

// Closed when the preparation ends: its text and every later one are
// overwritten, none is kept.
TEST(BearerSlot, ClosedSlotKeepsNothing) {
  std::vector<std::string> wiped;
  rt::set_wipe_observer_for_tests([&](std::string_view s) { wiped.emplace_back(s); });
  BearerSlot slot("key");
  EXPECT_TRUE(slot.replace("fresh"));
  EXPECT_TRUE(slot.close());
  // A closed slot reads as empty text, which differs from the missing value a failed lock gives.
  EXPECT_EQ(slot.read(), "");
  EXPECT_FALSE(slot.replace("late"));
  EXPECT_EQ(slot.read(), "");
  // The observer refers to the local vector, so it is removed before that vector goes out of
  // scope.
  rt::set_wipe_observer_for_tests({});
  // One wipe for each text: "key" when replaced, "fresh" on closing, "late" when refused.
  EXPECT_EQ(wiped, (std::vector<std::string>{"key", "fresh", "late"}));
}

// Builds an entry whose sender has no receiver, as if its thread had ended, so that the phase
// alone decides whether the job is active.
RenderJobEntry entry(const char* phase) {
  auto job = RenderJob::fresh("id", 1, "libx264");
  job.phase = phase;
  return RenderJobEntry{CancelSender(), std::make_shared<rt::Guarded<RenderJob>>(job), std::make_shared<BearerSlot>()};
}

TEST(RenderRegistry, ActiveTestAndPruning) {
  RenderJobMap jobs;
  EXPECT_FALSE(any_render_job_active(jobs));
  jobs["a"] = entry("done");
  jobs["b"] = entry("error");
  jobs["c"] = entry("cancelled");
  EXPECT_FALSE(any_render_job_active(jobs));
  for (const char* active : {"preparing", "rendering", "encoding", "validating", "cancelling"}) {
    jobs["x"] = entry(active);
    EXPECT_TRUE(any_render_job_active(jobs)) << active;
  }
  // Puts "x" back to a final phase, so that only the poisoned entry can make the next check true.
  jobs["x"] = entry("done");
  jobs["poisoned"] = entry("done");
  jobs["poisoned"].job->poison();
  EXPECT_TRUE(any_render_job_active(jobs));  // unreadable counts as active
  jobs["running"] = entry("rendering");
  prune_finished_render_jobs(jobs);
  // Of six entries, a, b, c and x are finished and go; the unreadable one and the running one
  // stay.
  EXPECT_EQ(jobs.size(), 2u);
  EXPECT_TRUE(jobs.count("poisoned"));
  EXPECT_TRUE(jobs.count("running"));
  EXPECT_EQ(jobs_busy_error(), "Renderer jobs are busy");
}

// A final job whose thread still holds its cancel channel may have a worker
// alive: no second export until the thread lets go.
TEST(RenderRegistry, FinalJobWhoseThreadRunsIsActive) {
  RenderJobMap jobs;
  auto [sender, receiver] = cancel_channel();
  jobs["done"] = entry("done");
  // The entry's sender copy shares the channel with the local receiver, which stands in for the
  // job's thread.
  jobs["done"].cancel = sender;
  EXPECT_TRUE(any_render_job_active(jobs));
  receiver.close();
  EXPECT_FALSE(any_render_job_active(jobs));
}

}  // namespace
}  // namespace nuvra::render
