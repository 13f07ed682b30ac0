// save_url_to_dir through nuvra-headless against the loopback HTTPS server.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>

#include "support/headless_host.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

// Runs save_url_to_dir end to end against a loopback HTTPS server and compares the command's whole
// answer with exact JSON, then looks at what is on disk. SetUp starts a host for the test and
// declares the server's origin to it; without that step the server's URLs are refused, as the last
// test shows. Tests put replies on the server, make the call and then check the target folders,
// and in places the native-paths.json record or the number of requests that arrived.
class LocalFilesSaveUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    HeadlessHost::Options o;
    o.env = trust_test_ca_env();
    host = std::make_unique<HeadlessHost>(o);
    ASSERT_EQ(host->call("configure_api_origins", {{"origins", {server.origin()}}})["ok"], nullptr);
  }

  Json save(const std::string& url, const std::string& dir, const std::string& name) {
    auto r = host->call("save_url_to_dir", {{"url", url}, {"dir", dir}, {"fileName", name}}, 60s);
    // The "call" member identifies the call. With it gone a test can compare the whole object, so
    // an unexpected extra member fails too.
    r.erase("call");
    return r;
  }

  // Members are destroyed in reverse order, so the host goes before the server it talks to.
  HttpsServer server;
  std::unique_ptr<HeadlessHost> host;
  TempDir out{"nuvra-autosave"};
};

TEST_F(LocalFilesSaveUrl, SavesUnderAFreeNameAndRemembersTheFile) {
  server.on("/a.png", Reply::bytes(3 << 20, "image/png"));
  // Neither level of this folder exists yet; the first save has to make both.
  const std::string dir = (out / "new/deeper").string();
  EXPECT_EQ(save(server.url("/a.png"), dir, "a.png"), Json({{"ok", dir + "/a.png"}}));
  // Of "../../a.png" just the last part counts. As a.png is taken, the file becomes "a (1).png" in
  // the same folder, and the trailing slash does not show in the answer.
  EXPECT_EQ(save(server.url("/a.png"), dir + "/", "../../a.png"), Json({{"ok", dir + "/a (1).png"}}));
  // Nothing has made "sub", yet the save works and the answer names the folder with the dots
  // resolved.
  EXPECT_EQ(save(server.url("/a.png"), dir + "/sub/..", "a.png"), Json({{"ok", dir + "/a (2).png"}}));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB twice.
  EXPECT_TRUE(read_file(dir + "/a (1).png") == HttpsServer::pattern_bytes(0, 3 << 20));
  EXPECT_EQ(entries(dir), (std::set<std::string>{"a.png", "a (1).png", "a (2).png"}));
  auto rec = Json::parse(read_file(host->data_dir() / "native-paths.json"));
  // The newest save comes first, and the path is stored in canonical form.
  EXPECT_EQ(rec["written"][0], fs::canonical(dir + "/a (2).png").string());
  EXPECT_EQ(rec["written"].size(), 3u);
  // The saved file and its folder open.
  EXPECT_EQ(host->call("open_path", {{"path", dir + "/a.png"}})["ok"], nullptr);
  EXPECT_EQ(host->call("open_path", {{"path", dir}})["ok"], nullptr);
}

TEST_F(LocalFilesSaveUrl, RefusalsAndFailuresLeaveNothingBehind) {
  server.on("/a.png", Reply::text("PNG", "image/png"));
  server.on("/gone.png", Reply::status_only(404));
  Reply cut = Reply::bytes(1 << 20, "image/png");
  cut.declared_length = 2 << 20;  // the connection ends short of the length
  server.on("/cut.png", cut);
  fs::create_directories(out / "home/Library/LaunchAgents");
  // The link reaches the launch folder under a harmless name. One case below adds "new", which
  // does not exist, so the link must be found in the part of the path that does.
  fs::create_symlink(out / "home/Library/LaunchAgents", out / "home/pictures");
  const std::string dir = (out / "saves").string();
  const std::string t = out.path().string();

  struct Case {
    std::string url, dir, name;
    std::string error;
  };
  // Two cases come close to the declared origin: a user name before the right host and port, and
  // the right host with port 1. Both must give host_not_allowed; a network error for port 1 would
  // mean that a connection was tried.
  const std::vector<Case> cases = {
      {server.url("/a.png"), dir, "doc.pdf", "type_refused: Nuvra only auto-saves images, video, audio and 3D models"},
      {server.url("/a.png"), dir, "", "type_refused: Nuvra only auto-saves images, video, audio and 3D models"},
      {server.url("/a.png"), t + "/home/Library/LaunchAgents/../LaunchAgents", "a.png",
       "dir_refused: Nuvra does not save into that folder"},
      {server.url("/a.png"), t + "/home/pictures", "a.png", "dir_refused: Nuvra does not save into that folder"},
      {server.url("/a.png"), t + "/home/pictures/new", "a.png", "dir_refused: Nuvra does not save into that folder"},
      {server.url("/a.png"), host->home().string() + "/.config/autostart", "a.png",
       "dir_refused: Nuvra does not save into that folder"},
      {server.url("/a.png"), host->home().string() + "/.config/systemd/user", "a.png",
       "dir_refused: Nuvra does not save into that folder"},
      {"http://127.0.0.1:" + std::to_string(server.port()) + "/a.png", dir, "a.png",
       "not_https: only https URLs are allowed"},
      {"https://user@127.0.0.1:" + std::to_string(server.port()) + "/a.png", dir, "a.png",
       "host_not_allowed: host not allowed"},
      {"https://127.0.0.1:1/a.png", dir, "a.png", "host_not_allowed: host not allowed"},
      {"not a url", dir, "a.png", "invalid_url: not a valid URL"},
      {server.url("/gone.png"), dir, "gone.png", "http: HTTP 404"},
      {server.url("/cut.png"), dir, "cut.png", "network: could not reach the server"},
      {server.url("/a.png"), t + "/file-in-the-way/sub", "a.png", "io: could not prepare the auto-save folder"},
      // Only an absolute folder: never one that depends on the working folder.
      {server.url("/a.png"), "../escape", "i.png", "dir_refused: Nuvra does not save into that folder"},
      {server.url("/a.png"), "", "i.png", "dir_refused: Nuvra does not save into that folder"},
      {server.url("/a.png"), "pictures", "i.png", "dir_refused: Nuvra does not save into that folder"},
  };
  // A regular file where a parent folder is needed: no "sub" can be made below it, which gives the
  // io case.
  write_file(out / "file-in-the-way", "x");
  fs::create_directories(dir);
  for (const auto& c : cases) {
    EXPECT_EQ(save(c.url, c.dir, c.name), Json({{"error", c.error}})) << c.url << " " << c.dir << " " << c.name;
  }
  // This covers the 404 and the cut download too, although half of the declared 2 MiB was on
  // offer.
  EXPECT_TRUE(entries(dir).empty());
  EXPECT_TRUE(entries(out / "home/Library/LaunchAgents").empty());
  EXPECT_FALSE(fs::exists(host->home() / ".config/autostart"));
  EXPECT_FALSE(fs::exists(host->home() / "escape"));  // the host runs in its home
  // An empty folder taken as the working folder would put i.png here, and "pictures" would appear
  // beside it.
  EXPECT_FALSE(fs::exists(host->home() / "i.png"));
  EXPECT_FALSE(fs::exists(host->home() / "pictures"));
  EXPECT_FALSE(fs::exists(host->data_dir() / "native-paths.json"));
  // One request: a 404 is not tried again.
  EXPECT_EQ(server.count("/gone.png"), 1u);
}

// The folder passed its tests and the download is under way when it is
// swapped for a link to a launch folder: nothing lands there, and the answer
// is the folder refusal.
TEST_F(LocalFilesSaveUrl, AFolderSwappedForALinkDuringTheDownloadGetsNothing) {
  const fs::path refused = host->home() / ".config/systemd/user";
  fs::create_directories(refused);
  const fs::path saves = out / "saves";
  fs::create_directories(saves);
  std::promise<void> swapped;
  auto go = swapped.get_future().share();
  server.on("/slow.png", [go](const RecordedRequest&) {
    // The limit also ends a failed run: if the wait below gives up, the destructor of `answer`
    // blocks until the save returns, and by then nobody sets the promise.
    go.wait_for(60s);
    return Reply::text("PNG", "image/png");
  });
  auto answer = std::async(std::launch::async, [&] { return save(server.url("/slow.png"), saves.string(), "a.png"); });
  ASSERT_TRUE(server.wait_for_requests("/slow.png", 1, 30s));
  // Renaming keeps the original folder, with whatever the host has already put in it, open to the
  // check at the end, and frees its path for the link.
  fs::rename(saves, out / "moved");
  fs::create_symlink(refused, saves);
  swapped.set_value();
  EXPECT_EQ(answer.get(), Json({{"error", "dir_refused: Nuvra does not save into that folder"}}));
  EXPECT_TRUE(entries(refused).empty());
  EXPECT_TRUE(entries(out / "moved").empty()) << "neither the placeholder nor the file stays";
  EXPECT_FALSE(fs::exists(host->data_dir() / "native-paths.json"));
}

TEST_F(LocalFilesSaveUrl, WithoutDeclaredOriginsTheServerIsNotAMediaHost) {
  HeadlessHost::Options o;
  o.env = trust_test_ca_env();
  // A second host that is not told the origin. It gets the same CA environment as the fixture's
  // host, so the missing declaration is the difference under test.
  HeadlessHost fresh(o);
  server.on("/a.png", Reply::text("PNG", "image/png"));
  auto r = fresh.call("save_url_to_dir",
                      {{"url", server.url("/a.png")}, {"dir", out.path().string()}, {"fileName", "a.png"}});
  EXPECT_EQ(r["error"], "host_not_allowed: host not allowed");
  // The refusal comes before any request is sent.
  EXPECT_EQ(server.count("/a.png"), 0u);
}

}  // namespace
}  // namespace nuvra::test
