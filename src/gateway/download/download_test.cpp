// download_to_file's two error forms, and a disk that refuses the bytes.
#include "gateway/download/download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>

#include "runtime/completion.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace nuvra::gateway::download {
namespace {

namespace fs = std::filesystem;
using test::HttpsServer;
using test::Reply;

// Each test gets its own HTTPS server and its own empty folder, so what names() lists can come
// from that test alone.
class DownloadToFile : public ::testing::Test {
 protected:
  // Declared before the server, so the variable that makes the test CA trusted is set before the
  // server is constructed and is put back after it is destroyed.
  test::ScopedEnv ca_env{test::trust_test_ca_env()};
  UrlPolicy policy() const { return new_url_policy({server.origin()}, {}); }
  // Lists the folder so that a test can see whether a part file was left beside the target.
  // Directory order is unspecified, so comparing the result with a list works for one entry at
  // most.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    return out;
  }
  HttpsServer server;
  test::TempDir dir{"nuvra-download"};
};

// Goes through three points of failure in turn: the server's status, the URL policy and the
// creation of the part file.
TEST_F(DownloadToFile, ErrorsInBothForms) {
  server.on("/gone", Reply::status_only(404));
  auto e = rt::block_on(download_to_file(server.url("/gone"), policy(), dir / "a"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, "download failed: HTTP 404");
  EXPECT_EQ(e.error().error.code, "http");
  EXPECT_EQ(e.error().error.status, 404);

  // The policy is built without the loopback allowance, so plain http is turned down by its scheme
  // before the host is compared with anything.
  auto refused = rt::block_on(download_to_file("http://127.0.0.1/x", policy(), dir / "a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "download failed: only https URLs are allowed");
  EXPECT_EQ(refused.error().error.code_message(), "not_https: only https URLs are allowed");

  server.on("/a", Reply::text("a"));
  // The part file is created beside the target, so a missing parent folder stops it. Both forms
  // then carry the system's text, and `text` has no "download failed: " in front.
  auto no_folder = rt::block_on(download_to_file(server.url("/a"), policy(), dir / "missing" / "a"));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().text, "No such file or directory");
  EXPECT_EQ(no_folder.error().error.code_message(), "io: No such file or directory");
  EXPECT_TRUE(names().empty());
}

TEST_F(DownloadToFile, RefusedWriteRemovesThePartFileAndKeepsTheTarget) {
  // The body is 4 MiB and the file size limit below is 1 MiB, so writing fails with part of the
  // body already on disk.
  server.on("/big", Reply::bytes(4 << 20));
  const fs::path target = dir / "big.bin";
  test::write_file(target, "previous");
  // The kernel refuses writes past 1 MiB in this process for a moment.
  signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit fails with an error the code can handle; by
  // default the signal would end the test process.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // Just the soft limit is lowered. The hard limit keeps its value, so the old limit can be set
  // again without privileges.
  rlimit small = old;
  small.rlim_cur = 1 << 20;
  setrlimit(RLIMIT_FSIZE, &small);
  auto e = rt::block_on(download_to_file(server.url("/big"), policy(), target));
  // Restored before the first assertion, because a failing ASSERT leaves the test at once and the
  // low limit would then hold for later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, "download failed: could not write the file");
  EXPECT_EQ(e.error().error.code_message(), "io: could not write the file");
  EXPECT_EQ(test::read_file(target), "previous");
  EXPECT_EQ(names(), std::vector<std::string>{"big.bin"});
}

TEST_F(DownloadToFile, ChunksOfEverySizeLandInOrder) {
  // Pieces smaller than, equal to and larger than the write buffer.
  std::vector<std::string> pieces;
  std::uint64_t offset = 0;
  // The first two pieces add up to one full buffer (10 + 262134 = 262144), the third fills it
  // alone, and the fifth spans three buffers and 7 bytes.
  for (std::size_t n : {std::size_t(10), kDownloadBuffer - 10, kDownloadBuffer, std::size_t(1), kDownloadBuffer * 3 + 7,
                        std::size_t(100)}) {
    // Each piece continues the pattern at the running offset, so together they equal
    // pattern_bytes(0, 1310828) when written in order.
    pieces.push_back(HttpsServer::pattern_bytes(offset, n));
    offset += n;
  }
  server.on("/pieces", Reply::stream(pieces, std::chrono::milliseconds(0), "application/octet-stream"));
  const fs::path target = dir / "p.bin";
  ASSERT_TRUE(rt::block_on(download_to_file(server.url("/pieces"), policy(), target)));
  EXPECT_TRUE(test::read_file(target) == HttpsServer::pattern_bytes(0, offset));
}

}  // namespace
}  // namespace nuvra::gateway::download
