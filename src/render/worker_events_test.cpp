/*
 * Covers the way from one line of worker output to a changed RenderJob. The table test feeds raw
 * lines to parse_worker_event and looks only at what comes back. The JobEvents fixture skips the
 * parser: it builds events by hand, applies them to a fresh job and checks which fields moved and
 * which stayed. The last test applies events through a guarded job whose lock can fail.
 */
#include "render/worker_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace nuvra::render {
namespace {

// The variant indexes used here are 0 progress, 1 done, 2 cancelled and 3 error, so reordering the
// alternatives of WorkerEvent breaks the table.
struct LineCase {
  std::string line;
  int kind;  // -1 ignored, else the variant index
};

TEST(ParseWorkerEvent, LinesAcceptedAndIgnored) {
  // Accepted lines show that key order, surrounding whitespace and unknown keys don't matter, even
  // with a repeated key inside an unknown value. A repeated key that the parser knows makes the
  // line ignored. Counts must be written as whole numbers: 1.0 and -1 are ignored, and so are
  // 18446744073709551616, one past the largest 64-bit unsigned value, and a width of 4294967296,
  // one past the largest 32-bit one.
  const std::vector<LineCase> cases = {
      {R"({"type":"progress","stage":"rendering","progress":0.5,"renderedFrames":1,"encodedFrames":0,"totalFrames":10})",
       0},
      {R"({"stage":"encoding","progress":1,"renderedFrames":1,"encodedFrames":1,"totalFrames":10,"type":"progress"})"
       "\n",
       0},
      {R"({"type":"progress","stage":"x","progress":0.5,"renderedFrames":1,"encodedFrames":0,"totalFrames":10,"extra":[1,{"a":1,"a":2}]})",
       0},
      {R"({"type":"done","outputPath":"/o.mp4","size":10,"frames":3})", 1},
      {R"({"type":"done","outputPath":"/o.mp4","size":10,"frames":3,"width":null,"height":2,"fps":30})", 1},
      {R"({"type":"cancelled"})", 2},
      {R"( {"type":"cancelled","why":"user"} )"
       "\r\n",
       2},
      {R"({"type":"error","message":"boom"})", 3},
      {"\xEF\xBB\xBF"
       R"( {"type":"cancelled"})",
       2},  // the reader skips a byte-order mark
      // ignored
      {"plain text", -1},
      {"", -1},
      {" \t\r\n", -1},
      {"\xEF\xBB\xBF", -1},
      {R"({"type":"progressing"})", -1},
      {R"({"type":"Progress","stage":"rendering","progress":0.5,"renderedFrames":1,"encodedFrames":0,"totalFrames":10})",
       -1},
      {R"({"type":"progress","stage":"rendering","progress":0.5,"renderedFrames":1,"encodedFrames":0})", -1},
      {R"({"type":"progress","stage":"rendering","progress":"0.5","renderedFrames":1,"encodedFrames":0,"totalFrames":10})",
       -1},
      {R"({"type":"progress","stage":"rendering","progress":0.5,"renderedFrames":-1,"encodedFrames":0,"totalFrames":10})",
       -1},
      {R"({"type":"progress","stage":"rendering","progress":0.5,"renderedFrames":1.0,"encodedFrames":0,"totalFrames":10})",
       -1},
      {R"({"type":"progress","stage":"rendering","progress":0.5,"renderedFrames":18446744073709551616,"encodedFrames":0,"totalFrames":10})",
       -1},
      {R"({"type":"progress","stage":"rendering","stage":"encoding","progress":0.5,"renderedFrames":1,"encodedFrames":0,"totalFrames":10})",
       -1},
      {R"({"type":"cancelled","type":"cancelled"})", -1},
      {R"({"type":"done","outputPath":"/o.mp4","size":10,"frames":3,"width":4294967296})", -1},
      {R"({"type":"done","outputPath":"/o.mp4","size":10})", -1},
      {R"({"type":"done","outputPath":7,"size":10,"frames":3})", -1},
      {R"({"type":"error"})", -1},
      {R"({"type":"error","message":null})", -1},
      {R"({"type":"cancelled"} x)", -1},
      {R"({"type":"cancelled"}{"type":"cancelled"})", -1},
      {R"(["type","cancelled"])", -1},
      {R"({"type":null})", -1},
      {R"({"message":"no type"})", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = parse_worker_event(c.line);
    if (c.kind < 0) {
      EXPECT_FALSE(e);
    } else {
      // ASSERT leaves the test at once, which keeps the next line from reading an empty result;
      // the rows after a wrongly ignored line are then not run.
      ASSERT_TRUE(e);
      EXPECT_EQ(int(e->index()), c.kind);
    }
  }
  // Gives a height but no width, to show that each optional field is filled on its own.
  auto done = parse_worker_event(R"({"type":"done","outputPath":"/o.mp4","size":10,"frames":3,"height":2})");
  ASSERT_TRUE(done);
  const auto& d = std::get<DoneEvent>(*done);
  EXPECT_EQ(d.output_path, "/o.mp4");
  EXPECT_EQ(d.size, 10u);
  EXPECT_FALSE(d.width);
  EXPECT_EQ(d.height, 2u);
}

TEST(SameOutputPath, ComparesComponents) {
  EXPECT_TRUE(same_output_path("/a/b.mp4", "/a/b.mp4"));
  EXPECT_TRUE(same_output_path("/a//b.mp4", "/a/b.mp4"));
  EXPECT_TRUE(same_output_path("/a/./b.mp4", "/a/b.mp4"));
  EXPECT_TRUE(same_output_path("/a/b.mp4/", "/a/b.mp4"));
  EXPECT_FALSE(same_output_path("/a/c.mp4", "/a/b.mp4"));
  EXPECT_FALSE(same_output_path("/a/../a/b.mp4", "/a/b.mp4"));
  EXPECT_FALSE(same_output_path("a/b.mp4", "/a/b.mp4"));
  EXPECT_FALSE(same_output_path("./a/b.mp4", "a/b.mp4"));
}

// Uses `rendered` for both the rendered and the encoded count. A case where the two must differ
// has to build its ProgressEvent by hand.
ProgressEvent progress(double p, std::uint64_t rendered, std::uint64_t total, std::string stage = "rendering") {
  return ProgressEvent{std::move(stage), p, rendered, rendered, total};
}

class JobEvents : public ::testing::Test {
 protected:
  // The job has 10 frames, so an event needs a total of 10 to be accepted in the tests that use
  // it.
  RenderJob job = RenderJob::fresh("render-1", 10, "libx264");
  test::TempDir dir{"nuvra-render-events"};
  // Must stay below `dir`: members are initialized in the order they are declared, and this one
  // reads the folder's path.
  std::string out = (dir / "out.mp4").string();

  // `out` is passed as the path chosen for the export, the one a done event has to name.
  void apply(const WorkerEvent& e) { apply_worker_event(job, e, out); }
};

TEST_F(JobEvents, ProgressIsClampedAndNeverGoesBack) {
  // 0.99 is held at 0.95; in these tests only a done event brings the job to 1.0.
  apply(progress(0.99, 5, 10));
  EXPECT_EQ(job.phase, "rendering");
  EXPECT_DOUBLE_EQ(job.progress, 0.95);
  // A lower value leaves progress at 0.95, but the same event still moves the phase and the frame
  // count.
  apply(progress(0.5, 6, 10, "encoding"));
  EXPECT_EQ(job.phase, "encoding");
  EXPECT_DOUBLE_EQ(job.progress, 0.95);
  EXPECT_EQ(job.rendered_frames, 6u);
  // A negative value doesn't refuse the event: the count goes to 7 while progress stays. Infinity
  // and NaN are treated differently, as the next test shows.
  apply(progress(-1, 7, 10));
  EXPECT_DOUBLE_EQ(job.progress, 0.95);
  EXPECT_EQ(job.rendered_frames, 7u);
}

TEST_F(JobEvents, RefusedProgressChangesNothing) {
  // Starts from an accepted event so that a partly applied one would show: the refused events
  // carry 0.9 against 0.2 and mostly other frame counts than 2.
  apply(progress(0.2, 2, 10));
  const RenderJob before = job;
  // Each entry breaks one rule: a total other than 10, more rendered or encoded frames than the
  // total, a stage that the worker may not set or that differs in case, or a progress that isn't
  // finite.
  for (const auto& e : std::vector<ProgressEvent>{progress(0.9, 3, 11),
                                                  progress(0.9, 3, 9),
                                                  progress(0.9, 11, 10),
                                                  {"rendering", 0.9, 1, 11, 10},
                                                  progress(0.9, 3, 10, "cancelling"),
                                                  progress(0.9, 3, 10, "done"),
                                                  progress(0.9, 3, 10, "Rendering"),
                                                  progress(std::numeric_limits<double>::infinity(), 3, 10),
                                                  progress(std::numeric_limits<double>::quiet_NaN(), 3, 10)}) {
    // All of them go to the same job, so one that slipped through would make the later checks fail
    // too.
    apply(e);
    EXPECT_EQ(job.phase, before.phase);
    EXPECT_EQ(job.progress, before.progress);
    EXPECT_EQ(job.rendered_frames, before.rendered_frames);
  }
}

TEST_F(JobEvents, ProgressAfterCancelKeepsCancelling) {
  job.phase = "cancelling";
  // Only the phase is held back after a cancel request; frames and progress go on counting.
  apply(progress(0.4, 4, 10, "encoding"));
  EXPECT_EQ(job.phase, "cancelling");
  EXPECT_EQ(job.rendered_frames, 4u);
  EXPECT_DOUBLE_EQ(job.progress, 0.4);
}

TEST_F(JobEvents, ErrorKeepsTheFirst2000Characters) {
  std::string msg;
  // 2500 characters make 5000 bytes. The limit counts characters, so 2000 of them remain, which is
  // 4000 bytes; a limit in bytes would give another size.
  for (int i = 0; i < 2500; ++i) msg += "\xc3\xa9";  // é: two bytes, one character
  apply(ErrorEvent{msg});
  EXPECT_EQ(job.phase, "error");
  ASSERT_TRUE(job.error);
  EXPECT_EQ(job.error->size(), 4000u);
  // This message would be cut to 2000 bytes, so a size that is still 4000 proves the first message
  // was kept.
  apply(ErrorEvent{std::string(5000, 'x')});
  EXPECT_EQ(job.error->size(), 4000u);  // final: unchanged
}

TEST_F(JobEvents, DoneIsCheckedAgainstTheFile) {
  test::write_file(out, std::string(100, 'v'));
  // The doubled slash spells the same file differently. The job accepts it and keeps the event's
  // spelling, not that of `out`.
  DoneEvent d{dir.path().string() + "//out.mp4", 100, 10, 320, 240, std::nullopt};
  apply(d);
  EXPECT_EQ(job.phase, "done");
  EXPECT_DOUBLE_EQ(job.progress, 1.0);
  EXPECT_EQ(job.output_path, d.output_path);
  EXPECT_EQ(job.size, 100u);
  EXPECT_EQ(job.width, 320u);
  EXPECT_FALSE(job.fps);
  // No progress event came before, so both counts are filled in by the done event itself.
  EXPECT_EQ(job.rendered_frames, 10u);
  EXPECT_EQ(job.encoded_frames, 10u);
  EXPECT_FALSE(job.error);
}

TEST_F(JobEvents, BadAcknowledgementsFailTheJob) {
  test::write_file(out, std::string(100, 'v'));
  test::write_file(dir / "other.mp4", std::string(100, 'v'));
  test::write_file(dir / "empty.mp4", "");
  // `chosen` equals the event's own path except in the first case. Otherwise the path comparison
  // alone could fail a case that is meant to test the size, the frame count or the kind of file.
  struct Case {
    const char* why;
    DoneEvent event;
    std::string chosen;
  };
  // The file holds 100 bytes and the job 10 frames, so 101 bytes or 9 frames is already a
  // mismatch.
  const std::vector<Case> cases = {
      {"another file", {(dir / "other.mp4").string(), 100, 10}, out},
      {"size 0", {(dir / "empty.mp4").string(), 0, 10}, (dir / "empty.mp4").string()},
      {"file still smaller", {out, 101, 10}, out},
      {"frames of the timeline differ", {out, 100, 9}, out},
      {"no file", {(dir / "missing.mp4").string(), 100, 10}, (dir / "missing.mp4").string()},
      {"a folder", {dir.path().string(), 100, 10}, dir.path().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RenderJob j = RenderJob::fresh("render-2", 10, "libx264");
    apply_worker_event(j, c.event, c.chosen);
    EXPECT_EQ(j.phase, "error");
    EXPECT_EQ(j.error, std::string(kInvalidAcknowledgement));
    EXPECT_FALSE(j.output_path);
  }
}

TEST_F(JobEvents, FramesAreThoseOfTheOutputAtTheOptionsFrameRate) {
  // 300 timeline frames at 30 fps exported at 60 fps: 600 output frames,
  // counted for the page in the timeline's frames, never past totalFrames.
  RenderJob j = RenderJob::fresh("render-3", 300, "libx264", 600);
  // The worker must report totals in output frames. A total of 300 doesn't match the expected 600,
  // so the event is dropped and the job stays in its first phase.
  apply_worker_event(j, progress(0.5, 300, 300), out);
  EXPECT_EQ(j.phase, "preparing") << "the timeline's count is not the output's";
  EXPECT_EQ(j.rendered_frames, 0u);
  // Scaled to the timeline: 300 * 300 / 600 = 150.
  apply_worker_event(j, progress(0.5, 300, 600), out);
  EXPECT_EQ(j.rendered_frames, 150u);
  // Scaling rounds down: 451 * 300 / 600 is 225.5 and gives 225, while 600 gives exactly 300.
  apply_worker_event(j, ProgressEvent{"encoding", 0.9, 600, 451, 600}, out);
  EXPECT_EQ(j.rendered_frames, 300u);
  EXPECT_EQ(j.encoded_frames, 225u);
  test::write_file(out, "data");
  // The done event is also checked in output frames, 600 here, while total_frames keeps the
  // timeline's 300.
  apply_worker_event(j, DoneEvent{out, 4, 600}, out);
  EXPECT_EQ(j.phase, "done");
  EXPECT_EQ(j.total_frames, 300u);
  EXPECT_EQ(j.rendered_frames, 300u);
  EXPECT_EQ(j.encoded_frames, 300u);

  // Half the rate: 150 output frames; and a rate so low the output has none.
  RenderJob half = RenderJob::fresh("render-3", 300, "libx264", 150);
  // Here the scaling goes up: 75 * 300 / 150 = 150.
  apply_worker_event(half, progress(0.5, 75, 150), out);
  EXPECT_EQ(half.rendered_frames, 150u);
  RenderJob none = RenderJob::fresh("render-3", 1, "libx264", 0);
  // With no output frames there is nothing to divide by; the event is still accepted and the count
  // stays 0.
  apply_worker_event(none, progress(0.5, 0, 0), out);
  EXPECT_EQ(none.phase, "rendering");
  EXPECT_EQ(none.rendered_frames, 0u);
}

TEST_F(JobEvents, FinalPhasesNeverChange) {
  test::write_file(out, "data");
  const std::vector<WorkerEvent> later = {progress(0.5, 1, 10), DoneEvent{out, 4, 10}, CancelledEvent{},
                                          ErrorEvent{"late"}};
  for (const char* final_phase : {"cancelled", "error", "done"}) {
    for (const auto& e : later) {
      // Every pair of final phase and late event gets a new job, so no pair can hide the effect of
      // another.
      RenderJob j = RenderJob::fresh("render-4", 10, "libx264");
      j.phase = final_phase;
      const RenderJob before = j;
      apply_worker_event(j, e, out);
      // Failures raised outside the worker's events are held to the same rule.
      fail_render_job(j, "later failure");
      EXPECT_EQ(j.phase, before.phase);
      EXPECT_EQ(j.error, before.error);
      EXPECT_EQ(j.progress, before.progress);
    }
  }
}

TEST_F(JobEvents, CancelledFromAnyWorkingPhase) {
  // "cancelled" is accepted even where no cancel was asked for, and it leaves no error behind.
  for (const char* p : {"preparing", "rendering", "cancelling"}) {
    RenderJob j = RenderJob::fresh("render-5", 10, "libx264");
    j.phase = p;
    apply_worker_event(j, CancelledEvent{}, out);
    EXPECT_EQ(j.phase, "cancelled");
    EXPECT_FALSE(j.error);
  }
  // The fixture's job has seen no event yet, so this is a failure before any worker progress.
  fail_render_job(job, "Media preparation failed");
  EXPECT_EQ(job.phase, "error");
  EXPECT_EQ(job.error, "Media preparation failed");
}

TEST(GuardedJobEvents, AFailedLockDropsTheEvent) {
  rt::Guarded<RenderJob> job(RenderJob::fresh("render-6", 10, "libx264"));
  apply_worker_event(job, progress(0.5, 5, 10), "/x");
  {
    // The block gives the lock back before the calls below work on the same job.
    auto g = job.lock();
    ASSERT_TRUE(g);
    EXPECT_EQ((*g)->rendered_frames, 5u);
  }
  // From here on lock() fails. Both calls must simply return; the job can't be read afterwards, so
  // the test can show no more than that.
  job.poison();
  apply_worker_event(job, ErrorEvent{"x"}, "/x");
  fail_render_job(job, "y");
  EXPECT_FALSE(job.lock());
}

}  // namespace
}  // namespace nuvra::render
