// Self-updates through the bridge: a loopback HTTPS feed and a download host
// on another origin (test CA), a minisign key made here, and a copy of the
// program that gets replaced.
#include <httplib.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include "e2e_fixture.h"
#include "support/loopback_tls.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test sets the flags that shape the server's answers, then calls launch(), then drives the
// updater through the page. The handlers read those flags at request time and record what arrived
// in seen_.
class UpdaterTest : public DesktopTest {
 protected:
  // The order matters: the key pair comes before the signatures, the files before sign() reads
  // them, and both ports are bound before launch() or a redirect puts them into a URL.
  void SetUp() override {
    DesktopTest::SetUp();
    work_ = std::make_unique<TempDir>("nuvra-e2e-update");
    auto certs = make_test_certificates(work_->path() / "tls");
    ca_ = certs.ca_file;
    Env tools = {{"PATH", "/usr/bin:/bin"}, {"HOME", work_->path().string()}};
    // -W makes a key without a password, so sign() can run later with nobody to answer a prompt.
    ASSERT_EQ(
        run_to_end({"minisign", "-G", "-W", "-p", (*work_ / "key.pub").string(), "-s", (*work_ / "key.sec").string()},
                   tools, work_->path())
            .status,
        0);
    // -w0 keeps the base64 text on one line, so it passes whole through an environment variable.
    pubkey_ = run_to_end({"sh", "-c", "base64 -w0 < key.pub"}, tools, work_->path()).out;
    write_file(*work_ / "update.bin", payload_);
    // Signed with the same key as the update, so its signature is well formed and from the right
    // signer, and fails only because it belongs to other bytes.
    write_file(*work_ / "other.bin", "something else");
    signature_ = sign("update.bin");
    other_signature_ = sign("other.bin");

    fs::create_directories(*work_ / "bin");
    // Installing overwrites the running program's file, so the test runs a copy. The copy has a
    // folder to itself, which lets a test count what else was written there.
    program_ = *work_ / "bin/nuvra-desktop-e2e";
    fs::copy_file(kE2eProgram, program_);
    original_size_ = fs::file_size(program_);

    server_ = std::make_unique<httplib::SSLServer>(certs.cert_file.c_str(), certs.key_file.c_str());
    server_->Get(R"(/v2/client-releases/desktop/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      api_path_ = req.path;
      res.status = 503;  // the first endpoint is down: the second one answers
    });
    server_->Get("/desktop/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
      // This answer returns before note(), so a check that finds no update leaves no entry in
      // seen_.
      if (no_update_) {
        res.status = 204;
        return;
      }
      note(req);
      Json record = {{"version", "0.2.0"},
                     {"notes", "Faster exports"},
                     {"pub_date", "2026-02-01T10:00:00Z"},
                     {"platforms",
                      {{key_,
                        {{"url", url(via_cdn_ ? "/download/moved" : "/download/nuvra")},
                         {"signature", bad_signature_ ? other_signature_ : signature_}}}}}};
      res.set_content(record.dump(), "application/json");
    });
    server_->Get("/download/nuvra", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(payload_, "application/octet-stream");
    });
    server_->Get("/download/moved", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      // The host is the same, but the other port makes it another origin, which is what decides
      // whether the credential may follow.
      res.set_redirect("https://127.0.0.1:" + std::to_string(cdn_port_) + "/nuvra");
    });
    cdn_ = std::make_unique<httplib::SSLServer>(certs.cert_file.c_str(), certs.key_file.c_str());
    cdn_->Get("/nuvra", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content(payload_, "application/octet-stream");
    });
    // Binding picks free ports and makes them known at once; listen_after_bind() blocks, so each
    // server gets its own thread.
    port_ = server_->bind_to_any_port("127.0.0.1");
    cdn_port_ = cdn_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    cdn_thread_ = std::thread([this] { cdn_->listen_after_bind(); });
    while (!server_->is_running() || !cdn_->is_running()) std::this_thread::sleep_for(5ms);
  }
  // The base tear-down comes first, while the servers still run. stop() makes listen_after_bind()
  // return, without which the joins would wait forever; a thread left unjoined would end the
  // process when destroyed.
  void TearDown() override {
    DesktopTest::TearDown();
    server_->stop();
    cdn_->stop();
    thread_.join();
    cdn_thread_.join();
  }
  // Where a request went and the credential it carried.
  void note(const httplib::Request& req) {
    // Handlers run on the servers' threads, so tests take the same lock before they read seen_.
    std::lock_guard lk(mu_);
    // A missing Authorization is written as "-" and a missing X-Client as nothing: a plain check
    // gives "/desktop/latest.json - ", with the space at the end.
    seen_.push_back(req.path + " " + (req.has_header("Authorization") ? req.get_header_value("Authorization") : "-") +
                    " " + req.get_header_value("X-Client"));
  }
  // Signs a file in the work folder and returns the whole .minisig file as one line of base64, the
  // form the release record carries. key.sec must exist by then.
  std::string sign(const std::string& file) {
    Env tools = {{"PATH", "/usr/bin:/bin"}, {"HOME", work_->path().string()}};
    EXPECT_EQ(run_to_end({"minisign", "-S", "-s", "key.sec", "-m", file, "-x", file + ".minisig"}, tools, work_->path())
                  .status,
              0);
    return run_to_end({"sh", "-c", "base64 -w0 < " + file + ".minisig"}, tools, work_->path()).out;
  }
  std::string url(const std::string& p) { return "https://127.0.0.1:" + std::to_string(port_) + p; }
  // `trust`: the trust store's variables (the CA file by default).
  void launch(Env trust = {}) {
    if (trust.empty()) trust = {{"SSL_CERT_FILE", ca_.string()}};
    // The two endpoints are separated by a space and tried in that order. The insert below keeps
    // entries already present, so `trust` cannot replace either of these two.
    Env env = {
        {"NUVRA_TEST_UPDATER_ENDPOINTS", url("/v2/client-releases/desktop/{{target}}/{{arch}}/{{current_version}}") +
                                             " " + url("/desktop/latest.json")},
        {"NUVRA_TEST_UPDATER_PUBKEY", pubkey_}};
    env.insert(trust.begin(), trust.end());
    start({.program = program_.string(), .env = env});
    ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
    // For example "linux-x86_64" gives "x86_64". The member is empty until launch() has run.
    arch_ = key_.substr(std::string("linux-").size());
  }

  std::unique_ptr<TempDir> work_;
  fs::path ca_, program_;
  std::string pubkey_, signature_, other_signature_, arch_;
  // The release record lists its one platform under this key, so the feed offers an update for
  // whatever machine runs the test.
  std::string key_ = [] {
    struct utsname u {};
    uname(&u);
    return std::string("linux-") + u.machine;
  }();
  // The length is 33 bytes of script, 200000 of filler and a last newline, 200034 in all; the
  // Started event must report that number.
  const std::string payload_ = "#!/bin/sh\necho 'the new program'\n" + std::string(200000, '#') + "\n";
  std::uintmax_t original_size_ = 0;
  std::unique_ptr<httplib::SSLServer> server_, cdn_;
  std::thread thread_, cdn_thread_;
  int port_ = 0, cdn_port_ = 0;
  std::string api_path_;
  // Set on the test's thread and read on the servers' threads, hence atomic.
  std::atomic<bool> no_update_{false}, bad_signature_{false}, via_cdn_{false};
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(UpdaterTest, ChecksDownloadsVerifiesAndInstalls) {
  launch();
  // The number of Progress messages depends on how the download is split, so each is cut down to
  // one word and the Set keeps one of each kind, in order of first arrival.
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
  // The download is plain bytes with no file mode, so the install has to leave the owner's execute
  // bit set or the new program could not start.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // The running program goes on from its old file.
  EXPECT_EQ(app().eval("return await __NUVRA__.invoke('plugin:app|version');"), "0.1.12");
}

TEST_F(UpdaterTest, ABadSignatureChangesNothing) {
  bad_signature_ = true;
  launch();
  // Each call has its own try, so a refused download does not keep install and the combined
  // command from being asked as well.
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
  // The copied program is the one regular file expected, so a leftover temporary file would make
  // the count 2.
  int files = 0;
  for (const auto& e : fs::directory_iterator(program_.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1) << "nothing written beside the program";
}

TEST_F(UpdaterTest, NoUpdateAnswersNull) {
  no_update_ = true;
  launch();
  EXPECT_EQ(app().eval("return await __NUVRA__.invoke('plugin:updater|check', {});"), Json(nullptr));
  // No check has offered an update, so no rid can be valid.
  Json r = app().eval(R"(
    try { await __NUVRA__.invoke("plugin:updater|install", { rid: 99 }); return "ok"; } catch (e) { return e; })");
  EXPECT_EQ(r, "no such update: check for updates first");
}

// Only a folder of certificates (hashed names, as OpenSSL reads it) is
// trusted; the page's headers go with the release record's request and the
// download's, and its credential stays on the feed's origin when the download
// moves to another.
TEST_F(UpdaterTest, ACertificateFolderIsTrustedAndCredentialsStayOnTheFeedsOrigin) {
  via_cdn_ = true;
  const fs::path certs = *work_ / "certs";
  fs::create_directories(certs);
  const auto hash = run_to_end({"openssl", "x509", "-hash", "-noout", "-in", ca_.string()}, {{"PATH", "/usr/bin:/bin"}},
                               work_->path());
  ASSERT_EQ(hash.status, 0) << hash.err;
  // OpenSSL finds a certificate in a folder by its subject hash plus a number, ".0" for the first
  // with that hash. The command's output ends in a newline, which must not get into the name.
  fs::copy_file(ca_, certs / (hash.out.substr(0, hash.out.find('\n')) + ".0"));
  launch({{"SSL_CERT_DIR", certs.string()}, {"SSL_CERT_FILE", ""}});
  Json r = app().eval(R"(
    const headers = { Authorization: "Bearer feed-token", "X-Client": "e2e" };
    const update = await __NUVRA__.invoke("plugin:updater|check", { headers });
    await __NUVRA__.invoke("plugin:updater|download", { rid: update.rid, headers });
    return update.version;)");
  EXPECT_EQ(r, "0.2.0");
  std::lock_guard lk(mu_);
  // The last entry shows both halves of the rule: across origins Authorization is dropped, while
  // X-Client still arrives.
  EXPECT_EQ(seen_, (std::vector<std::string>{"/desktop/latest.json Bearer feed-token e2e",
                                             "/download/moved Bearer feed-token e2e", "/nuvra - e2e"}));
}

// A header value with CR or LF would start a field of its own: both requests
// are refused with the header named, and nothing is sent.
TEST_F(UpdaterTest, AHeaderWithALineBreakIsRefused) {
  launch();
  // The first check sends no headers and gets a real rid, so the download is refused for its
  // header and not for an unknown update. The raw string leaves \r\n for JavaScript to turn into
  // the two control bytes.
  Json r = app().eval(R"(
    const update = await __NUVRA__.invoke("plugin:updater|check", {});
    const bad = { headers: { "X-Client": "e2e\r\nX-Injected: 1" } };
    let check, download;
    try { await __NUVRA__.invoke("plugin:updater|check", bad); check = "ok"; } catch (e) { check = e; }
    try { await __NUVRA__.invoke("plugin:updater|download", { rid: update.rid, ...bad }); download = "ok"; } catch (e) { download = e; }
    return { check, download };)");
  const std::string why =
      "the value of the header \"X-Client\" holds a control byte (CR, LF, NUL or another) that HTTP does not allow";
  EXPECT_EQ(r["check"], why);
  EXPECT_EQ(r["download"], "the update could not be downloaded: " + why);
  std::lock_guard lk(mu_);
  EXPECT_EQ(seen_, std::vector<std::string>{"/desktop/latest.json - "}) << "only the first check went out";
}

}  // namespace
}  // namespace nuvra::test
