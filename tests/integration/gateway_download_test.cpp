// download_url through nuvra-headless: the save dialog, the part file next
// to the target, the written-files list, and what a failure leaves behind.
#include <filesystem>
#include <thread>

#include "integration/gateway_fixture.h"
#include "support/wait.h"

namespace nuvra::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class GatewayDownload : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    // Makes the test server's origin known to the host, so its URLs can pass the host check. A
    // fatal failure here keeps the test body from running.
    ASSERT_TRUE(resolved_null(declare_server()));
  }

  // The dialog's answer is sent before the call because the command needs it while it runs. A path
  // accepts the dialog and null cancels it.
  Json download(const std::string& url, const Json& dialog_answer, const std::string& file_name = "clip.mp4") {
    host->send({{"dialog", dialog_answer}});
    return host->call("download_url", {{"url", url}, {"fileName", file_name}}, 60s);
  }

  // Lists hidden names too, so a leftover part file shows up. Directory order is unspecified,
  // hence the sort.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Throws when the file is not valid JSON or has no "written" member, which gtest reports as a
  // failure.
  Json written_list() {
    auto text = read_file(host->data_dir() / "native-paths.json");
    return Json::parse(text).at("written");
  }

  std::size_t dialogs() {
    return host->count([](const Json& j) { return j.value("platform", "") == "dialog"; });
  }

  TempDir out{"nuvra-downloads"};
};

TEST_F(GatewayDownload, SavesTheBodyWhereTheDialogSaysAndRemembersIt) {
  server.on("/v.mp4", Reply::bytes(5 << 20, "video/mp4"));
  const fs::path target = out / "saved.mp4";
  auto answer = download(server.url("/v.mp4"), target.string());
  EXPECT_EQ(answer.value("ok", Json()), target.string()) << answer;
  auto dialog = host->wait_platform("dialog");
  ASSERT_TRUE(dialog);
  EXPECT_EQ((*dialog)["kind"], "save");
  EXPECT_EQ((*dialog)["name"], "clip.mp4");
  EXPECT_FALSE(dialog->contains("filters"));
  // Compared inside EXPECT_TRUE, so a mismatch does not print 5 MiB of bytes.
  EXPECT_TRUE(read_file(target) == HttpsServer::pattern_bytes(0, 5 << 20));
  EXPECT_EQ(names_in(out.path()), std::vector<std::string>{"saved.mp4"});
  // The list holds the resolved path, so it can differ from the target's spelling if the temporary
  // folder is reached through a link.
  EXPECT_EQ(written_list().at(0), fs::canonical(target).string());
}

TEST_F(GatewayDownload, SuggestedNameIsSanitised) {
  server.on("/a", Reply::text("a"));
  // The dialog is cancelled, as only the name it offers matters here.
  download(server.url("/a"), nullptr, "");
  auto dialog = host->wait_platform("dialog");
  ASSERT_TRUE(dialog);
  EXPECT_EQ((*dialog)["name"], "nuvra");
}

TEST_F(GatewayDownload, RefusedUrlShowsNoDialog) {
  EXPECT_EQ(error_of(host->call("download_url", {{"url", "http://127.0.0.1/x"}, {"fileName", "a.png"}})),
            "not_https: only https URLs are allowed");
  EXPECT_EQ(error_of(host->call("download_url", {{"url", "https://localhost:1/x"}, {"fileName", "a.png"}})),
            "host_not_allowed: host not allowed");
  EXPECT_EQ(dialogs(), 0u);
}

TEST_F(GatewayDownload, CancelledDialogAnswersNullAndFetchesNothing) {
  server.on("/a", Reply::text("a"));
  EXPECT_TRUE(resolved_null(download(server.url("/a"), nullptr)));
  EXPECT_EQ(server.count("/a"), 0u);
  EXPECT_TRUE(names_in(out.path()).empty());
  // A cancelled save does not even create the list of written files.
  EXPECT_FALSE(fs::exists(host->data_dir() / "native-paths.json"));
}

TEST_F(GatewayDownload, HttpErrorCreatesNoPartFile) {
  server.on("/missing", Reply::status_only(404));
  EXPECT_EQ(error_of(download(server.url("/missing"), (out / "x.png").string())), "download failed: HTTP 404");
  EXPECT_TRUE(names_in(out.path()).empty());
}

TEST_F(GatewayDownload, BrokenConnectionLeavesTheOldFileAndNoPartFile) {
  Reply cut = Reply::bytes(3 << 20);
  // Declares 8 MiB but carries 3 MiB, so the body ends early and must not pass as complete.
  cut.declared_length = 8 << 20;
  server.on("/cut", cut);
  const fs::path target = out / "keep.bin";
  write_file(target, "old contents");
  EXPECT_EQ(error_of(download(server.url("/cut"), target.string())), "download failed: could not reach the server");
  EXPECT_EQ(read_file(target), "old contents");
  EXPECT_EQ(names_in(out.path()), std::vector<std::string>{"keep.bin"});
}

TEST_F(GatewayDownload, ReplacesAnExistingFileWhole) {
  server.on("/new", Reply::text("new contents", "text/plain"));
  const fs::path target = out / "f.txt";
  // The old text is the longer one: writing over its beginning would leave its tail behind.
  write_file(target, "old contents that are longer than the new ones");
  EXPECT_EQ(download(server.url("/new"), target.string()).value("ok", Json()), target.string());
  EXPECT_EQ(read_file(target), "new contents");
}

TEST_F(GatewayDownload, FolderThatCannotHoldTheFileGivesTheSystemText) {
  server.on("/a", Reply::text("a"));
  // A local file error comes without the "download failed:" prefix that network errors have.
  auto err = error_of(download(server.url("/a"), (out / "no-such-folder" / "a.png").string()));
  EXPECT_EQ(err, "No such file or directory");
}

TEST_F(GatewayDownload, StalledDownloadFailsWhenCutAndCleansUp) {
  Reply stalled = Reply::bytes(1 << 20);
  // Half of the declared 2 MiB is sent before the reply stalls, which holds the download open.
  stalled.declared_length = 2 << 20;
  stalled.stall = true;
  server.on("/stall", stalled);
  const fs::path target = out / "s.bin";
  host->send({{"dialog", target.string()}});
  // Started without waiting, so the folder can be examined while the download is still running.
  int id = host->start_call("download_url", {{"url", server.url("/stall")}, {"fileName", "s.bin"}});
  // The part file exists while the body arrives.
  EXPECT_TRUE(eventually([&] {
    for (const auto& n : names_in(out.path())) {
      // The part file is hidden and built around the target's name: a dot, "s.bin", a varying
      // middle and the suffix.
      if (n.ends_with(".nuvra-part") && n.starts_with(".s.bin.")) return true;
    }
    return false;
  }));
  // The stall must have been reached before it is released, so that the cut falls in the middle of
  // the body.
  ASSERT_TRUE(server.wait_stalled());
  server.release_stalls();
  EXPECT_EQ(error_of(host->wait_answer(id, 60s)), "download failed: could not reach the server");
  EXPECT_TRUE(names_in(out.path()).empty());
}

TEST_F(GatewayDownload, ChosenFileUrlIsReadAsItsPath) {
  server.on("/a", Reply::text("a"));
  const fs::path target = out / "from url.txt";
  // The "%20" must be decoded, so the file appears under the name with a space.
  auto answer = download(server.url("/a"), "file://" + (out / "from%20url.txt").string());
  EXPECT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(read_file(target), "a");
}

}  // namespace
}  // namespace nuvra::test
