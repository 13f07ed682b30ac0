// Cancelling uploads at each wait, the three transfer slots and the upload
// ids, through nuvra-headless.
#include "integration/upload_fixture.h"

namespace nuvra::test {
namespace {

using UploadControl = UploadStudio;
using Clock = std::chrono::steady_clock;

// Compared as a whole JSON value, so both the code before the colon and the message have to match.
const Json kCancelled = "cancelled: Upload cancelled";

TEST_F(UploadControl, AnEarlyCancelEndsTheLaterUploadBeforeAnyRequest) {
  grant();
  auto file = chosen_file("e.png", 4);
  // False says that no running upload has this id. The cancel is still kept and applied to the
  // next upload that brings the id.
  EXPECT_EQ(host->call("upload_cancel", {{"uploadId", "e1"}})["ok"], false);
  auto r = host->call("upload_path", upload_args(file, {{"uploadId", "e1"}}));
  EXPECT_EQ(r["error"], kCancelled);
  // api_calls() leaves out the health pings, so empty means that not even a presign was asked for.
  EXPECT_TRUE(api_calls().empty());
  // The queued cancel was consumed: the same id now uploads normally.
  auto again = host->call("upload_path", upload_args(file, {{"uploadId", "e1"}}));
  EXPECT_EQ(again["ok"]["status"], 201) << again.dump();
}

// At either bearer wait: before the presign and before the record.
TEST_F(UploadControl, CancelWhileWaitingForABearerEndsAtOnce) {
  grant();
  // Round 1 cancels at the first request for a bearer. Round 2 answers that one, lets the upload
  // go through presign and transfer, and cancels at the second request.
  for (const std::size_t wait : {1, 2}) {
    SCOPED_TRACE(wait);
    const std::string upload_id = "w" + std::to_string(wait);
    auto file = chosen_file(upload_id + ".png", 4);
    int id = start_stream("upload_path_stream", upload_args(file, {{"uploadId", upload_id}}));
    ASSERT_TRUE(wait_messages(id, {{"event", "needBearer"}}));
    if (wait == 2) {
      EXPECT_EQ(host->call("upload_provide_bearer", {{"uploadId", upload_id}, {"bearer", "b"}})["ok"], true);
      // wait_messages counts over everything the call has sent, so it must ask for two; with one,
      // the message already seen would satisfy it at once.
      ASSERT_TRUE(wait_messages(id, {{"event", "needBearer"}}, 2));
    }
    auto t0 = Clock::now();
    EXPECT_EQ(host->call("upload_cancel", {{"uploadId", upload_id}})["ok"], true);
    auto r = host->wait_answer(id, 10s);
    EXPECT_EQ(r["error"], kCancelled);
    EXPECT_LT(Clock::now() - t0, 3s);  // not the 5 s bearer wait
    // The cancelled upload no longer takes a bearer, so a late one is answered with false.
    EXPECT_EQ(host->call("upload_provide_bearer", {{"uploadId", upload_id}, {"bearer", "x"}})["ok"], false);
  }
  EXPECT_EQ(api.count("/v1/assets/uploads/presign"), 1u);  // the second upload's
  EXPECT_EQ(api.count("/v1/assets/uploads/record"), 0u);
}

TEST_F(UploadControl, CancelDuringThePresignRequest) {
  auto slow = Reply::json(Json{{"uploadUrl", storage.url("/o")}, {"assetUrl", "a"}}.dump());
  // Far longer than the 5 s allowed for the answer below, so a cancel that waited for the presign
  // to finish would fail the test.
  slow.delay = 20s;
  api.on("/v1/assets/uploads/presign", slow);
  auto file = chosen_file("p.png", 4);
  int id = host->start_call("upload_path", upload_args(file, {{"uploadId", "p1"}}));
  // The cancel is sent only once the API has the request, which places it inside the presign and
  // not before it.
  ASSERT_TRUE(api.wait_for_requests("/v1/assets/uploads/presign", 1));
  EXPECT_EQ(host->call("upload_cancel", {{"uploadId", "p1"}})["ok"], true);
  EXPECT_EQ(host->wait_answer(id, 5s)["error"], kCancelled);
  EXPECT_EQ(storage.started(), 0u);
  EXPECT_EQ(api.count("/v1/assets/uploads/record"), 0u);
}

TEST_F(UploadControl, CancelDuringTheTransferAbandonsItAndRecordsNothing) {
  grant();
  // 32 MiB is 512 pieces of 64 KiB, and 512 pauses of 20 ms take about 10 s. The cancel at 512
  // KiB, some 8 pauses in, finds most of the transfer still ahead.
  storage.pace(20ms);  // about 3 MiB/s
  constexpr std::uint64_t kSize = 32 * 1048576;
  auto file = chosen_file("t.mov", kSize);
  int id = host->start_call("upload_path", upload_args(file, {{"uploadId", "t1"}}));
  ASSERT_TRUE(storage.wait_received(512 * 1024));
  EXPECT_EQ(host->call("upload_cancel", {{"uploadId", "t1"}})["ok"], true);
  EXPECT_EQ(host->wait_answer(id, 5s)["error"], kCancelled);
  // The storage files a body even when the connection breaks off, but only after its reader
  // returns, so this wait must come before bodies() is read.
  ASSERT_TRUE(storage.wait_bodies(1));
  auto body = storage.bodies().at(0);
  // Complete requires the bytes received to equal the declared Content-Length, which a broken-off
  // transfer does not reach.
  EXPECT_FALSE(body.complete);
  EXPECT_LT(body.size, kSize);
  EXPECT_EQ(api.count("/v1/assets/uploads/record"), 0u);
}

TEST_F(UploadControl, CancelWhileTheStorageHoldsItsAnswer) {
  grant();
  storage.hold();
  auto file = chosen_file("h.png", 100);
  int id = host->start_call("upload_path", upload_args(file, {{"uploadId", "h1"}}));
  // A request counts as open from its arrival until its answer is let go, so with the storage on
  // hold it stays open through the cancel.
  ASSERT_TRUE(storage.wait_open(1));
  EXPECT_EQ(host->call("upload_cancel", {{"uploadId", "h1"}})["ok"], true);
  EXPECT_EQ(host->wait_answer(id, 5s)["error"], kCancelled);
  // Released after the answer was checked, so the cancelled result cannot owe anything to a reply
  // from the storage.
  storage.release();
  EXPECT_EQ(api.count("/v1/assets/uploads/record"), 0u);
}

// A reload cancels the uploads that report to the page (in transfer, or
// waiting for a bearer); one without a channel carries on.
TEST_F(UploadControl, AReloadCancelsTheUploadsThatReportToThePage) {
  grant();
  storage.hold();
  // Started without a channel, so it has no page to report to and must survive the reload.
  int plain = host->start_call("upload_path", upload_args(chosen_file("plain.png", 100)));
  ASSERT_TRUE(storage.wait_open(1));
  int asking = start_stream("upload_path_stream", upload_args(chosen_file("asking.png", 100), {{"uploadId", "a"}}));
  // This upload is left without a bearer, so the reload finds it waiting; the next one is given
  // its bearer and is found in transfer.
  ASSERT_TRUE(wait_messages(asking, {{"event", "needBearer"}}));
  int moving = start_stream("upload_path_stream", upload_args(chosen_file("moving.png", 100), {{"uploadId", "m"}}));
  ASSERT_TRUE(wait_messages(moving, {{"event", "needBearer"}}));
  EXPECT_EQ(host->call("upload_provide_bearer", {{"uploadId", "m"}, {"bearer", "b"}})["ok"], true);
  // The plain upload is still held open, so the second open request is the moving one's.
  ASSERT_TRUE(storage.wait_open(2));
  host->send({{"desktop", "reload"}});
  EXPECT_EQ(host->wait_answer(asking, 4s)["error"], kCancelled) << "before its bearer wait ends";
  EXPECT_EQ(host->wait_answer(moving, 5s)["error"], kCancelled);
  storage.release();
  EXPECT_EQ(host->wait_answer(plain, 15s)["ok"]["status"], 201);
  // The one record belongs to the plain upload.
  EXPECT_EQ(api.count("/v1/assets/uploads/record"), 1u);
}

TEST_F(UploadControl, FourUploadsShareThreeSlotsAndTheWaitingOneCanBeCancelled) {
  grant();
  storage.hold();
  std::vector<int> calls;
  for (int i = 0; i < 4; ++i) {
    auto file = chosen_file("q" + std::to_string(i) + ".png", 1000 + i);
    calls.push_back(host->start_call("upload_path", upload_args(file, {{"uploadId", "q" + std::to_string(i)}})));
  }
  ASSERT_TRUE(storage.wait_open(3));
  ASSERT_TRUE(api.wait_for_requests("/v1/assets/uploads/presign", 3));
  // Time for a fourth request to show up if the limit did not hold; started() counts every request
  // begun, including finished ones.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(storage.started(), 3u);
  auto presigns = api.requests_to("/v1/assets/uploads/presign");
  ASSERT_EQ(presigns.size(), 3u);  // the fourth has not even asked for a URL
  // Which three get the slots is not assumed to follow the order of the calls. The file names in
  // the presign requests tell: with q0, q1 and q3 admitted, waiting becomes 2 and q2 is cancelled.
  std::set<std::string> admitted;
  for (const auto& p : presigns) admitted.insert(Json::parse(p.body)["fileName"].get<std::string>());
  int waiting = -1;
  for (int i = 0; i < 4; ++i) {
    if (!admitted.count("q" + std::to_string(i) + ".png")) waiting = i;
  }
  // Stops before -1 could be used as an index into calls.
  ASSERT_GE(waiting, 0);
  EXPECT_EQ(host->call("upload_cancel", {{"uploadId", "q" + std::to_string(waiting)}})["ok"], true);
  // The answer comes while the other three still hold their slots, so a waiting upload can end
  // without ever getting one.
  EXPECT_EQ(host->wait_answer(calls[waiting], 5s)["error"], kCancelled);

  storage.release();
  for (int i = 0; i < 4; ++i) {
    if (i == waiting) continue;
    auto r = host->wait_answer(calls[i], 15s);
    EXPECT_EQ(r["ok"]["status"], 201) << r.dump();
  }
  EXPECT_EQ(storage.max_open(), 3u);
  // Three bodies for four calls: the cancelled upload did not reach the storage after the slots
  // came free either.
  EXPECT_EQ(storage.bodies().size(), 3u);
}

TEST_F(UploadControl, AFifthUploadTakesTheSlotThatFreesUp) {
  grant();
  storage.hold();
  std::vector<int> calls;
  for (int i = 0; i < 4; ++i) {
    // No upload id is passed, so these run under default ids, which must not clash with each
    // other.
    calls.push_back(host->start_call("upload_path", upload_args(chosen_file("s" + std::to_string(i), 10))));
  }
  ASSERT_TRUE(storage.wait_open(3));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(storage.started(), 3u);
  storage.release();
  for (int c : calls) EXPECT_EQ(host->wait_answer(c, 15s)["ok"]["status"], 201);
  EXPECT_EQ(storage.started(), 4u);
  // The storage lowers its open count before it sends an answer, so an upload that starts on a
  // freed slot is not counted together with the one it follows.
  EXPECT_LE(storage.max_open(), 3u);
}

TEST_F(UploadControl, UploadIdsAreUniqueWhileRunningAndDefaultIdsCount) {
  grant();
  storage.hold();
  auto file = chosen_file("i.png", 10);
  int first = host->start_call("upload_path", upload_args(file, {{"uploadId", "same"}}));
  // Makes sure the first upload is running and holds its id before the second asks for the same
  // one.
  ASSERT_TRUE(storage.wait_open(1));
  auto second = host->call("upload_path", upload_args(file, {{"uploadId", "same"}}));
  EXPECT_EQ(second["error"], "invalid_argument: that upload id is already in use");
  storage.release();
  EXPECT_EQ(host->wait_answer(first, 10s)["ok"]["status"], 201);
  // Once the first upload has ended, its id can be used again.
  EXPECT_EQ(host->call("upload_path", upload_args(file, {{"uploadId", "same"}}))["ok"]["status"], 201);

  // Uploads without an id run as anonymous-upload-0, -1, … in this run.
  storage.hold();
  int anon = host->start_call("upload_path", upload_args(file));
  ASSERT_TRUE(storage.wait_open(1));
  // Number 0 is right because the earlier uploads in this test all brought an id, and the fixture
  // starts a new host for each test.
  EXPECT_EQ(host->call("upload_cancel", {{"uploadId", "anonymous-upload-0"}})["ok"], true);
  EXPECT_EQ(host->wait_answer(anon, 5s)["error"], kCancelled);
  storage.release();
}

TEST_F(UploadControl, ControlCommandsRefuseMissingArguments) {
  auto r = host->call("upload_cancel", Json::object());
  EXPECT_EQ(r["error"],
            "invalid args `uploadId` for command `upload_cancel`: command upload_cancel missing required key uploadId");
  // The key is present but holds a number, so this covers a wrong type where the call above covers
  // a missing key.
  auto b = host->call("upload_provide_bearer", {{"uploadId", "x"}, {"bearer", 5}});
  // Checked first because get<std::string>() throws on a value that is not a string.
  ASSERT_TRUE(b["error"].is_string());
  EXPECT_NE(b["error"].get<std::string>().find("invalid args `bearer`"), std::string::npos);
  // With well-formed arguments an unknown id is not an error; the answer is simply false.
  EXPECT_EQ(host->call("upload_provide_bearer", {{"uploadId", "x"}, {"bearer", "t"}})["ok"], false);
}

}  // namespace
}  // namespace nuvra::test
