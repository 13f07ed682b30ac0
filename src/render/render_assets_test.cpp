/*
 * Runs the preparation against a local HTTPS server and checks its outcome, the requests sent and
 * what is left on disk. The fixture scripts the server's answers and supplies the bearer and the
 * cancel request, which some tests change from a second thread once a given request has arrived.
 * The last test drives PrepareWatch alone, with a clock set by hand.
 */
#include "render/render_assets.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "render/prepare_watch.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/thread_refusal.h"
#include "support/wait.h"

namespace nuvra::render {
namespace {

using fw::Json;
using test::HttpsServer;
using test::Reply;
using namespace std::chrono_literals;

constexpr const char* kPlanPath = "/v1/assets/render-plan";

// One video layer for each source, in the order given; repeated sources are kept so that their
// merging can be tested.
Json media_snapshot(std::vector<std::string> sources) {
  Json layers = Json::array();
  for (auto& s : sources) layers.push_back(Json{{"type", "video"}, {"src", s}});
  return Json{{"durationInFrames", 30}, {"fps", 30}, {"overlays", layers}};
}

// Holds the server, the media folder's parent and the state shared with helper threads: the bearer
// under a mutex, the cancel request as an atomic flag.
class PrepareAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the program: a peer that hangs up is an error value, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    // The request builder accepts only declared origins, so the server's own must be listed before
    // a plan can be asked for.
    origins.origins = {server.origin()};
    origins.origins_configured = true;
  }

  // One entry of a plan, its URL on the test server.
  Json entry(const std::string& id, const std::string& source, const std::string& ext = "mp4",
             const std::string& path = "") {
    return Json{
        {"id", id}, {"source", source}, {"url", server.url(path.empty() ? "/dl/" + id : path)}, {"extension", ext}};
  }
  // Goes through replace(), so a test may script several plans one after the other.
  void plan(Json assets, int status = 200) { replace(kPlanPath, Reply::json(Json{{"assets", assets}}.dump(), status)); }

  // The inputs refer to the fixture and the snapshot, so both must outlive the preparation. Tests
  // that need a clock or a stage callback change the result before running it.
  PrepareInputs inputs(Json& snapshot) {
    PrepareInputs in;
    in.snapshot = &snapshot;
    // The extra slash checks that trailing slashes are trimmed before the plan's path is added.
    in.api_base = server.origin() + "/";
    in.media_folder = folder();
    in.origins = origins;
    in.read_bearer = [this]() -> Expected<std::string, std::string> {
      std::lock_guard lk(mu);
      return bearer;
    };
    // Reading the flag also clears it, as taking a request off the real channel does: each request
    // is seen by one caller only.
    in.take_cancel = [this] { return cancel.exchange(false); };
    return in;
  }
  PrepareOutcome run(Json& snapshot) {
    PrepareInputs in = inputs(snapshot);
    return prepare_render_assets(in);
  }
  // Takes the snapshot by value, since these tests look only at the sentence. Any prepared media
  // is destroyed on return, and its folder with it.
  std::string failure(Json snapshot) {
    auto r = run(snapshot);
    auto* s = std::get_if<std::string>(&r);
    return s ? *s : std::string("<no failure>");
  }
  void set_bearer(std::string b) {
    std::lock_guard lk(mu);
    bearer = std::move(b);
  }

  std::filesystem::path folder() const { return cache.path() / "render-1"; }

  // A new script for a path replaces the old one only once no body of it is
  // still being written (a refused answer's body may still be going out).
  void replace(const std::string& path, Reply reply) {
    // The wait is bounded, so a body that never finishes delays the test by ten seconds at most
    // instead of hanging it.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (server.bodies_in_progress() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    server.on(path, std::move(reply));
  }

  // Declared first, so the test authority is in the environment before the server or any client
  // exists.
  test::ScopedEnv ca_env{test::trust_test_ca_env()};
  HttpsServer server;
  test::TempDir cache{"nuvra-render-assets"};
  gateway::api::ApiOriginsRecord origins;
  std::mutex mu;
  std::string bearer = "tok-1";
  std::atomic<bool> cancel{false};
};

TEST_F(PrepareAssets, NoLibraryMediaSendsNothing) {
  Json snapshot = {{"overlays", {{{"type", "text"}, {"text", "hi"}}}}};
  auto r = run(snapshot);
  EXPECT_TRUE(std::holds_alternative<NothingToPrepare>(r));
  // Neither a request nor a folder: the preparation must return before both when no layer uses
  // library media.
  EXPECT_EQ(server.count(kPlanPath), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(PrepareAssets, DownloadsPrivatelyAndRewrites) {
  // lib:a and lib:c share the id clip_1, so three entries lead to two files.
  plan(Json::array({entry("clip_1", "lib:a"), entry("img-2", "lib:b", "png"), entry("clip_1", "lib:c")}));
  server.on("/dl/clip_1", Reply::bytes(5000));
  // Sent in two pieces, so the file must be put together from several chunks.
  server.on("/dl/img-2", Reply::stream({"abc", "def"}, 1ms, "image/png"));
  Json snapshot = media_snapshot({"lib:a", "lib:b", "lib:c", "lib:a"});
  {
    // The result lives in this block only, so that the check after it sees the folder gone.
    auto r = run(snapshot);
    auto* p = std::get_if<PreparedRenderAssets>(&r);
    ASSERT_NE(p, nullptr) << (std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "");
    ASSERT_EQ(p->assets().size(), 2u);
    EXPECT_EQ(p->assets()[0].first, "clip_1");
    EXPECT_EQ(p->assets()[0].second, folder() / "clip_1.mp4");
    EXPECT_EQ(p->assets()[1].second, folder() / "img-2.png");
    EXPECT_EQ(test::read_file(folder() / "clip_1.mp4"), HttpsServer::pattern_bytes(0, 5000));
    EXPECT_EQ(test::read_file(folder() / "img-2.png"), "abcdef");
    struct stat st;
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    // Folder and files are open to their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder() / "clip_1.mp4").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(folder())) << "released with the value";

  // The rewritten snapshot outlives the files; all three layers that share clip_1 point at the
  // same asset.
  const auto& o = snapshot["overlays"];
  EXPECT_EQ(o[0]["src"], "asset://clip_1");
  EXPECT_EQ(o[1]["src"], "asset://img-2");
  EXPECT_EQ(o[2]["src"], "asset://clip_1");
  EXPECT_EQ(o[3]["src"], "asset://clip_1");

  auto reqs = server.requests_to(kPlanPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_TRUE(reqs[0].header("x-nuvra-client-surface").has_value());
  // lib:a occurs twice in the timeline but is asked for once, in order of first use.
  EXPECT_EQ(Json::parse(reqs[0].body), (Json{{"sources", {"lib:a", "lib:b", "lib:c"}}}));
  EXPECT_EQ(server.count("/dl/clip_1"), 1u);
  auto dl = server.requests_to("/dl/clip_1")[0];
  EXPECT_EQ(dl.method, "GET");
  // Download addresses are signed, so the bearer and the client header must not be sent to them.
  EXPECT_FALSE(dl.header("authorization").has_value());
  EXPECT_FALSE(dl.header("x-nuvra-client-surface").has_value());
}

TEST_F(PrepareAssets, PlanStatuses) {
  const std::vector<std::pair<int, std::string>> cases = {
      {400, "A timeline asset is unavailable. Choose supported media from your Nuvra library."},
      {404, "A timeline asset is unavailable. Choose supported media from your Nuvra library."},
      {403, "Sign in again before exporting library media."},
      {300, "Library media could not be authorized. Please try again."},
      {302, "Library media could not be authorized. Please try again."},
      {500, "Library media could not be authorized. Please try again."},
  };
  // The body is a valid plan each time, so the status alone must decide. The 302 also shows that
  // redirects are not followed.
  for (const auto& [status, want] : cases) {
    plan(Json::array({entry("a", "lib:a")}), status);
    EXPECT_EQ(failure(media_snapshot({"lib:a"})), want) << status;
  }
  // The upper edge of the accepted range.
  plan(Json::array({entry("a", "lib:a")}), 299);
  server.on("/dl/a", Reply::bytes(10));
  auto snapshot = media_snapshot({"lib:a"});
  EXPECT_TRUE(std::holds_alternative<PreparedRenderAssets>(run(snapshot))) << "299 is read as a plan";
}

TEST_F(PrepareAssets, RenewsTheBearerOnceAfterA401) {
  // The first request gets the 401, the second a usable plan.
  server.on_sequence(kPlanPath, {Reply::status_only(401), Reply::json(Json{{"assets", {entry("a", "lib:a")}}}.dump())});
  server.on("/dl/a", Reply::bytes(10));
  std::thread renew([&] {
    // The bearer is changed only after the first request has arrived, so that request is sure to
    // carry tok-1.
    server.wait_for_requests(kPlanPath, 1);
    set_bearer("tok-1");  // the rejected one again: no retry
    std::this_thread::sleep_for(200ms);
    set_bearer("tok-2");
  });
  auto snapshot = media_snapshot({"lib:a"});
  auto r = run(snapshot);
  renew.join();
  EXPECT_TRUE(std::holds_alternative<PreparedRenderAssets>(r));
  auto reqs = server.requests_to(kPlanPath);
  // Exactly two requests: setting the same text again must not have caused one, and the renewed
  // text is tried once.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer tok-2");
}

TEST_F(PrepareAssets, SecondUnauthorizedEndsWithSignIn) {
  server.on(kPlanPath, Reply::status_only(401));
  std::thread renew([&] {
    server.wait_for_requests(kPlanPath, 1);
    set_bearer("tok-2");
  });
  EXPECT_EQ(failure(media_snapshot({"lib:a"})), "Sign in again before exporting library media.");
  renew.join();
  // The new bearer is tried once; a second 401 ends the preparation instead of starting another
  // wait.
  EXPECT_EQ(server.count(kPlanPath), 2u);
}

TEST_F(PrepareAssets, CancelDuringRenewalWait) {
  server.on(kPlanPath, Reply::status_only(401));
  std::thread stop([&] {
    server.wait_for_requests(kPlanPath, 1);
    // No new bearer ever comes, so only the cancel can end the wait early.
    cancel = true;
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(media_snapshot({"lib:a"})), kPreparationCancelled);
  stop.join();
  // Had the cancel gone unnoticed, the wait would have lasted its full 20 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kBearerRenewalWait);
}

TEST_F(PrepareAssets, PlanBodyLimit) {
  // Exactly 10 MiB, padded with white space, is read; one byte more is not.
  std::string body = Json{{"assets", {entry("a", "lib:a")}}}.dump();
  // The padding brings the body to exactly 10,485,760 bytes. White space after the JSON is
  // allowed, so the plan itself stays valid.
  body.append(kMaxPlanBytes - body.size(), ' ');
  server.on(kPlanPath, Reply::json(body));
  server.on("/dl/a", Reply::bytes(10));
  auto snapshot = media_snapshot({"lib:a"});
  EXPECT_TRUE(std::holds_alternative<PreparedRenderAssets>(run(snapshot)));
  replace(kPlanPath, Reply::json(body + " "));
  EXPECT_EQ(failure(media_snapshot({"lib:a"})), "Library download authorization exceeded its limit.");
  // The extra byte comes as a piece of its own, to test the count kept while reading and not just
  // an announced length.
  Reply chunked = Reply::stream({body, " "}, 1ms, "application/json");
  replace(kPlanPath, chunked);
  EXPECT_EQ(failure(media_snapshot({"lib:a"})), "Library download authorization exceeded its limit.");
}

TEST_F(PrepareAssets, PlanChecks) {
  // Takes the entry by value and returns the changed copy, so a and b stay valid for the cases
  // that follow. Nested calls change two members, as in the case with the same id and another URL.
  auto e = [&](Json j, const char* key, Json v) {
    j[key] = v;
    return j;
  };
  const std::string invalid = "Invalid library download authorization";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  Json a = entry("a", "lib:a"), b = entry("b", "lib:b");
  const std::vector<Case> cases = {
      {"one entry short", Json{{"assets", {a}}}.dump(), "Library download authorization was incomplete."},
      {"capital extension", Json{{"assets", {a, e(b, "extension", "JPG")}}}.dump(), invalid},
      {"101-byte id", Json{{"assets", {a, e(b, "id", std::string(101, 'x'))}}}.dump(), invalid},
      {"id with a dot", Json{{"assets", {a, e(b, "id", "b.c")}}}.dump(), invalid},
      {"http url", Json{{"assets", {a, e(b, "url", "http://127.0.0.1/x")}}}.dump(), invalid},
      {"url with user", Json{{"assets", {a, e(b, "url", "https://u@127.0.0.1/x")}}}.dump(), invalid},
      {"url with fragment", Json{{"assets", {a, e(b, "url", server.url("/dl/b#f"))}}}.dump(), invalid},
      {"source not requested", Json{{"assets", {a, e(b, "source", "lib:z")}}}.dump(), invalid},
      {"source twice", Json{{"assets", {a, e(b, "source", "lib:a")}}}.dump(), invalid},
      {"same id, other url", Json{{"assets", {a, e(e(b, "id", "a"), "url", server.url("/dl/other"))}}}.dump(), invalid},
      {"member twice",
       R"({"assets":[)" + a.dump() + R"(,{"id":"b","id":"c","source":"lib:b","url":")" + server.url("/x") +
           R"(","extension":"mp4"}]})",
       invalid},
      {"not a string", Json{{"assets", {a, e(b, "id", 5)}}}.dump(), invalid},
      {"trailing garbage", Json{{"assets", {a, b}}}.dump() + " x", invalid},
  };
  for (const auto& c : cases) {
    replace(kPlanPath, Reply::json(c.body));
    EXPECT_EQ(failure(media_snapshot({"lib:a", "lib:b"})), c.want) << c.name;
    // The plan is refused before the folder is made.
    EXPECT_FALSE(std::filesystem::exists(folder())) << c.name;
  }
  // Counted over all the cases: not even the valid first entry may be downloaded from a plan with
  // a bad one.
  EXPECT_EQ(server.count("/dl/a"), 0u);
}

TEST_F(PrepareAssets, ArrayFormsAreRead) {
  // The plan may also come as arrays in place of objects: the outer array stands for the object
  // with "assets", and each entry lists id, source, url and extension in that order.
  Json list = Json::array({Json::array({"a", "lib:a", server.url("/dl/a"), "mp4"})});
  server.on(kPlanPath, Reply::json(Json::array({list}).dump()));
  server.on("/dl/a", Reply::bytes(3));
  auto snapshot = media_snapshot({"lib:a"});
  EXPECT_TRUE(std::holds_alternative<PreparedRenderAssets>(run(snapshot)));
  EXPECT_EQ(snapshot["overlays"][0]["src"], "asset://a");
}

TEST_F(PrepareAssets, DownloadFailuresLeaveNoFolder) {
  // The first asset downloads well each time, so a failure of the second must also remove a file
  // already written.
  plan(Json::array({entry("a", "lib:a"), entry("b", "lib:b")}));
  server.on("/dl/a", Reply::bytes(100));
  const std::string limit = "Export media exceeds the local preparation limit (512 MB per file, 4 GB total).";
  Reply partial = Reply::bytes(100);
  // Announces 200 bytes and sends 100.
  partial.declared_length = 200;
  Reply huge = Reply::bytes(10);
  // 600 MiB is 629,145,600 bytes, above the 536,870,912 allowed for one file, so the announcement
  // alone is enough to refuse it.
  huge.declared_length = 600ull << 20;
  Reply empty_close;
  // The end of the connection marks the end of this body, so no length is announced. That is why
  // it counts as incomplete, while an announced length of 0 gets the limit sentence.
  empty_close.framing = Reply::Framing::Close;
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"206", Reply::status_only(206), "A library media file could not be downloaded. Please try again."},
      {"declared 0", Reply::text(""), limit},
      {"declared 600 MiB", huge, limit},
      {"empty body", empty_close, "A library media download was incomplete. Please try again."},
      {"short body", partial, "A library media download was incomplete. Please try again."},
  };
  for (const auto& c : cases) {
    replace("/dl/b", c.reply);
    EXPECT_EQ(failure(media_snapshot({"lib:a", "lib:b"})), c.want) << c.name;
    EXPECT_FALSE(std::filesystem::exists(folder())) << c.name;
  }
}

TEST_F(PrepareAssets, ExistingFolderIsLeftAlone) {
  plan(Json::array({entry("a", "lib:a")}));
  std::filesystem::create_directories(folder());
  test::write_file(folder() / "keep", "x");
  EXPECT_EQ(failure(media_snapshot({"lib:a"})), "Could not prepare a private media folder");
  // The folder was not made by this export, so the failure must not remove it or its contents.
  EXPECT_EQ(test::read_file(folder() / "keep"), "x");
}

TEST_F(PrepareAssets, CancelWhileDownloading) {
  plan(Json::array({entry("a", "lib:a")}));
  Reply stalled = Reply::bytes(100);
  stalled.declared_length = 1000;
  // The server sends 100 of 1000 bytes and then holds the connection, so the preparation is
  // blocked on the next chunk when the cancel comes.
  stalled.stall = true;
  server.on("/dl/a", stalled);
  std::thread stop([&] {
    server.wait_for_requests("/dl/a", 1);
    cancel = true;
  });
  EXPECT_EQ(failure(media_snapshot({"lib:a"})), kPreparationCancelled);
  stop.join();
  EXPECT_FALSE(std::filesystem::exists(folder()));
  // Lets the held answer go once the preparation has ended.
  server.release_stalls();
}

TEST_F(PrepareAssets, HostNotDeclared) {
  // The server's origin is no longer declared, so the request is refused while being built, and
  // that error is passed on unchanged.
  origins.origins = {"https://elsewhere.example"};
  EXPECT_EQ(failure(media_snapshot({"lib:a"})), "host not allowed");
}

TEST_F(PrepareAssets, PlanDeadline) {
  Reply slow = Reply::json(Json{{"assets", {entry("a", "lib:a")}}}.dump());
  // The answer would come after 20 seconds, five past the deadline. The real clock is used, so
  // this test takes about 15 seconds.
  slow.delay = kPlanDeadline + 5s;
  server.on(kPlanPath, slow);
  EXPECT_EQ(failure(media_snapshot({"lib:a"})), "Library media preparation timed out. Please try again.");
}

// A cancel the watch takes as the last download ends is not lost: the
// preparation ends cancelled, not prepared (the job thread would not see that
// cancel again and would go on to render).
TEST_F(PrepareAssets, CancelTakenAsTheDownloadsEndIsNotLost) {
  plan(Json::array({entry("a", "lib:a")}));
  server.on("/dl/a", Reply::bytes(10));
  auto snapshot = media_snapshot({"lib:a"});
  PrepareInputs in = inputs(snapshot);
  // Holds the preparation's thread after the last download, until the flag has been cleared by
  // someone else.
  in.at_stage = [&](std::string_view stage) {
    if (stage != "downloaded") return;
    cancel = true;
    // Taken by the watch's thread: the preparation's own thread is here.
    ASSERT_TRUE(test::eventually([&] { return !cancel.load(); }));
  };
  auto r = prepare_render_assets(in);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), kPreparationCancelled);
  // The download had succeeded, so the folder existed; replacing the outcome with the cancellation
  // must remove it.
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

// The plan's deadline passing once its answer is in does not touch the
// downloads: they have a deadline of their own.
TEST_F(PrepareAssets, APassedPlanDeadlineDoesNotEndTheDownloads) {
  plan(Json::array({entry("a", "lib:a")}));
  server.on("/dl/a", Reply::bytes(10));
  auto snapshot = media_snapshot({"lib:a"});
  PrepareInputs in = inputs(snapshot);
  // Moves the preparation's clock forward without waiting. It is atomic because the watch's thread
  // reads the clock too.
  std::atomic<std::int64_t> skew{0};
  in.now = [&] { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(skew.load()); };
  std::atomic<int> polls{0};
  // The watch calls this on each look, so the count tells the test how many looks there have been.
  // The preparation's own thread is held in the stage callback while it is compared.
  in.take_cancel = [&] {
    ++polls;
    return false;
  };
  in.at_stage = [&](std::string_view stage) {
    if (stage != "plan-read") return;
    // Sixteen seconds on, one past the plan's deadline. The download deadline is set afterwards
    // from the same shifted clock, so it still lies ten minutes ahead.
    skew = std::chrono::nanoseconds(kPlanDeadline + 1s).count();
    // Two looks of the watch with the plan's deadline behind: the first may
    // have begun before the clock moved, the second did not.
    const int seen = polls;
    ASSERT_TRUE(test::eventually([&] { return polls >= seen + 2; }));
  };
  auto r = prepare_render_assets(in);
  auto* p = std::get_if<PreparedRenderAssets>(&r);
  ASSERT_NE(p, nullptr) << (std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "");
  EXPECT_EQ(test::read_file(folder() / "a.mp4"), HttpsServer::pattern_bytes(0, 10));
}

// No thread for the watch: the export fails with a sentence, the program goes on.
TEST_F(PrepareAssets, AWatchThatCannotStartFailsThePreparation) {
  plan(Json::array({entry("a", "lib:a")}));
  auto snapshot = media_snapshot({"lib:a"});
  PrepareInputs in = inputs(snapshot);
  test::RefuseThreads refuse(1);  // the client's thread starts, the watch's does not
  EXPECT_EQ(std::get<std::string>(prepare_render_assets(in)), "Library media connection is unavailable");
  EXPECT_EQ(refuse.refused(), 1);
  // The watch is started before the first request, so a refused thread means nothing was sent.
  EXPECT_EQ(server.count(kPlanPath), 0u);
}

TEST(PrepareWatch, ADeadlineEndsItsOwnStepOnly) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::now();
  bool cancel = false;
  PrepareWatch::Options o;
  o.take_cancel = [&] { return std::exchange(cancel, false); };
  o.now = [&] { return now; };
  // With no thread, each look happens in a poll() call below, so the plain now and cancel
  // variables need no locking.
  o.thread = false;
  PrepareWatch w(o);

  const auto plan = w.arm(now + kPlanDeadline);
  // One millisecond past, because a step times out only when the clock is later than its deadline,
  // not equal to it.
  now += kPlanDeadline + 1ms;
  w.poll();
  EXPECT_TRUE(plan.is_cancelled());
  // The timed-out step is still the current one, so its failure is reported as the timeout.
  EXPECT_EQ(w.failure("own"), kPreparationTimedOut);

  const auto downloads = w.arm(now + kDownloadDeadline);
  w.poll();
  EXPECT_FALSE(downloads.is_cancelled());
  // Arming a new step drops the old step's timeout mark.
  EXPECT_EQ(w.failure("own"), "own");

  // After its step, a deadline no longer counts.
  w.disarm();
  // Past the download deadline as well, but no step is armed now for it to end.
  now += kDownloadDeadline + 1ms;
  w.poll();
  EXPECT_FALSE(downloads.is_cancelled());

  // A cancel request ends every step, those to come included.
  const auto next = w.arm(now + kDownloadDeadline);
  cancel = true;
  w.poll();
  EXPECT_TRUE(next.is_cancelled());
  EXPECT_TRUE(w.cancelled());
  // The request was already taken, yet a step armed later starts out cancelled, because its token
  // is a child of the fired root.
  EXPECT_TRUE(w.arm(now + kDownloadDeadline).is_cancelled());
  EXPECT_EQ(w.failure("own"), kPreparationCancelled);
}

}  // namespace
}  // namespace nuvra::render
