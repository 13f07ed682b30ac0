// The Linux half of self-updates against real tools: minisign keys and
// signatures made here, an HTTPS feed and a download host on loopback with a
// test CA, and the replacement of a file on disk.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "platform/linux/minisign.h"
#include "platform/linux/self_replace.h"
#include "platform/linux/update_fetch.h"
#include "support/desktop_session.h"
#include "support/loopback_tls.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace nuvra::platform::linux_gtk {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a comparison with expected content fails
// instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A view and no copy: the string must outlive the span, so pass a named string and not a
// temporary.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Each test gets its own folder with two key pairs, "k" and "other", and update.bin holding the
// same bytes as data_. The tool signs the file on disk while the verifier is given data_, so the
// two must stay equal.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    keys("k");
    keys("other");
    test::write_file(dir_ / "update.bin", data_);
  }
  void keys(const std::string& name) {
    // -W makes a key without a password; with one, the tool would wait for input. HOME points into
    // the test's folder, which keeps the user's own key folder out of it.
    auto r = test::run_to_end(
        {"minisign", "-G", "-W", "-p", (dir_ / (name + ".pub")).string(), "-s", (dir_ / (name + ".sec")).string()},
        {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path().string()}}, dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Every call writes the same file "sig" and replaces the one before; a caller that needs an
  // earlier signature keeps the returned text. The -t text is the trusted comment, which the
  // forgery check below searches for word for word.
  std::string sign(const std::string& key, bool legacy, const std::string& file = "update.bin") {
    std::vector<std::string> argv{"minisign", "-S",
                                  "-s",       (dir_ / (key + ".sec")).string(),
                                  "-m",       (dir_ / file).string(),
                                  "-x",       (dir_ / "sig").string(),
                                  "-t",       "nuvra 0.2.0"};
    // The legacy form signs the file's bytes themselves, the default one their hash.
    if (legacy) argv.push_back("-l");
    auto r = test::run_to_end(argv, {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path().string()}}, dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return slurp(dir_ / "sig");
  }
  // The updater's configuration holds the key file in Base64.
  std::string key_b64(const std::string& name) {
    // -w0 turns line wrapping off, so the key comes out as one unbroken Base64 line.
    return test::run_to_end({"sh", "-c", "base64 -w0 < '" + (dir_ / (name + ".pub")).string() + "'"},
                            {{"PATH", "/usr/bin:/bin"}}, dir_.path())
        .out;
  }
  TempDir dir_{"nuvra-minisign"};
  // 100003 bytes. The tail differs from the filler, so data cut short at the end is not the same
  // text.
  std::string data_ = std::string(100000, 'u') + "end";
};

TEST_F(Minisign, BothSignatureFormsVerify) {
  auto key = parse_minisign_key(key_b64("k"));
  ASSERT_TRUE(key) << key.error();
  for (bool legacy : {false, true}) {
    // sign also leaves its result in dir_ / "sig", which the Base64 step below reads; another sign
    // call in between would change what is tested there.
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

// Each case spoils one thing and leaves the rest valid, so the exact error text shows which check
// refused it.
TEST_F(Minisign, AnythingElseFails) {
  auto key = parse_minisign_key(key_b64("k"));
  ASSERT_TRUE(key);
  auto sig = sign("k", false);
  std::string changed = data_;
  // Flips the lowest bit of one byte ('u', 0x75, becomes 't', 0x74); the length stays the same, so
  // only the content can give it away.
  changed[500] ^= 1;
  EXPECT_EQ(verify_minisign(bytes_of(changed), sig, *key).error(), "the signature does not match the file");
  // This signature is right for these bytes, but the key differs: that has to be reported as such
  // and not as a damaged file.
  EXPECT_EQ(verify_minisign(bytes_of(data_), sign("other", false), *key).error(),
            "the signature was made with another key");
  auto forged = sig;
  // Both texts are 11 characters long, so nothing else in the signature file moves. The signature
  // over the data is still good; the one covering the trusted comment must catch the change.
  forged.replace(forged.find("nuvra 0.2.0"), 11, "nuvra 9.9.9");
  EXPECT_EQ(verify_minisign(bytes_of(data_), forged, *key).error(), "the trusted comment's signature does not match");
  // Only the refusal is tested for malformed text, not its wording, so the parser's messages may
  // change without touching this list.
  for (const char* bad : {"", "untrusted comment: x\n", "not base64 at all", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) {
    EXPECT_FALSE(verify_minisign(bytes_of(data_), bad, *key)) << bad;
  }
  for (const char* bad : {"", "RWQ=", "untrusted comment: minisign public key\nAAAA\n"}) {
    EXPECT_FALSE(parse_minisign_key(bad)) << bad;
  }
}

// The part file starts with mode 0600, so finding 0755 at the end proves that the commit carried
// the old mode over.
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
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  int files = 0;
  // The bool adds 1 for each regular file; a leftover part file would make the sum 2.
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1) << "no part file left behind";
  // A missing target fails at stat and a folder at the regular-file test, both before a part file
  // is created.
  EXPECT_FALSE(replace_file_atomically(dir / "missing", bytes_of(fresh)));
  EXPECT_FALSE(replace_file_atomically(dir.path(), bytes_of(fresh))) << "a folder is not replaced";
  EXPECT_FALSE(own_executable().empty());
}

// The feed and a second origin (a download host) on loopback. The HTTP
// client reads its trust store once a process, so every test trusts the one
// test CA of the process; a peer it does not know has a CA of its own.
class HttpsFeed : public ::testing::Test {
 protected:
  // The trust store's variable must be set before the first fetch of the process. The routes are
  // added while the servers already listen, which works because no test sends a request until
  // SetUp has returned.
  void SetUp() override {
    env_.set("SSL_CERT_FILE", test::test_ca().ca_file.string());
    server_ = start(test::test_ca().cert_file, test::test_ca().key_file);
    // Same certificate and host as the first server; only the port differs, and that alone makes
    // it another origin.
    other_ = start(test::test_ca().cert_file, test::test_ca().key_file);
    // Echoes two request headers, joined by "|", so the body shows what arrived.
    server_->server->Get("/feed", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Accept") + "|" + req.get_header_value("X-Test"), "text/plain");
    });
    server_->server->Get("/none", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_->server->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(3 * 1024 * 1024, 'b'), "application/octet-stream");
    });
    // Nothing needs to listen on port 9: the redirect is refused for its scheme before a
    // connection is tried.
    server_->server->Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:9/big");
    });
    server_->server->Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    server_->server->Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/seen"); });
    // The port is read through this when a request comes, by which time other_ has been started.
    server_->server->Get("/away", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://127.0.0.1:" + std::to_string(other_->port) + "/seen");
    });
    for (auto* s : {server_.get(), other_.get()}) {
      // The handler keeps a plain pointer to its Server. That holds because the Server's
      // destructor ends the listening thread before its members go.
      s->server->Get("/seen", [s](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(s->mu);
        s->seen.push_back(req.headers);
        res.set_content("update bytes", "application/octet-stream");
      });
    }
  }

  struct Server {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    std::mutex mu;
    std::vector<httplib::Headers> seen;  // the requests to /seen
    // stop() makes the listening call return, so join() can finish. Joining here, in the body,
    // keeps mu and seen alive until the thread is done; destroying a thread still joinable would
    // terminate the process.
    ~Server() {
      server->stop();
      thread.join();
    }
  };
  static std::unique_ptr<Server> start(const fs::path& cert, const fs::path& key) {
    auto s = std::make_unique<Server>();
    s->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    // The client keeps connections; one left idle would hold stop() for the
    // server's keep-alive time.
    s->server->set_keep_alive_max_count(1);
    // The system picks a free port, and it is bound before the thread starts, so the number is
    // known at once and parallel runs do not collide.
    s->port = s->server->bind_to_any_port("127.0.0.1");
    // The thread captures the server object's own address, which stays the same when the
    // unique_ptr around it is handed to the caller.
    s->thread = std::thread([raw = s->server.get()] { raw->listen_after_bind(); });
    while (!s->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return s;
  }
  std::string url(const std::string& p) { return "https://127.0.0.1:" + std::to_string(server_->port) + p; }
  // Copied under the lock, since the handlers append from the server's threads.
  static std::vector<httplib::Headers> seen(Server& s) {
    std::lock_guard lk(s.mu);
    return s.seen;
  }

  TempDir dir_{"nuvra-feed"};
  test::ScopedEnv env_;
  // Declared last and so destroyed first: the server threads are joined before env_ and dir_ go.
  std::unique_ptr<Server> server_, other_;
};

TEST_F(HttpsFeed, FetchesOverTlsWithHeadersAndProgress) {
  // The empty braces before "t" are a progress callback that is not set; https_get tests it before
  // each call.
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
        // Each call reports the size of one piece and not a running sum, so the pieces must add up
        // to 3 * 1024 * 1024 = 3145728 bytes. The total comes from the reply's declared length and
        // is the same in each call.
        seen += n;
        total = t;
      },
      "t");
  ASSERT_TRUE(big);
  EXPECT_EQ(seen, 3u * 1024 * 1024);
  EXPECT_EQ(total, 3u * 1024 * 1024);
}

TEST_F(HttpsFeed, RefusesPlainHttpUntrustedPeersAndDowngrades) {
  EXPECT_EQ(
      https_get("http://127.0.0.1:" + std::to_string(server_->port) + "/feed", {}, std::chrono::seconds(5), {}, "t")
          .error(),
      "refusing a non-https update URL: http://127.0.0.1:" + std::to_string(server_->port) + "/feed");
  EXPECT_EQ(https_get(url("/to-http"), {}, std::chrono::seconds(5), {}, "t").error(),
            "refusing a redirect to a non-https URL");
  // The route leads to itself for ever, so the redirect limit has to end the fetch before the five
  // seconds do.
  EXPECT_EQ(https_get(url("/loop"), {}, std::chrono::seconds(5), {}, "t").error(), "too many redirects");
  // This server works and differs in its CA alone, so the failure below comes from the trust check
  // and not from a missing listener.
  auto stranger_ca = test::make_test_certificates(dir_ / "stranger");
  auto stranger = start(stranger_ca.cert_file, stranger_ca.key_file);
  stranger->server->Get("/feed", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "a/b"); });
  EXPECT_FALSE(
      https_get("https://127.0.0.1:" + std::to_string(stranger->port) + "/feed", {}, std::chrono::seconds(5), {}, "t"))
      << "a certificate of a CA not trusted";
}

// A value that would end its field (CR, LF) or the text (NUL), a name that is
// no token: refused with the header named, before anything is sent.
TEST_F(HttpsFeed, HeadersHttpDoesNotAllowAreRefusedBeforeSending) {
  // error is only the beginning of the expected text. The Authorization value is built with an
  // explicit length of 10, because a plain literal would end at its NUL after 8 characters. In the
  // bad name, CR (13) is shown as \x0d: high half 0, low half d.
  struct Case {
    Headers headers;
    std::string error;
  } cases[] = {
      {{{"X-Test", "1\r\nInjected: yes"}}, "the value of the header \"X-Test\" holds a control byte"},
      {{{"Accept", "a"}, {"X-Test", "a\nb"}}, "the value of the header \"X-Test\" holds a control byte"},
      {{{"Authorization", std::string("Bearer a\0b", 10)}}, "the value of the header \"Authorization\" holds"},
      {{{"X-Bad\r\nName", "1"}}, "the header name \"X-Bad\\x0d\\x0aName\" is not a valid HTTP field name"},
      {{{"", "1"}}, "the header name \"\" is not a valid HTTP field name"},
  };
  for (const auto& c : cases) {
    auto r = https_get(url("/seen"), c.headers, std::chrono::seconds(5), {}, "t");
    ASSERT_FALSE(r) << c.error;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    EXPECT_EQ(r.error().find("Bearer"), std::string::npos) << "a value is never quoted";
  }
  // The requests were aimed at the one route that records its callers, so an empty list shows that
  // none got through.
  EXPECT_TRUE(seen(*server_).empty());
}

// Fields that carry credentials go along a redirect within the feed's
// origin and never to another one; the rest go everywhere.
TEST_F(HttpsFeed, ARedirectToAnotherOriginDropsCredentials) {
  const Headers sent = {{"Authorization", "Bearer feed-token"},
                        {"Cookie", "session=1"},
                        {"Proxy-Authorization", "Basic cA=="},
                        {"X-Test", "kept"}};
  // Both paths end at a /seen route, the first on the feed's server and the second on the other
  // one.
  for (const char* path : {"/here", "/away"}) {
    auto r = https_get(url(path), sent, std::chrono::seconds(10), {}, "t");
    ASSERT_TRUE(r) << path << ": " << r.error();
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "update bytes");
  }
  // A missing field gives "(none)", which sets it apart from one sent with an empty value.
  auto value = [](const httplib::Headers& h, const char* name) {
    auto it = h.find(name);
    return it == h.end() ? std::string("(none)") : it->second;
  };
  auto here = seen(*server_), there = seen(*other_);
  // Only /seen records, so each server holds one request: the redirected one, with the headers as
  // they were after the hop.
  ASSERT_EQ(here.size(), 1u);
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(value(here[0], "Authorization"), "Bearer feed-token");
  EXPECT_EQ(value(here[0], "Cookie"), "session=1");
  EXPECT_EQ(value(here[0], "Proxy-Authorization"), "Basic cA==");
  for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization"}) {
    EXPECT_EQ(value(there[0], name), "(none)") << name;
  }
  EXPECT_EQ(value(there[0], "X-Test"), "kept");
  // The caller gave no User-Agent, so https_get added "t"; it must survive the change of origin
  // like any ordinary field.
  EXPECT_EQ(value(there[0], "User-Agent"), "t");
}

}  // namespace
}  // namespace nuvra::platform::linux_gtk
