// render_start through nuvra-headless: real exports by the stand-in worker
// (tests/support/worker.cjs under Debian's node, rendering with FFmpeg), the
// render plan and library media from a loopback HTTPS service, cancellation
// with the group kill, and the fixed failure sentences.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "integration/render_fixture.h"
#include "runtime/child_process.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

// The frame rate stays text because ffprobe prints it as a fraction such as "30/1".
struct Probe {
  std::string codec;
  int width = 0, height = 0;
  std::string rate;
  long frames = 0;
};

// Reads the first video stream with -count_frames, which decodes the file and counts real frames
// instead of relying on the number in the container.
Probe ffprobe(const fs::path& file) {
  rt::SpawnOptions o;
  o.program = "/usr/bin/ffprobe";
  o.args = {"-v",
            "error",
            "-count_frames",
            "-select_streams",
            "v:0",
            "-show_entries",
            "stream=codec_name,width,height,r_frame_rate,nb_read_frames",
            "-of",
            "json",
            file.string()};
  auto r = rt::run_captured(o, std::chrono::seconds(60));
  Probe p;
  // A failed run gives the empty Probe, so the caller's comparisons fail with readable values.
  if (!r || !r->status.success()) return p;
  auto s = Json::parse(r->out)["streams"][0];
  p.codec = s.value("codec_name", "");
  p.width = s.value("width", 0);
  p.height = s.value("height", 0);
  p.rate = s.value("r_frame_rate", "");
  // ffprobe writes this count as a JSON string, hence the conversion from text.
  p.frames = std::stol(s.value("nb_read_frames", "0"));
  return p;
}

using RenderExport = RenderFixture;

TEST_F(RenderExport, TimelineExportsToAPlayableFile) {
  auto snapshot = timeline();
  snapshot["standInWorker"] = {{"record", (out / "record.json").string()}, {"holdUntil", (out / "go").string()}};
  const fs::path dest = out / "clip.mp4";
  auto job = start_ok(args(snapshot), dest);
  ASSERT_TRUE(job.is_object());
  const std::string id = job["id"];
  // A prefix test: rfind with position 0 can only match at the start.
  EXPECT_EQ(id.rfind("render-", 0), 0u);
  // render_start answers with the job's first state and does not wait for the export. The output
  // path stays null until the file is finished.
  EXPECT_EQ(job["phase"], "preparing");
  EXPECT_EQ(job["totalFrames"], 30);
  EXPECT_TRUE(job["outputPath"].is_null());

  auto dialog = host->wait_platform("dialog");
  ASSERT_TRUE(dialog);
  EXPECT_EQ((*dialog)["name"], "My Project.mp4");
  EXPECT_EQ((*dialog)["filters"], (Json::array({{{"name", "Video"}, {"extensions", {"mp4"}}}})));

  // The worker holds after its first report: the page sees the progress.
  auto working = wait_status(id, [](const Json& s) { return s["phase"] == "rendering"; });
  EXPECT_EQ(working["phase"], "rendering");
  EXPECT_DOUBLE_EQ(working["progress"].get<double>(), 0.05);
  // Lets the worker go on. Written any earlier, the export could be over before the "rendering"
  // phase was seen.
  write_file(out / "go", "");

  auto done = wait_final(id);
  ASSERT_EQ(done["phase"], "done") << done.dump();
  EXPECT_EQ(done["progress"], 1.0);
  EXPECT_EQ(done["outputPath"], dest.string());
  EXPECT_EQ(done["size"], fs::file_size(dest));
  EXPECT_EQ(done["renderedFrames"], 30);
  EXPECT_EQ(done["width"], 320);
  EXPECT_EQ(done["fps"], 30);
  EXPECT_TRUE(done["error"].is_null());
  EXPECT_TRUE(finished_event(id));

  // Checks the file itself, independent of what the job reported about it.
  auto p = ffprobe(dest);
  EXPECT_EQ(p.codec, "h264");
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  EXPECT_EQ(p.rate, "30/1");
  EXPECT_EQ(p.frames, 30);

  // What the worker was given: its folders, a sorted compact start line, a
  // bare environment; the credential nowhere.
  auto rec = wait_record(out / "record.json");
  ASSERT_TRUE(rec.is_object());
  // The worker is given resolved paths, so the expected ones are resolved too; a link in the
  // temporary folder's path would otherwise make them differ.
  const std::string canonical = fs::canonical(runtime.folder).string();
  EXPECT_EQ(rec["argv"][0], canonical + "/worker.cjs");
  const Json config = {{"binariesDirectory", canonical + "/binaries"},
                       {"browserExecutable", canonical + "/browser/chrome-headless-shell"},
                       {"compositionDirectory", canonical + "/composition"}};
  EXPECT_EQ(rec["argv"][1], config.dump());
  auto line = rec["startLine"].get<std::string>();
  // The prefix pins the sorted key order: "job" before "type", and inside it "encoder" before
  // "inputProps".
  EXPECT_EQ(line.rfind("{\"job\":{\"encoder\":\"libx264\",\"inputProps\":{\"durationInFrames\":30,\"fps\":30,", 0), 0u)
      << line;
  EXPECT_NE(line.find(",\"outputPath\":\"" + dest.string() + "\"},\"type\":\"start\"}"), std::string::npos);
  // Neither options nor library media were asked for, so both keys are left out altogether and not
  // sent as null.
  EXPECT_EQ(line.find("\"options\""), std::string::npos);
  EXPECT_EQ(line.find("assetDirectory"), std::string::npos);
  EXPECT_FALSE(rec["env"].contains("PATH"));
  EXPECT_EQ(rec["env"]["HOME"], host->home().string());
  EXPECT_EQ(rec["env"]["LANG"], "C.UTF-8");
  EXPECT_FALSE(rec["env"].contains("SSL_CERT_FILE"));
  // Searches the entire record, so the credential may appear neither in the arguments nor in the
  // start line or the environment.
  EXPECT_EQ(rec.dump().find("key-secret-1"), std::string::npos);
}

TEST_F(RenderExport, ChangedFrameRate) {
  const fs::path dest = out / "half.mp4";
  // Thirty frames at 30 per second last one second, which makes 15 frames at 15 per second. The
  // job still counts 30, in timeline frames, while the file holds 15.
  auto job = start_ok(args(timeline(30, 30), "libx264", {{"fps", 15}}), dest);
  ASSERT_TRUE(job.is_object());
  auto done = wait_final(job["id"]);
  ASSERT_EQ(done["phase"], "done") << done.dump();
  EXPECT_EQ(done["fps"], 15);
  EXPECT_EQ(done["totalFrames"], 30);
  EXPECT_EQ(done["renderedFrames"], 30) << "counted in the timeline's frames";
  auto p = ffprobe(dest);
  EXPECT_EQ(p.rate, "15/1");
  EXPECT_EQ(p.frames, 15);
  EXPECT_EQ(p.width, 320);
}

TEST_F(RenderExport, OneExportAtATime) {
  auto snapshot = timeline();
  // The first worker hangs, so its export is sure to be running when the second is asked for.
  snapshot["standInWorker"] = {{"mode", "hang"}};
  auto first = start_ok(args(snapshot), out / "a.mp4");
  ASSERT_TRUE(first.is_object());
  const std::string id = first["id"];
  auto second = start(args(timeline()), (out / "b.mp4").string());
  EXPECT_EQ(second["error"], "Another export is running. Cancel it or wait for it to finish.");
  EXPECT_EQ(host->count([](const Json& l) { return l.value("platform", "") == "dialog"; }), 2u)
      << "refused after its dialog";

  // Cancelling is a normal end: the phase is "cancelled", the error stays null and no output file
  // is left behind.
  EXPECT_TRUE(host->call("render_cancel", {{"id", id}}).contains("ok"));
  auto s = wait_final(id);
  EXPECT_EQ(s["phase"], "cancelled");
  EXPECT_TRUE(s["error"].is_null());
  EXPECT_FALSE(fs::exists(out / "a.mp4"));
  EXPECT_TRUE(finished_event(id));
  // A job that has ended is still known, but it can no longer be cancelled.
  EXPECT_EQ(host->call("render_cancel", {{"id", id}})["error"], "The export has already stopped");

  // Shows that the cancelled export gave its place free.
  auto third = start_ok(args(timeline()), out / "c.mp4");
  ASSERT_TRUE(third.is_object());
  EXPECT_EQ(wait_final(third["id"])["phase"], "done");
}

TEST_F(RenderExport, IgnoredCancelKillsTheWholeGroup) {
  auto snapshot = timeline();
  // The worker ignores the cancel request and has a child of its own, so only a kill of the whole
  // process group can end both.
  snapshot["standInWorker"] = {{"mode", "ignore-cancel"}, {"record", (out / "record.json").string()}};
  auto job = start_ok(args(snapshot), out / "stuck.mp4");
  ASSERT_TRUE(job.is_object());
  const std::string id = job["id"];
  auto rec = wait_record(out / "record.json");
  ASSERT_TRUE(rec.is_object());
  const int pid = rec["pid"], grandchild = rec["grandchild"];
  // Without this check a grandchild that never ran would pass the test at the end.
  ASSERT_TRUE(process_running(grandchild));
  wait_status(id, [](const Json& s) { return s["phase"] == "rendering"; });

  auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(host->call("render_cancel", {{"id", id}}).contains("ok"));
  // A second cancel while the first is still in progress is accepted as well.
  EXPECT_TRUE(host->call("render_cancel", {{"id", id}}).contains("ok"));
  // Final phases also end the wait, so an export that stopped too early shows up as a wrong phase
  // and not as a timeout.
  EXPECT_EQ(wait_status(id, [](const Json& s) { return s["phase"] == "cancelling" || terminal(s["phase"]); })["phase"],
            "cancelling");
  auto s = wait_final(id, 60s);
  EXPECT_EQ(s["phase"], "cancelled") << s.dump();
  // The worker gets at least 15 seconds to stop by itself before it is killed, which is why the
  // wait above allows 60.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(15));
  // The worker's pid is also the id of its process group, so this covers whatever it started that
  // stayed in the group.
  EXPECT_FALSE(group_running(pid));
  EXPECT_FALSE(process_running(grandchild));
  EXPECT_TRUE(finished_event(id));
}

TEST_F(RenderExport, CancelWhileTheStartLineIsStillGoingOut) {
  // A worker that never reads: the 16 MiB line cannot all go out, yet the
  // cancel is heard and the group kill ends the export.
  write_file(runtime.entry("standin-noread"), (out / "record.json").string());
  auto snapshot = timeline();
  // Below the snapshot limit of 16,777,216 bytes, so the export is accepted, yet far more than a
  // pipe can hold, so the write has to block.
  snapshot["pad"] = std::string(16'000'000, 'p');
  auto job = start_ok(args(snapshot), out / "never.mp4");
  ASSERT_TRUE(job.is_object());
  const std::string id = job["id"];
  // The record shows that the worker is up, so the cancel comes while the start line is being
  // written.
  ASSERT_TRUE(wait_record(out / "record.json").is_object());
  EXPECT_TRUE(host->call("render_cancel", {{"id", id}}).contains("ok"));
  EXPECT_EQ(wait_status(id, [](const Json& s) { return s["phase"] == "cancelling" || terminal(s["phase"]); })["phase"],
            "cancelling");
  auto s = wait_final(id, 60s);
  EXPECT_EQ(s["phase"], "cancelled") << s.dump();
  EXPECT_TRUE(finished_event(id));
}

TEST_F(RenderExport, FinishedJobsArePrunedAtThirtyTwo) {
  auto snapshot = timeline();
  // The worker exits without a word, so each job ends quickly in the "error" phase and still
  // counts as finished.
  snapshot["standInWorker"] = {{"mode", "silent-exit"}};
  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) {
    auto job = start_ok(args(snapshot), out / ("p" + std::to_string(i) + ".mp4"));
    ASSERT_TRUE(job.is_object());
    ids.push_back(job["id"]);
    ASSERT_EQ(wait_final(ids.back())["phase"], "error");
    ASSERT_TRUE(finished_event(ids.back()));  // the next export waits for it
  }
  // With 32 finished jobs even the oldest can still be asked for.
  EXPECT_EQ(status(ids.front())["id"], ids.front());
  // The next start clears all 32 finished jobs at once, not just the oldest one.
  auto last = start_ok(args(timeline()), out / "last.mp4");
  ASSERT_TRUE(last.is_object());
  for (const auto& id : ids) {
    EXPECT_EQ(host->call("render_status", {{"id", id}})["error"], "That export job was not found");
  }
  EXPECT_EQ(wait_final(last["id"])["phase"], "done");
}

TEST_F(RenderExport, QuittingKillsTheWorker) {
  auto snapshot = timeline();
  // A worker that ignores the cancel, so quitting cannot depend on its cooperation.
  snapshot["standInWorker"] = {{"mode", "ignore-cancel"}, {"record", (out / "record.json").string()}};
  ASSERT_TRUE(start_ok(args(snapshot), out / "q.mp4").is_object());
  auto rec = wait_record(out / "record.json");
  ASSERT_TRUE(rec.is_object());
  const int pid = rec["pid"];
  EXPECT_EQ(host->quit(), 0);
  // Polled, because the processes may take a moment to disappear after the host has exited.
  EXPECT_TRUE(eventually([&] { return !group_running(pid); }));
}

TEST_F(RenderExport, LibraryMediaFromTheRenderPlan) {
  // The first plan request is refused, which makes the job wait for a new credential; the second
  // is answered with the two assets.
  api.on_sequence(
      kPlanPath,
      {Reply::status_only(401),
       Reply::json(
           Json{{"assets",
                 {{{"id", "clip_1"}, {"source", "lib:a"}, {"url", api.url("/dl/clip")}, {"extension", "mp4"}},
                  {{"id", "img-2"}, {"source", "lib:b"}, {"url", api.url("/dl/img?sig=x")}, {"extension", "png"}}}}}
               .dump())});
  api.on("/dl/clip", Reply::bytes(4096));
  api.on("/dl/img", Reply::bytes(100, "image/png"));
  auto snapshot = timeline();
  // One source sits at the top level and one inside a group's children, so the search for library
  // media has to go down into nested overlays.
  snapshot["overlays"] = {{{"type", "video"}, {"src", "lib:a"}},
                          {{"type", "group"}, {"children", {{{"type", "image"}, {"src", "lib:b"}}}}}};
  snapshot["standInWorker"] = {{"record", (out / "record.json").string()}};
  auto job = start_ok(args(snapshot), out / "lib.mp4");
  ASSERT_TRUE(job.is_object());
  const std::string id = job["id"];

  // The fresh credential can only be handed over once the job has met the 401, so the first
  // request is awaited.
  ASSERT_TRUE(api.wait_for_requests(kPlanPath, 1));
  EXPECT_EQ(api.requests_to(kPlanPath)[0].header("authorization"), "Bearer key-secret-1");
  EXPECT_EQ(host->call("render_provide_bearer", {{"id", id}, {"bearer", "fresh-secret-2"}})["ok"], true);
  auto done = wait_final(id);
  ASSERT_EQ(done["phase"], "done") << done.dump();
  ASSERT_EQ(api.count(kPlanPath), 2u);
  EXPECT_EQ(api.requests_to(kPlanPath)[1].header("authorization"), "Bearer fresh-secret-2");

  auto rec = wait_record(out / "record.json");
  ASSERT_TRUE(rec.is_object());
  // The worker looked for the files when it started: the downloads must be complete before it is
  // launched.
  EXPECT_EQ(rec["assetsPresent"], true);
  auto start_line = Json::parse(rec["startLine"].get<std::string>());
  const auto& j = start_line["job"];
  // Each job keeps its media in a folder of its own, named after the job id.
  const fs::path folder = fs::canonical(render_assets()) / id;
  EXPECT_EQ(j["assetDirectory"], folder.string());
  // File names are made from the plan's id and extension, "img-2" and "png" giving img-2.png;
  // nothing of the download address or its query enters them.
  EXPECT_EQ(j["assets"], (Json::array({{{"id", "clip_1"}, {"path", (folder / "clip_1.mp4").string()}},
                                       {{"id", "img-2"}, {"path", (folder / "img-2.png").string()}}})));
  // The sources are rewritten in place, at both depths, to the ids listed in "assets".
  EXPECT_EQ(j["inputProps"]["overlays"][0]["src"], "asset://clip_1");
  EXPECT_EQ(j["inputProps"]["overlays"][1]["children"][0]["src"], "asset://img-2");
  const auto text = rec.dump();
  EXPECT_EQ(text.find("key-secret-1"), std::string::npos);
  EXPECT_EQ(text.find("fresh-secret-2"), std::string::npos);
  EXPECT_TRUE(finished_event(id));
  // Checked after the finished event, by which time the job's media folder must be gone.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(RenderExport, SecondUnauthorizedPlanEndsTheExport) {
  // Every plan request is refused, the one with the fresh credential too.
  api.on(kPlanPath, Reply::status_only(401));
  auto snapshot = timeline();
  snapshot["overlays"] = {{{"type", "video"}, {"src", "lib:a"}}};
  auto job = start_ok(args(snapshot), out / "x.mp4");
  ASSERT_TRUE(job.is_object());
  const std::string id = job["id"];
  ASSERT_TRUE(api.wait_for_requests(kPlanPath, 1));
  EXPECT_EQ(host->call("render_provide_bearer", {{"id", id}, {"bearer", "fresh-secret-2"}})["ok"], true);
  auto s = wait_final(id);
  EXPECT_EQ(s["phase"], "error");
  EXPECT_EQ(s["error"], "Sign in again before exporting library media.");
  // One retry and no more: the second 401 ends the job and does not ask for another credential.
  EXPECT_EQ(api.count(kPlanPath), 2u);
  EXPECT_TRUE(finished_event(id));
  EXPECT_TRUE(render_assets_empty());
  EXPECT_FALSE(fs::exists(out / "x.mp4"));
}

TEST_F(RenderExport, CancelWhileMediaDownloads) {
  api.on(kPlanPath,
         Reply::json(
             Json{{"assets", {{{"id", "a"}, {"source", "lib:a"}, {"url", api.url("/dl/a")}, {"extension", "mp4"}}}}}
                 .dump()));
  Reply stalled = Reply::bytes(1000);
  // The server announces 100000 bytes, sends 1000 and goes silent, so the download can neither
  // finish nor fail by itself while the cancel is sent.
  stalled.declared_length = 100000;
  stalled.stall = true;
  api.on("/dl/a", stalled);
  auto snapshot = timeline();
  snapshot["overlays"] = {{{"type", "video"}, {"src", "lib:a"}}};
  auto job = start_ok(args(snapshot), out / "c.mp4");
  ASSERT_TRUE(job.is_object());
  const std::string id = job["id"];
  ASSERT_TRUE(api.wait_for_requests("/dl/a", 1));
  EXPECT_TRUE(host->call("render_cancel", {{"id", id}}).contains("ok"));
  auto s = wait_final(id);
  EXPECT_EQ(s["phase"], "cancelled");
  EXPECT_TRUE(finished_event(id));
  // The partly loaded file and its folder are removed on a cancel as well.
  EXPECT_TRUE(render_assets_empty());
  api.release_stalls();
}

TEST_F(RenderExport, RequestsRefusedBeforeTheDialog) {
  // Fills the snapshot to exactly 16,777,216 bytes: with an empty pad it takes 32, so the pad is
  // 16,777,184 long. The case below adds one "x" and is a single byte over the limit.
  const std::string big(16'777'216 - Json{{"durationInFrames", 30}, {"pad", ""}}.dump().size(), 'x');
  struct Case {
    const char* name;
    Json args;
    std::string want;
  };
  // Changes one argument of an otherwise valid request, so a refusal can only be about that
  // argument.
  auto with = [&](const char* key, Json v) {
    auto a = args(timeline());
    a[key] = std::move(v);
    return a;
  };
  // 300.0 is refused although its value is whole, because the duration must be written as an
  // integer.
  const std::vector<Case> cases = {
      {"backend not a URL", with("apiBase", "nope"), "Invalid desktop backend"},
      {"backend with a path", with("apiBase", api.origin() + "/v1"),
       "Export media must use the configured standalone backend."},
      {"backend not declared", with("apiBase", "https://other.example"),
       "Export media must use the configured standalone backend."},
      {"no credential", with("apiKey", ""), "Sign in before exporting a video."},
      {"unknown encoder", with("encoder", "libx266"), "Unsupported video encoder"},
      {"snapshot too large", with("snapshot", Json{{"durationInFrames", 30}, {"pad", big + "x"}}),
       "The timeline is too large to export."},
      {"duration zero", with("snapshot", Json{{"durationInFrames", 0}}), "Invalid timeline duration"},
      {"duration a fraction", with("snapshot", Json{{"durationInFrames", 300.0}}), "Invalid timeline duration"},
      {"duration too long", with("snapshot", Json{{"durationInFrames", 864001}}), "Invalid timeline duration"},
      {"options refused", with("options", Json{{"width", 640}}), "Set the export width and height together."},
  };
  for (const auto& c : cases) EXPECT_EQ(host->call("render_start", c.args, 30s)["error"], c.want) << c.name;

  // Options that cannot be read are the argument error, before every other
  // check and before the arguments after them are read.
  const std::string refused = "invalid args `options` for command `render_start`: ";
  // A misspelt key, a negative size and a rate control with nothing but its mode: each fails while
  // the options are being read.
  for (Json options : {Json{{"widht", 640}}, Json{{"width", -1}}, Json{{"rateControl", {{"mode", "crf"}}}}}) {
    // Everything else is wrong as well: the duration, the encoder, the backend, the credential and
    // the missing file name. The error must still be the one about the options.
    auto a = args(Json{{"durationInFrames", 0}}, "libx266", options);
    a["apiBase"] = "nope";
    a["apiKey"] = "";
    a.erase("fileName");
    auto r = host->call("render_start", a, 30s);
    ASSERT_TRUE(r["error"].is_string()) << r;
    EXPECT_EQ(r["error"].get<std::string>().rfind(refused, 0), 0u) << r;
  }
  // None of the refusals above may have opened a dialog.
  EXPECT_EQ(host->count([](const Json& l) { return l.value("platform", "") == "dialog"; }), 0u);
  // Sets the dialog to be dismissed, so a request that gets that far is answered with null.
  host->send({{"dialog", nullptr}});
  EXPECT_TRUE(host->call("render_start", with("apiKey", " "), 30s)["ok"].is_null())
      << "a blank credential passes on to the dialog";
}

TEST_F(RenderExport, DestinationRules) {
  write_file(out / "taken.mp4", "keep");
  // The link points to a file that does not exist. A check that follows links would call the name
  // free, and the export would then be written through it.
  fs::create_symlink(out / "nowhere.mp4", out / "dangling.mp4");
  struct Case {
    const char* name;
    Json dest;
    Json want;  // error sentence, or null for a null answer
  };
  const std::vector<Case> cases = {
      {"dismissed", nullptr, nullptr},
      {"wrong extension", (out / "clip.mov").string(), "Choose a .mp4 file for this encoder."},
      {"no extension", (out / "clip").string(), "Choose a .mp4 file for this encoder."},
      {"existing file", (out / "taken.mp4").string(), "Choose a new export filename; existing files are preserved."},
      {"dangling link", (out / "dangling.mp4").string(), "Choose a new export filename; existing files are preserved."},
      {"relative path", "clip.mp4", "Could not use that export destination"},
  };
  for (const auto& c : cases) {
    auto r = start(args(timeline()), c.dest);
    // Compares the entire answer, so a dismissed dialog must give a null "ok" and no error beside
    // it.
    if (c.want.is_null()) EXPECT_EQ(r, (Json{{"call", r["call"]}, {"ok", nullptr}})) << c.name;
    else EXPECT_EQ(r["error"], c.want) << c.name;
  }
  EXPECT_EQ(read_file(out / "taken.mp4"), "keep");
  EXPECT_FALSE(fs::exists(out / "nowhere.mp4"));
  // Upper-case extensions are the same extension.
  auto job = start_ok(args(timeline()), out / "UPPER.MP4");
  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(wait_final(job["id"])["phase"], "done");
}

TEST_F(RenderExport, RuntimeMissing) {
  // Taking away the manifest alone is enough for the runtime to count as missing.
  fs::remove(runtime.entry("manifest.json"));
  EXPECT_EQ(host->call("render_start", args(timeline()), 30s)["error"],
            "The local renderer runtime is missing. Reinstall a build that includes video rendering.");
}

TEST_F(RenderExport, WorkerFailures) {
  struct Case {
    const char* name;
    Json behaviour;
    std::string want;
  };
  // In the stderr case the worker's text is added after one space, with its line feed cut off but
  // its two leading spaces kept, which makes three spaces before "boom". The oversized line is one
  // byte past the 32768 that are allowed.
  const std::vector<Case> cases = {
      {"silent exit", {{"mode", "silent-exit"}}, "The renderer stopped before completing the export."},
      {"silent exit with stderr",
       {{"mode", "silent-exit"}, {"stderr", "  boom\n"}},
       "The renderer stopped before completing the export.   boom"},
      {"oversized line",
       {{"mode", "oversized-line"}, {"lineBytes", 32769}},
       "The renderer response exceeded its limit."},
      {"bad acknowledgement", {{"mode", "bad-ack"}}, "The renderer returned an invalid output acknowledgement."},
      {"error event", {{"mode", "error-event"}, {"message", "GPU lost"}}, "GPU lost"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto snapshot = timeline();
    snapshot["standInWorker"] = c.behaviour;
    auto job = start_ok(args(snapshot), out / ("f" + std::to_string(n++) + ".mp4"));
    ASSERT_TRUE(job.is_object()) << c.name;
    auto s = wait_final(job["id"]);
    EXPECT_EQ(s["phase"], "error") << c.name;
    EXPECT_EQ(s["error"], c.want) << c.name;
    // Also makes sure the job is over before the next round starts, as only one export may run at
    // a time.
    EXPECT_TRUE(finished_event(job["id"])) << c.name;
  }
  // A line of exactly 32768 bytes with its line feed is read.
  auto snapshot = timeline();
  snapshot["standInWorker"] = {{"mode", "oversized-line"}, {"lineBytes", 32768}};
  auto job = start_ok(args(snapshot), out / "edge.mp4");
  auto s = wait_final(job["id"]);
  EXPECT_EQ(s["phase"], "error");
  // The sentence for an oversized line is far shorter than 2000 characters, so the length alone
  // tells the two outcomes apart.
  EXPECT_EQ(s["error"].get<std::string>().size(), 2000u) << "its error event was applied";
}

TEST_F(RenderExport, WorkerThatCannotStart) {
  // Removed first so that a new file is made; if the entry is a link, writing to it in place would
  // change its target.
  fs::remove(runtime.entry("node"));
  write_file(runtime.entry("node"), "not a program");
  // Without execute permission the launch itself fails.
  fs::permissions(runtime.entry("node"), fs::perms::owner_read | fs::perms::owner_write);
  // The start is still accepted, since the worker is launched later; the failure shows up in the
  // job's status.
  auto job = start_ok(args(timeline()), out / "n.mp4");
  ASSERT_TRUE(job.is_object());
  auto s = wait_final(job["id"]);
  EXPECT_EQ(s["phase"], "error");
  EXPECT_EQ(s["error"], "The local renderer could not start.");
  EXPECT_TRUE(finished_event(job["id"]));
}

TEST_F(RenderExport, LargestSnapshotAgainstAWorkerThatWritesFirst) {
  // The worker writes 1,048,576 bytes before it reads anything. Both pipes fill up, so a host that
  // sent its whole line before reading would wait for the worker forever, and the worker for it.
  write_file(runtime.entry("standin-burst"), std::to_string(1 << 20));
  auto snapshot = timeline();
  // The added member costs nine bytes besides its content: the comma, the quoted key, the colon
  // and the two quotes of the value.
  const std::size_t base = snapshot.dump().size() + std::string(R"(,"pad":"")").size();
  snapshot["pad"] = std::string(16'777'216 - base, 'p');
  // Exactly the largest size accepted; RequestsRefusedBeforeTheDialog covers one byte more.
  ASSERT_EQ(snapshot.dump().size(), 16'777'216u);
  auto job = start_ok(args(snapshot), out / "big.mp4");
  ASSERT_TRUE(job.is_object());
  auto s = wait_final(job["id"], 120s);
  EXPECT_EQ(s["phase"], "done") << s.dump();
}

}  // namespace
}  // namespace nuvra::test
