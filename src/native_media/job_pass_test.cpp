// The source download of a job pass against the loopback HTTPS server.
#include "native_media/job_pass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/swapped_file.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace nuvra::native_media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsServer;
using test::Reply;

// The empty string is accepted like a missing value, and "video/text" shows that "text/" counts
// only at the start.
TEST(MediaContentType, TextAndJsonAreRefused) {
  struct Case {
    std::optional<std::string_view> value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"video/mp4", true},
      {"", true},
      {"application/octet-stream", true},
      {"  Text/HTML ", false},
      {"text/html; charset=utf-8", false},
      {"application/json", false},
      {"application/vnd.api+json", false},
      {"application/ld+JSON", false},
      {"video/text", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_media_content_type(c.value), c.accepted) << (c.value ? *c.value : "(none)");
  }
}

// Gives each test its own HTTPS server, temporary folder and list of reported shares. Members are
// initialised in the order declared, so the environment naming the test CA is set before the
// server starts, and dir exists before source is built from it.
class SourceDownloadTest : public ::testing::Test {
 protected:
  test::ScopedEnv ca_env{test::trust_test_ca_env()};

  SourceDownload job(const std::string& path) {
    SourceDownload j;
    j.url = server.url(path);
    // The policy is built from this server's origin alone, so a test that needs a refusal has to
    // change the URL.
    j.policy = gateway::download::new_url_policy({server.origin()}, {});
    j.source = source;
    j.progress = [this](double share) { shares.push_back(share); };
    return j;
  }
  fs::path part() const { return fs::path(source.string() + ".part"); }

  HttpsServer server;
  test::TempDir dir{"nuvra-source"};
  fs::path source = dir / "key.src";
  std::vector<double> shares;
};

TEST_F(SourceDownloadTest, BodyLandsOnTheSourceThroughItsPartFile) {
  // 3 MiB in pieces of 256 KiB makes 12 pieces. With 40 ms pauses the transfer takes about half a
  // second, long enough for the 250 ms throttle to let a report through. The pieces are smaller
  // than the write buffer, so buffering and flushing are exercised as well.
  Reply slow = Reply::bytes(3 << 20, "video/mp4");
  slow.piece_size = 256 << 10;
  slow.pause = 40ms;
  server.on("/a.mp4", slow);
  auto done = download_source(job("/a.mp4"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(test::read_file(source) == HttpsServer::pattern_bytes(0, 3 << 20));
  EXPECT_FALSE(fs::exists(part()));
  // Throttled progress of the declared length, never past 1.
  for (std::size_t i = 1; i < shares.size(); ++i) EXPECT_GE(shares[i], shares[i - 1]);
  for (double s : shares) EXPECT_LE(s, 1.0);
  // A loose bound that leaves room for a slow machine, while still failing if a long transfer
  // reported on every frame.
  EXPECT_LT(shares.size(), 20u);

  // Without a declared length: no progress, same bytes.
  shares.clear();
  // Chunked framing declares no length, so download_source has nothing to divide by and skips
  // progress.
  Reply chunked;
  chunked.framing = Reply::Framing::Chunked;
  chunked.headers = {{"content-type", "video/mp4"}};
  chunked.pieces = {"one", "two", "three"};
  // Longer than the 250 ms throttle, so the missing reports are due to the missing length and not
  // to the throttle.
  chunked.pause = 300ms;
  server.on("/b.mp4", chunked);
  ASSERT_TRUE(download_source(job("/b.mp4")));
  EXPECT_EQ(test::read_file(source), "onetwothree");
  EXPECT_TRUE(shares.empty());
}

TEST_F(SourceDownloadTest, FailureTexts) {
  server.on("/gone", Reply::status_only(404));
  server.on("/page", Reply::text("<p>", "text/html"));
  server.on("/json", Reply::json("{}"));
  Reply huge = Reply::text("", "video/mp4");
  // One byte over the limit with an empty body: the refusal has to come from the declared length,
  // and no 4 GiB are sent.
  huge.declared_length = kSourceLimit + 1;
  server.on("/huge", huge);
  Reply cut = Reply::bytes(1 << 20, "video/mp4");
  // Twice the bytes really sent, so the connection ends in the middle of the body.
  cut.declared_length = 2 << 20;
  server.on("/cut", cut);
  struct Case {
    std::string path, error;
    // False where the response is refused before the part file is created, true where the body
    // breaks off afterwards.
    bool part_left;
  };
  const std::vector<Case> cases = {
      {"/gone", "download failed: HTTP 404", false},
      {"/page", "download failed: unexpected content type", false},
      {"/json", "download failed: unexpected content type", false},
      {"/huge", "download failed: larger than 4294967296 bytes", false},
      {"/cut", "download interrupted", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Clears what an earlier case left, so the check below speaks for this case alone.
    fs::remove(part());
    auto r = download_source(job(c.path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(fs::exists(part()), c.part_left);
    EXPECT_FALSE(fs::exists(source));
  }
  // A URL the policy refuses never reaches the network.
  SourceDownload refused = job("/gone");
  // The error text proves the policy refused the scheme; a connection attempt would have failed
  // with another message.
  refused.url = "http://127.0.0.1:1/x";
  EXPECT_EQ(download_source(refused).error(), "download failed: only https URLs are allowed");
}

// What holds the part file's name (a link out, a FIFO, a link to /dev/zero,
// a folder) is replaced: the body is never written through it, the open
// never waits on it, and the source is a file of its own.
TEST_F(SourceDownloadTest, APartNameTakenByOthersIsReplaced) {
  server.on("/a.mp4", Reply::bytes(4096, "video/mp4"));
  for (auto how : test::kSwaps) {
    SCOPED_TRACE(test::swap_name(how));
    // Written anew each round, so damage done in one round cannot carry over into the next.
    test::write_file(dir / "outside", "outside");
    // Without this, the checks at the end could pass on the source of the round before.
    fs::remove(source);
    test::swap_file(part(), how, dir / "outside");
    // A writer that opened the FIFO gets a reader, so a fault shows without a hang.
    rt::Fd reader;
    // A non-blocking open for reading returns at once even when the FIFO has no writer.
    if (how == test::Swap::fifo) reader.reset(::open(part().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    auto done = download_source(job("/a.mp4"));
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(test::read_file(dir / "outside") == "outside");
    // symlink_status does not follow links, so a link renamed onto the source would fail here even
    // if it led to a regular file.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(source)));
    EXPECT_TRUE(test::read_file(source) == HttpsServer::pattern_bytes(0, 4096));
  }
}

TEST_F(SourceDownloadTest, CancelIsSeenAtTheNextFrame) {
  Reply endless;
  endless.framing = Reply::Framing::Chunked;
  endless.headers = {{"content-type", "video/mp4"}};
  // Sent in full, 1000 pieces with 20 ms pauses would take about 20 seconds, so the download is
  // still running when the cancel comes.
  for (int i = 0; i < 1000; ++i) endless.pieces.push_back(std::string(1024, 'x'));
  endless.pause = 20ms;
  server.on("/endless", endless);
  std::atomic<int> frames{0};
  SourceDownload j = job("/endless");
  // Asked once per received frame: the first five calls let the download go on and the sixth stops
  // it.
  j.cancelled = [&] { return ++frames > 5; };
  auto r = download_source(j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  // The part file is created before the first frame, so it exists even if the few bytes received
  // never left the write buffer.
  EXPECT_TRUE(fs::exists(part())) << "the scheduler task removes it";
}

TEST_F(SourceDownloadTest, StalledBodyEndsByTheLowSpeedLimit) {
  Reply stalled = Reply::bytes(8192, "video/mp4");
  // Only 8192 bytes of the declared 1 MiB are sent before the server goes silent, so the body can
  // neither complete nor fail by itself.
  stalled.declared_length = 1 << 20;
  stalled.stall = true;
  server.on("/stalled", stalled);
  SourceDownload j = job("/stalled");
  // Takes the place of the policy client's own stall rule and keeps the test short.
  j.low_speed = {1024, 1s};
  auto r = download_source(j);
  ASSERT_FALSE(r);
  // A stall is not a cancel, so it gets the same text as a broken connection.
  EXPECT_EQ(r.error(), "download interrupted");
}

}  // namespace
}  // namespace nuvra::native_media
