// Self-updates through the bridge: a loopback HTTPS feed (test CA), a
// minisign key made here, and a copy of the program that gets replaced.
#include <httplib.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <atomic>
#include <fstream>

#include "e2e_fixture.h"
#include "support/loopback_tls.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdaterTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    work_ = std::make_unique<TempDir>("nuvra-e2e-update");
    auto certs = make_test_certificates(work_->path() / "tls");
    ca_ = certs.ca_file;
    Env tools = {{"PATH", "/usr/bin:/bin"}, {"HOME", work_->path().string()}};
    ASSERT_EQ(
        run_to_end({"minisign", "-G", "-W", "-p", (*work_ / "key.pub").string(), "-s", (*work_ / "key.sec").string()},
                   tools, work_->path())
            .status,
        0);
    pubkey_ = run_to_end({"sh", "-c", "base64 -w0 < key.pub"}, tools, work_->path()).out;
    write_file(*work_ / "update.bin", payload_);
    write_file(*work_ / "other.bin", "something else");
    signature_ = sign("update.bin");
    other_signature_ = sign("other.bin");

    fs::create_directories(*work_ / "bin");
    program_ = *work_ / "bin/nuvra-desktop-e2e";
    fs::copy_file(kE2eProgram, program_);
    original_size_ = fs::file_size(program_);

    server_ = std::make_unique<httplib::SSLServer>(certs.cert_file.c_str(), certs.key_file.c_str());
    server_->Get(R"(/v2/client-releases/desktop/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      api_path_ = req.path;
      res.status = 503;  // the first endpoint is down: the second one answers
    });
    server_->Get("/desktop/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      if (no_update_) {
        res.status = 204;
        return;
      }
      Json record = {
          {"version", "0.2.0"},
          {"notes", "Faster exports"},
          {"pub_date", "2026-02-01T10:00:00Z"},
          {"platforms",
           {{key_, {{"url", url("/download/nuvra")}, {"signature", bad_signature_ ? other_signature_ : signature_}}}}}};
      res.set_content(record.dump(), "application/json");
    });
    server_->Get("/download/nuvra", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(payload_, "application/octet-stream");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    DesktopTest::TearDown();
    server_->stop();
    thread_.join();
  }
  std::string sign(const std::string& file) {
    Env tools = {{"PATH", "/usr/bin:/bin"}, {"HOME", work_->path().string()}};
    EXPECT_EQ(run_to_end({"minisign", "-S", "-s", "key.sec", "-m", file, "-x", file + ".minisig"}, tools, work_->path())
                  .status,
              0);
    return run_to_end({"sh", "-c", "base64 -w0 < " + file + ".minisig"}, tools, work_->path()).out;
  }
  std::string url(const std::string& p) { return "https://127.0.0.1:" + std::to_string(port_) + p; }
  void launch() {
    start({.program = program_.string(),
           .env = {{"SSL_CERT_FILE", ca_.string()},
                   {"NUVRA_TEST_UPDATER_ENDPOINTS",
                    url("/v2/client-releases/desktop/{{target}}/{{arch}}/{{current_version}}") + " " +
                        url("/desktop/latest.json")},
                   {"NUVRA_TEST_UPDATER_PUBKEY", pubkey_}}});
    ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
    arch_ = key_.substr(std::string("linux-").size());
  }

  std::unique_ptr<TempDir> work_;
  fs::path ca_, program_;
  std::string pubkey_, signature_, other_signature_, arch_;
  std::string key_ = [] {
    struct utsname u {};
    uname(&u);
    return std::string("linux-") + u.machine;
  }();
  const std::string payload_ = "#!/bin/sh\necho 'the new program'\n" + std::string(200000, '#') + "\n";
  std::uintmax_t original_size_ = 0;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::string api_path_;
  std::atomic<bool> no_update_{false}, bad_signature_{false};
};

TEST_F(UpdaterTest, ChecksDownloadsVerifiesAndInstalls) {
  launch();
  Json r = app().eval(R"(
    const update = await __NUVRA__.invoke("plugin:updater|check", {});
    const events = [];
    const ch = new __NUVRA__.Channel((m) => events.push(m.event === "Progress" ? "Progress" : JSON.stringify(m)));
    await __NUVRA__.invoke("plugin:updater|download", { rid: update.rid, onEvent: ch });
    await __NUVRA__.invoke("plugin:updater|install", { rid: update.rid });
    return { update, events: [...new Set(events)] };)");
  EXPECT_EQ(api_path_, "/v2/client-releases/desktop/linux/" + arch_ + "/0.1.12") << "the API endpoint is asked first";
  EXPECT_EQ(r["update"]["version"], "0.2.0");
  EXPECT_EQ(r["update"]["currentVersion"], "0.1.12");
  EXPECT_EQ(r["update"]["body"], "Faster exports");
  EXPECT_EQ(r["update"]["date"], "2026-02-01T10:00:00Z");
  EXPECT_EQ(r["events"],
            Json::parse(R"(["{\"event\":\"Started\",\"data\":{\"contentLength\":)" + std::to_string(payload_.size()) +
                        R"(}}","Progress","{\"event\":\"Finished\"}"])"));
  EXPECT_EQ(slurp(program_), payload_) << "the program's own file was replaced";
  struct stat st {};
  ::stat(program_.c_str(), &st);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // The running program goes on from its old file.
  EXPECT_EQ(app().eval("return await __NUVRA__.invoke('plugin:app|version');"), "0.1.12");
}

TEST_F(UpdaterTest, ABadSignatureChangesNothing) {
  bad_signature_ = true;
  launch();
  Json r = app().eval(R"(
    const update = await __NUVRA__.invoke("plugin:updater|check", {});
    let download, install;
    try { await __NUVRA__.invoke("plugin:updater|download", { rid: update.rid }); download = "ok"; } catch (e) { download = e; }
    try { await __NUVRA__.invoke("plugin:updater|install", { rid: update.rid }); install = "ok"; } catch (e) { install = e; }
    let both;
    try { await __NUVRA__.invoke("plugin:updater|download_and_install", { rid: update.rid }); both = "ok"; } catch (e) { both = e; }
    return { download, install, both };)");
  EXPECT_EQ(r["download"], "the update's signature is not valid: the signature does not match the file");
  EXPECT_EQ(r["install"], "the update has not been downloaded");
  EXPECT_EQ(r["both"], "the update's signature is not valid: the signature does not match the file");
  EXPECT_EQ(fs::file_size(program_), original_size_);
  int files = 0;
  for (const auto& e : fs::directory_iterator(program_.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1) << "nothing written beside the program";
}

TEST_F(UpdaterTest, NoUpdateAnswersNull) {
  no_update_ = true;
  launch();
  EXPECT_EQ(app().eval("return await __NUVRA__.invoke('plugin:updater|check', {});"), Json(nullptr));
  Json r = app().eval(R"(
    try { await __NUVRA__.invoke("plugin:updater|install", { rid: 99 }); return "ok"; } catch (e) { return e; })");
  EXPECT_EQ(r, "no such update: check for updates first");
}

}  // namespace
}  // namespace nuvra::test
