// The job commands in this process, with the real command table, over a
// registry the test fills itself.
#include <gtest/gtest.h>

#include <filesystem>

#include "framework/compiled.h"
#include "local_files/state.h"
#include "platform/bridge.h"
#include "render/state.h"
#include "runtime/secret_testing.h"
#include "shell/app_main.h"
#include "support/app_harness.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_bundle.h"

namespace nuvra::shell {
namespace {

namespace fs = std::filesystem;
using namespace render;
using fw::Json;
using test::AppHarness;

class JobCommands : public ::testing::Test {
 protected:
  // The harness is built in the body, after the members are initialised, so the application starts
  // with the private home already in its environment.
  JobCommands() {
    h_ =
        std::make_unique<AppHarness>(shell::assemble_builder(), fw::compiled_config(), test::minimal_bundle().bundle());
  }

  // Registers a job; the receiver stays with the test (the job's thread).
  SharedJob add(const RenderJob& job, std::optional<CancelReceiver>* receiver = nullptr,
                std::shared_ptr<BearerSlot>* bearer = nullptr) {
    // Adding a job under an id that is already registered replaces the earlier entry.
    auto jobs = h_->app().state().get<RenderJobs>();
    // The sending end goes into the registry. Unless the caller asks for the receiving end, it is
    // destroyed when this function returns, and the job then looks to a cancel like one whose
    // thread has ended.
    auto [tx, rx] = cancel_channel();
    // The registry and the test hold the same guarded job, so what a test does through the
    // returned pointer is seen by the commands. The RenderJob passed in is copied and can be
    // reused.
    auto shared = std::make_shared<rt::Guarded<RenderJob>>(job);
    auto slot = std::make_shared<BearerSlot>("key");
    (**jobs->jobs.lock())[job.id] = RenderJobEntry{tx, shared, slot};
    if (receiver) *receiver = std::move(rx);
    if (bearer) *bearer = slot;
    return shared;
  }

  // A finished job whose numbers agree with each other: all 30 frames rendered and encoded, and
  // progress at 1. No file is created; a test that needs one writes it at the given path.
  RenderJob done_job(const std::string& id, const fs::path& file) {
    auto j = RenderJob::fresh(id, 30, "libx264");
    j.phase = "done";
    j.progress = 1;
    j.rendered_frames = j.encoded_frames = 30;
    j.output_path = file.string();
    j.size = 4;
    j.width = 320;
    j.height = 240;
    j.fps = 30;
    return j;
  }

  AppHarness::Answer call(const std::string& cmd, Json args) {
    auto a = h_->wait_answer(h_->call(cmd, std::move(args)));
    if (!a) throw std::runtime_error(cmd + " gave no answer");
    return *a;
  }
  static bool rejected(const AppHarness::Answer& a) { return a.kind == platform::AnswerKind::Error; }

  // Returns a copy made while the record is locked, so the caller can inspect it after the lock is
  // gone.
  std::deque<fs::path> written() {
    auto lf = h_->app().state().get<local_files::LocalFiles>();
    return (*lf->record.lock())->written;
  }

  // Members are destroyed in reverse order: the application goes first, then the environment is
  // restored, and the folder is removed last. Moving h_ above the other two would leave it running
  // without its home.
  test::TempDir home_{"nuvra-render-home"};
  test::ScopedEnv env_{test::private_home_env(home_.path())};
  std::unique_ptr<AppHarness> h_;
};

TEST_F(JobCommands, UnknownIds) {
  for (const char* cmd : {"render_status", "render_cancel"}) {
    auto a = call(cmd, {{"id", "render-1"}});
    ASSERT_TRUE(rejected(a)) << cmd;
    EXPECT_EQ(a.value, "That export job was not found");
  }
  auto out = call("render_output_action", {{"id", "render-1"}, {"action", "open"}});
  EXPECT_TRUE(rejected(out));
  EXPECT_EQ(out.value, "That export job was not found");
  auto bearer = call("render_provide_bearer", {{"id", "render-1"}, {"bearer", "fresh"}});
  // An unknown id is an ordinary `false` here, not an error as with the other three commands.
  EXPECT_FALSE(rejected(bearer));
  EXPECT_EQ(bearer.value, false);
}

TEST_F(JobCommands, StatusOfFreshAndFinishedJobs) {
  add(RenderJob::fresh("render-7", 300, "libx264"));
  auto fresh = call("render_status", {{"id", "render-7"}});
  ASSERT_FALSE(rejected(fresh));
  // Compares the serialised text and not the parsed values, which also fixes the key order, the
  // explicit nulls and the number formats: progress is written as 0.0 while frame counts are
  // integers.
  EXPECT_EQ(fresh.value.dump(),
            R"({"id":"render-7","phase":"preparing","progress":0.0,"renderedFrames":0,"encodedFrames":0,)"
            R"("totalFrames":300,"encoder":"libx264","outputPath":null,"size":null,"width":null,"height":null,)"
            R"("fps":null,"error":null})");
  add(done_job("render-8", "/x/clip.mp4"));
  auto done = call("render_status", {{"id", "render-8"}});
  EXPECT_EQ(done.value.dump(),
            R"({"id":"render-8","phase":"done","progress":1.0,"renderedFrames":30,"encodedFrames":30,)"
            R"("totalFrames":30,"encoder":"libx264","outputPath":"/x/clip.mp4","size":4,"width":320,)"
            R"("height":240,"fps":30,"error":null})");
  auto poisoned = add(RenderJob::fresh("render-9", 1, "gif"));
  // Poisons the job through the handle shared with the registry. The status command must then
  // answer with a text of its own instead of the job's contents.
  poisoned->poison();
  auto busy = call("render_status", {{"id", "render-9"}});
  EXPECT_EQ(busy.value, "Export status is busy");
}

TEST_F(JobCommands, CancelReachesARunningJobOnly) {
  std::optional<CancelReceiver> rx;
  add(RenderJob::fresh("render-10", 10, "libx264"), &rx);
  auto a = call("render_cancel", {{"id", "render-10"}});
  ASSERT_FALSE(rejected(a));
  EXPECT_TRUE(a.value.is_null());
  // The null answer alone would not prove delivery. Taking the signal from the receiver shows that
  // it reached the end a job's thread would hold.
  EXPECT_TRUE(rx->try_take());
  rx.reset();  // the job's thread ended
  auto stopped = call("render_cancel", {{"id", "render-10"}});
  EXPECT_TRUE(rejected(stopped));
  EXPECT_EQ(stopped.value, "The export has already stopped");
  // Neither cancel changed the phase: the command only sends a signal, and no thread is here to
  // act on it.
  EXPECT_EQ(call("render_status", {{"id", "render-10"}}).value["phase"], "preparing");
}

TEST_F(JobCommands, ProvideBearer) {
  std::shared_ptr<BearerSlot> slot;
  add(RenderJob::fresh("render-11", 10, "libx264"), nullptr, &slot);
  // U+3000 is the ideographic space, so blankness is judged by Unicode white space and not only by
  // ASCII. A blank bearer is answered with false and leaves the stored "key" in place.
  EXPECT_EQ(call("render_provide_bearer", {{"id", "render-11"}, {"bearer", " \t\u3000 "}}).value, false);
  EXPECT_EQ(slot->read(), "key");
  EXPECT_EQ(call("render_provide_bearer", {{"id", "render-11"}, {"bearer", " new "}}).value, true);
  // The outer spaces are still there: trimming serves only to detect a blank value, and what is
  // stored is the text as given.
  EXPECT_EQ(slot->read(), " new ");
}

// After its preparation the job's slot is closed: a late bearer is refused
// and overwritten, not kept until the job is pruned.
TEST_F(JobCommands, LateBearerIsDroppedAndWiped) {
  std::shared_ptr<BearerSlot> slot;
  add(RenderJob::fresh("render-12", 10, "libx264"), nullptr, &slot);
  ASSERT_TRUE(slot->close());
  std::vector<std::string> wiped;
  // Installed after the job was added and its slot closed, so wipes made during those steps are
  // not recorded. The observer refers to the local `wiped` and therefore has to be removed before
  // this test returns.
  rt::set_wipe_observer_for_tests([&](std::string_view s) { wiped.emplace_back(s); });
  EXPECT_EQ(call("render_provide_bearer", {{"id", "render-12"}, {"bearer", "late"}}).value, false);
  // No job has this id, so there is no slot to refuse the bearer. It must be wiped all the same.
  EXPECT_EQ(call("render_provide_bearer", {{"id", "render-99"}, {"bearer", "stray"}}).value, false);
  rt::set_wipe_observer_for_tests({});
  EXPECT_EQ(slot->read(), "");
  // An exact match: both values are seen whole, once each and in the order of the calls, with no
  // other wipe reported in between.
  EXPECT_EQ(wiped, (std::vector<std::string>{"late", "stray"}));
}

TEST_F(JobCommands, OutputActions) {
  const fs::path file = home_ / "out" / "clip.mp4";
  // "data" is four bytes long, the size that done_job records.
  test::write_file(file, "data");
  add(done_job("render-12", file));
  auto job = RenderJob::fresh("render-13", 10, "libx264");
  job.phase = "error";
  job.error = "boom";
  add(job);
  // Changing `job` now does not touch render-13, because add() stored a copy. Only the id and the
  // phase are replaced, so render-14 keeps the error text.
  job.id = "render-14";
  job.phase = "cancelled";
  add(job);
  for (const char* id : {"render-13", "render-14"}) {
    auto a = call("render_output_action", {{"id", id}, {"action", "register"}});
    EXPECT_EQ(a.value, "That export has not finished.") << id;
  }

  auto reg = call("render_output_action", {{"id", "render-12"}, {"action", "register"}});
  ASSERT_FALSE(rejected(reg)) << reg.value.dump();
  // The answer is the path as the job holds it, whereas the list of written files receives the
  // canonical path, with symbolic links resolved. The two can differ when the home lies behind a
  // link.
  EXPECT_EQ(reg.value, file.string());
  ASSERT_FALSE(written().empty());
  EXPECT_EQ(written().front(), fs::canonical(file));

  auto open = call("render_output_action", {{"id", "render-12"}, {"action", "open"}});
  ASSERT_FALSE(rejected(open)) << open.value.dump();
  EXPECT_TRUE(open.value.is_null());
  EXPECT_TRUE(h_->wait_report([](const Json& j) { return j.value("platform", "") == "open"; }));
  auto reveal = call("render_output_action", {{"id", "render-12"}, {"action", "reveal"}});
  EXPECT_TRUE(reveal.value.is_null());
  auto shown = h_->wait_report([](const Json& j) { return j.value("platform", "") == "reveal"; });
  ASSERT_TRUE(shown);
  // Revealing also hands the platform the canonical path, not the one stored in the job.
  EXPECT_EQ((*shown)["path"], fs::canonical(file).string());

  // Action names are case-sensitive. The call is refused while its arguments are read, before any
  // job is looked up, although render-12 exists and is done.
  auto capital = call("render_output_action", {{"id", "render-12"}, {"action", "Open"}});
  EXPECT_TRUE(rejected(capital));
  EXPECT_NE(capital.value.get<std::string>().find("invalid args `action`"), std::string::npos);

  // The job still says "done" afterwards, so the refusal below shows that the file is looked for
  // at the time of each action and not taken from the job's state.
  fs::remove(file);
  auto gone = call("render_output_action", {{"id", "render-12"}, {"action", "open"}});
  EXPECT_EQ(gone.value, "The exported file is no longer there. It may have been moved or deleted.");
}

}  // namespace
}  // namespace nuvra::shell
