// The loopback media server with a real client: the secret, the Host check,
// the methods, and answers passed through unchanged.
#include "platform/linux/media_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <thread>

namespace nuvra::platform::linux_gtk {
namespace {

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::promise<void> started;
    thread_ = std::thread([&] {
      ctx_ = g_main_context_new();
      g_main_context_push_thread_default(ctx_);
      loop_ = g_main_loop_new(ctx_, FALSE);
      auto post = [ctx = ctx_](std::function<void()> fn) {
        auto* f = new std::function<void()>(std::move(fn));
        g_main_context_invoke_full(
            ctx, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
              (*static_cast<std::function<void()>*>(p))();
              return G_SOURCE_REMOVE;
            },
            f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
      };
      server_ = std::make_unique<MediaServer>(
          std::vector<std::string>{"nuvra-media"},
          [this](const std::string& scheme, UriRequest req, UriResponder respond) {
            seen_.push_back({scheme, req});
            // Answers from another thread, as the media service does.
            std::thread([respond, req, this] {
              if (drop_) return;  // a handler that fails before it answers
              respond(answer_(req));
            }).detach();
          },
          post);
      ASSERT_TRUE(server_->start());
      started.set_value();
      g_main_loop_run(loop_);
      server_.reset();
      g_main_context_pop_thread_default(ctx_);
      g_main_loop_unref(loop_);
      g_main_context_unref(ctx_);
    });
    started.get_future().wait();
    auto origin = server_->origin();
    port_ = std::stoi(origin.substr(origin.rfind(':') + 1));
  }
  void TearDown() override {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  std::string path(const std::string& rest) { return "/" + server_->secret() + "/nuvra-media/" + rest; }
  httplib::Client client() { return httplib::Client("127.0.0.1", port_); }

  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::unique_ptr<MediaServer> server_;
  int port_ = 0;
  std::atomic<bool> drop_{false};
  std::vector<std::pair<std::string, UriRequest>> seen_;
  std::function<UriResponse(const UriRequest&)> answer_ = [](const UriRequest&) {
    return UriResponse{206, {{"Content-Type", "video/mp4"}, {"Content-Range", "bytes 0-3/10"}, {"Accept-Ranges", "bytes"}},
                       {1, 2, 3, 4}};
  };
};

TEST_F(MediaServerTest, ForwardsTheRequestAndPassesTheAnswerThrough) {
  auto c = client();
  auto res = c.Get(path("proxy/abc.mp4?x=1"), {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes 0-3/10");
  EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].first, "nuvra-media");
  EXPECT_EQ(seen_[0].second.method, "GET");
  EXPECT_EQ(seen_[0].second.uri, "nuvra-media://localhost/proxy/abc.mp4?x=1");
  bool range = false;
  for (const auto& h : seen_[0].second.headers) range = range || (h.name == "Range" && h.value == "bytes=0-3");
  EXPECT_TRUE(range);
}

TEST_F(MediaServerTest, HeadKeepsTheAnnouncedLengthAndEmptyAnswersStayEmpty) {
  answer_ = [](const UriRequest& r) {
    if (r.method == "HEAD") return UriResponse{200, {{"Content-Type", "video/mp4"}, {"Content-Length", "1048576"}}, {}};
    return UriResponse{404, {}, {}};  // the service-unavailable answer: no headers at all
  };
  auto c = client();
  auto head = c.Head(path("proxy/a.mp4"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "1048576");
  auto get = c.Get(path("proxy/a.mp4"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);
  EXPECT_TRUE(get->body.empty());
  EXPECT_FALSE(get->has_header("Access-Control-Allow-Origin"));
}

TEST_F(MediaServerTest, RefusesWithoutTheSecretTheHostOrAKnownScheme) {
  auto c = client();
  std::string wrong = server_->secret();
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  for (const std::string& p : std::vector<std::string>{"/" + wrong + "/nuvra-media/proxy/a.mp4", "/nuvra-media/proxy/a.mp4",
                               "/" + server_->secret() + "/other/a.mp4", "/" + server_->secret() + "/nuvra-media",
                               "/" + server_->secret() + "nuvra-media/a.mp4", std::string("/")}) {
    auto res = c.Get(p);
    ASSERT_TRUE(res) << p;
    EXPECT_EQ(res->status, 404) << p;
  }
  // Another Host (a name that resolves here, as DNS rebinding would give).
  auto rebound = c.Get(path("proxy/a.mp4"), {{"Host", "attacker.example:" + std::to_string(port_)}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 404);
  auto post = c.Post(path("proxy/a.mp4"), "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_TRUE(seen_.empty()) << "none of these reached the scheme's handler";
  EXPECT_EQ(server_->origin(), "http://127.0.0.1:" + std::to_string(port_));
}

TEST_F(MediaServerTest, AResponderDroppedUnansweredFailsTheRequestInsteadOfHangingIt) {
  drop_ = true;
  auto c = client();
  c.set_read_timeout(5, 0);
  auto res = c.Get(path("proxy/a.mp4"));
  ASSERT_TRUE(res) << "the request was left hanging";
  EXPECT_EQ(res->status, 500);
  drop_ = false;
  auto next = c.Get(path("proxy/a.mp4"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 206);
}

}  // namespace
}  // namespace nuvra::platform::linux_gtk
