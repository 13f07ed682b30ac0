// The Linux half of self-updates against real tools: minisign keys and
// signatures made here, an HTTPS feed on loopback with a test CA, and the
// replacement of a file on disk.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/linux/minisign.h"
#include "platform/linux/self_replace.h"
#include "platform/linux/update_fetch.h"
#include "support/desktop_session.h"
#include "support/loopback_tls.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace nuvra::platform::linux_gtk {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    keys("k");
    keys("other");
    test::write_file(dir_ / "update.bin", data_);
  }
  void keys(const std::string& name) {
    auto r = test::run_to_end(
        {"minisign", "-G", "-W", "-p", (dir_ / (name + ".pub")).string(), "-s", (dir_ / (name + ".sec")).string()},
        {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path().string()}}, dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string sign(const std::string& key, bool legacy, const std::string& file = "update.bin") {
    std::vector<std::string> argv{"minisign", "-S",
                                  "-s",       (dir_ / (key + ".sec")).string(),
                                  "-m",       (dir_ / file).string(),
                                  "-x",       (dir_ / "sig").string(),
                                  "-t",       "nuvra 0.2.0"};
    if (legacy) argv.push_back("-l");
    auto r = test::run_to_end(argv, {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path().string()}}, dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return slurp(dir_ / "sig");
  }
  // The updater's configuration holds the key file in Base64.
  std::string key_b64(const std::string& name) {
    return test::run_to_end({"sh", "-c", "base64 -w0 < '" + (dir_ / (name + ".pub")).string() + "'"},
                            {{"PATH", "/usr/bin:/bin"}}, dir_.path())
        .out;
  }
  TempDir dir_{"nuvra-minisign"};
  std::string data_ = std::string(100000, 'u') + "end";
};

TEST_F(Minisign, BothSignatureFormsVerify) {
  auto key = parse_minisign_key(key_b64("k"));
  ASSERT_TRUE(key) << key.error();
  for (bool legacy : {false, true}) {
    auto sig = sign("k", legacy);
    EXPECT_TRUE(verify_minisign(bytes_of(data_), sig, *key)) << (legacy ? "Ed" : "ED");
    // As the release record carries it: the signature file in Base64.
    std::string b64 = test::run_to_end({"sh", "-c", "base64 -w0 < '" + (dir_ / "sig").string() + "'"},
                                       {{"PATH", "/usr/bin:/bin"}}, dir_.path())
                          .out;
    EXPECT_TRUE(verify_minisign(bytes_of(data_), b64, *key));
  }
  // The key file's text itself and its bare key line are accepted too.
  EXPECT_TRUE(parse_minisign_key(slurp(dir_ / "k.pub")));
}

TEST_F(Minisign, AnythingElseFails) {
  auto key = parse_minisign_key(key_b64("k"));
  ASSERT_TRUE(key);
  auto sig = sign("k", false);
  std::string changed = data_;
  changed[500] ^= 1;
  EXPECT_EQ(verify_minisign(bytes_of(changed), sig, *key).error(), "the signature does not match the file");
  EXPECT_EQ(verify_minisign(bytes_of(data_), sign("other", false), *key).error(),
            "the signature was made with another key");
  auto forged = sig;
  forged.replace(forged.find("nuvra 0.2.0"), 11, "nuvra 9.9.9");
  EXPECT_EQ(verify_minisign(bytes_of(data_), forged, *key).error(), "the trusted comment's signature does not match");
  for (const char* bad : {"", "untrusted comment: x\n", "not base64 at all", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) {
    EXPECT_FALSE(verify_minisign(bytes_of(data_), bad, *key)) << bad;
  }
  for (const char* bad : {"", "RWQ=", "untrusted comment: minisign public key\nAAAA\n"}) {
    EXPECT_FALSE(parse_minisign_key(bad)) << bad;
  }
}

TEST(SelfReplace, ReplacesInOneStepAndKeepsTheMode) {
  TempDir dir("nuvra-replace");
  auto target = dir / "nuvra-desktop";
  test::write_file(target, "old program");
  ::chmod(target.c_str(), 0755);
  std::string fresh(300000, 'n');
  ASSERT_TRUE(replace_file_atomically(target, bytes_of(fresh)));
  EXPECT_EQ(slurp(target), fresh);
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1) << "no part file left behind";
  EXPECT_FALSE(replace_file_atomically(dir / "missing", bytes_of(fresh)));
  EXPECT_FALSE(replace_file_atomically(dir.path(), bytes_of(fresh))) << "a folder is not replaced";
  EXPECT_FALSE(own_executable().empty());
}

class HttpsFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = test::make_test_certificates(dir_.path());
    env_.set("SSL_CERT_FILE", certs.ca_file.string());
    server_ = std::make_unique<httplib::SSLServer>(certs.cert_file.c_str(), certs.key_file.c_str());
    server_->Get("/feed", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Accept") + "|" + req.get_header_value("X-Test"), "text/plain");
    });
    server_->Get("/none", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(3 * 1024 * 1024, 'b'), "application/octet-stream");
    });
    server_->Get("/to-http",
                 [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://127.0.0.1:9/big"); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
  }
  std::string url(const std::string& p) { return "https://127.0.0.1:" + std::to_string(port_) + p; }
  TempDir dir_{"nuvra-feed"};
  test::ScopedEnv env_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(HttpsFeed, FetchesOverTlsWithHeadersAndProgress) {
  auto r =
      https_get(url("/feed"), {{"Accept", "application/json"}, {"X-Test", "1"}}, std::chrono::seconds(10), {}, "t");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "application/json|1");
  EXPECT_EQ(https_get(url("/none"), {}, std::chrono::seconds(10), {}, "t")->status, 204);
  std::size_t seen = 0;
  std::optional<std::uint64_t> total;
  auto big = https_get(
      url("/big"), {}, std::chrono::seconds(10),
      [&](std::size_t n, std::optional<std::uint64_t> t) {
        seen += n;
        total = t;
      },
      "t");
  ASSERT_TRUE(big);
  EXPECT_EQ(seen, 3u * 1024 * 1024);
  EXPECT_EQ(total, 3u * 1024 * 1024);
}

TEST_F(HttpsFeed, RefusesPlainHttpUntrustedPeersAndDowngrades) {
  EXPECT_FALSE(https_get("http://127.0.0.1:" + std::to_string(port_) + "/feed", {}, std::chrono::seconds(5), {}, "t"));
  EXPECT_FALSE(https_get(url("/to-http"), {}, std::chrono::seconds(5), {}, "t")) << "no redirect to http";
  env_.unset("SSL_CERT_FILE");
  EXPECT_FALSE(https_get(url("/feed"), {}, std::chrono::seconds(5), {}, "t"))
      << "the test CA is not trusted by default";
}

}  // namespace
}  // namespace nuvra::platform::linux_gtk
