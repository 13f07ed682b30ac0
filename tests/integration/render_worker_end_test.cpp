// No worker outlives its export: a worker that stays after its last word is
// killed with its group once the job's final phase is older than the grace
// (shortened here to 5 s), and one that leaves a process outside its group
// holding its pipes does not keep the export waiting for their end. Either
// way "render-finished" comes, and no second export starts before it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "integration/render_fixture.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAnotherExport = "Another export is running. Cancel it or wait for it to finish.";

class RenderWorkerEnd : public RenderFixture {
 protected:
  RenderWorkerEnd() { extra_env["NUVRA_RENDER_GRACE_SECONDS"] = "5"; }
};

TEST_F(RenderWorkerEnd, NoWorkerOutlivesItsExport) {
  struct Case {
    const char* name;
    Json behaviour;
    std::string phase;
    Json error;
    bool held = false;  // the worker waits for "go" before it exits
  };
  const std::vector<Case> cases = {
      {"over-long line, then more writes",
       {{"mode", "oversized-line"}, {"stay", true}},
       "error",
       "The renderer response exceeded its limit."},
      {"error, then stays", {{"mode", "error-event"}, {"message", "GPU lost"}, {"stay", true}}, "error", "GPU lost"},
      {"done, then stays", {{"stay", true}}, "done", nullptr},
      {"a process of its own session holds its output",
       {{"mode", "grandchild"}},
       "error",
       "The renderer stopped before completing the export.",
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tag = std::to_string(n++);
    auto snapshot = timeline();
    snapshot["standInWorker"] = c.behaviour;
    snapshot["standInWorker"]["record"] = (out / ("record" + tag)).string();
    if (c.held) snapshot["standInWorker"]["holdUntil"] = (out / ("go" + tag)).string();
    auto job = start_ok(args(snapshot), out / ("w" + tag + ".mp4"));
    ASSERT_TRUE(job.is_object());
    const std::string id = job["id"];
    auto rec = wait_record(out / ("record" + tag));
    ASSERT_TRUE(rec.is_object());
    const int pid = rec["pid"];
    const int grandchild = rec["grandchild"].is_number() ? rec["grandchild"].get<int>() : -1;
    struct Reap {
      int pid;
      ~Reap() {
        if (pid > 0) ::kill(pid, SIGKILL);
      }
    } reap_grandchild{grandchild};

    if (c.held) {
      ASSERT_GT(grandchild, 0);
      EXPECT_NE(::getpgid(grandchild), pid) << "outside the worker's group";
      EXPECT_EQ(start(args(timeline()), (out / ("next" + tag + ".mp4")).string())["error"], kAnotherExport);
      write_file(out / ("go" + tag), "");
    }
    auto s = wait_final(id);
    const auto final_at = std::chrono::steady_clock::now();
    EXPECT_EQ(s["phase"], c.phase) << s.dump();
    EXPECT_EQ(s["error"], c.error);
    if (!c.held) {
      // Final, but its worker lives on: still one export at a time.
      EXPECT_EQ(start(args(timeline()), (out / ("next" + tag + ".mp4")).string())["error"], kAnotherExport);
      EXPECT_TRUE(process_running(pid)) << "refused while the worker lived";
    }

    EXPECT_TRUE(finished_event(id));
    EXPECT_FALSE(group_running(pid));
    EXPECT_LT(std::chrono::steady_clock::now() - final_at, std::chrono::seconds(20));
    auto quick = timeline();
    quick["standInWorker"] = {{"mode", "silent-exit"}};
    auto next = start_ok(args(quick), out / ("after" + tag + ".mp4"));
    ASSERT_TRUE(next.is_object()) << "accepted once the worker is gone";
    EXPECT_EQ(wait_final(next["id"])["phase"], "error");
    EXPECT_TRUE(finished_event(next["id"]));
  }
}

}  // namespace
}  // namespace nuvra::test
