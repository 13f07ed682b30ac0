// The loopback media server with a real client: the secret, the Host check,
// the methods, and answers passed through unchanged.
#include "platform/linux/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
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
      auto server = std::make_unique<MediaServer>(
          std::vector<std::string>{"nuvra-media"},
          [this](const std::string& scheme, UriRequest req, UriResponder respond) {
            seen_.push_back({scheme, req});
            if (inline_) return respond(answer_(req));  // within the call, as a cached file is
            // Answers from another thread, as the media service does.
            std::thread([respond, req, this] {
              if (drop_) return;  // a handler that fails before it answers
              respond(answer_(req));
            }).detach();
          },
          post);
      server->set_limits(limits_);
      server_ = std::move(server);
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
  // Reads a value on the server's loop.
  template <class F>
  auto on_loop(F fn) {
    std::promise<decltype(fn())> done;
    auto* job = new std::function<void()>([&] { done.set_value(fn()); });
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return done.get_future().get();
  }
  std::size_t connections() {
    return on_loop([this] { return server_->connection_count(); });
  }
  // A plain loopback socket that has sent `bytes`.
  int raw_client(const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "cannot connect: " << errno;
      if (fd >= 0) ::close(fd);
      return -1;
    }
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return fd;
  }
  // Everything the server sends until it closes; `closed` false when it
  // still had not after a generous bound.
  struct Heard {
    std::string data;
    bool closed = false;
  };
  static Heard until_closed(int fd) {
    Heard h;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        h.closed = true;
        break;
      }
      h.data.append(buf, std::size_t(n));
    }
    return h;
  }
  template <class F>
  static bool eventually(F cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::string good_request(const std::string& rest) {
    return "GET " + path(rest) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  }

  MediaServer::Limits limits_;
  httplib::Client client() { return httplib::Client("127.0.0.1", port_); }

  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::unique_ptr<MediaServer> server_;
  int port_ = 0;
  std::atomic<bool> drop_{false};
  std::atomic<bool> inline_{false};
  std::vector<std::pair<std::string, UriRequest>> seen_;
  std::function<UriResponse(const UriRequest&)> answer_ = [](const UriRequest&) {
    return UriResponse{206,
                       {{"Content-Type", "video/mp4"}, {"Content-Range", "bytes 0-3/10"}, {"Accept-Ranges", "bytes"}},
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

// A file of `size` bytes of a pattern, open for reading; `closed` is set once
// the last holder of the descriptor lets it go.
struct PatternFile {
  std::filesystem::path path;
  std::string bytes;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  PatternFile(const std::string& name, std::size_t size) {
    path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    bytes.resize(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = char('a' + (i * 7 + i / 4096) % 26);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  ~PatternFile() { std::filesystem::remove(path); }
  FileSlice slice(std::uint64_t offset, std::uint64_t length) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto flag = closed;
    return FileSlice{std::shared_ptr<const int>(new int(fd),
                                                [flag](const int* p) {
                                                  ::close(*p);
                                                  delete p;
                                                  *flag = true;
                                                }),
                     offset, length};
  }
};

UriResponse file_answer(FileSlice slice) {
  UriResponse res{206, {{"Content-Type", "video/mp4"}, {"Content-Length", std::to_string(slice.length)}}, {}};
  res.file = std::move(slice);
  return res;
}

TEST_F(MediaServerTest, FileBodiesGoOutFromTheFileAndTheFileIsLetGoAfterwards) {
  // Several pieces, starting inside a page.
  PatternFile f("nuvra-media-body", (3 << 20) + 5000);
  struct Case {
    std::uint64_t offset, length;
  };
  for (const Case c : {Case{123, (3 << 20) + 4000}, Case{0, 1}, Case{4096, 4096}, Case{5, (3 << 20) + 4995}}) {
    // Answered from another thread, then within the handler's call.
    inline_ = c.offset == 5;
    f.closed->store(false);
    std::atomic<bool> offered{false};
    answer_ = [&](const UriRequest& r) {
      offered = r.accepts_file;
      return file_answer(f.slice(c.offset, c.length));
    };
    auto cl = client();
    auto res = cl.Get(path("proxy/a.mp4"));
    ASSERT_TRUE(res);
    EXPECT_TRUE(offered);
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.length));
    EXPECT_TRUE(res->body == f.bytes.substr(c.offset, c.length)) << "offset " << c.offset;
    EXPECT_TRUE(eventually([&] { return f.closed->load(); }));
  }
}

// Pieces not in the page cache are read in on the blocking pool before they
// go; the answer is the same.
TEST_F(MediaServerTest, AFileOutOfThePageCacheIsReadInFirst) {
  PatternFile f("nuvra-media-cold", (2 << 20) + 300);
  answer_ = [&](const UriRequest&) {
    auto slice = f.slice(100, (2 << 20) + 100);
    // Written back and dropped from the cache (clean pages of a local disk go).
    ::fdatasync(*slice.fd);
    ::posix_fadvise(*slice.fd, 0, 0, POSIX_FADV_DONTNEED);
    return file_answer(std::move(slice));
  };
  for (int i = 0; i < 2; ++i) {
    auto res = client().Get(path("proxy/a.mp4"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 206);
    EXPECT_TRUE(res->body == f.bytes.substr(100, (2 << 20) + 100)) << i;
  }
}

// Reads one answer (head and Content-Length bytes) from a raw socket.
std::optional<std::string> read_answer(int fd, std::string& pending, bool head) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::size_t need = std::string::npos;
  while (std::chrono::steady_clock::now() < until) {
    auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos && need == std::string::npos) {
      auto at = pending.find("Content-Length: ");
      need = end + 4 + (!head && at != std::string::npos && at < end ? std::stoul(pending.substr(at + 16)) : 0);
    }
    if (need != std::string::npos && pending.size() >= need) {
      std::string one = pending.substr(0, need);
      pending.erase(0, need);
      return one;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    pending.append(buf, std::size_t(n));
  }
  return std::nullopt;
}

// One connection serves request after request, also when its first request
// was already waiting when the server took the connection.
TEST_F(MediaServerTest, AConnectionIsKeptAliveFromItsFirstRequestOn) {
  PatternFile f("nuvra-media-alive", 300000);
  answer_ = [&](const UriRequest& r) {
    if (r.method == "HEAD") return UriResponse{200, {{"Content-Length", "300000"}}, {}};
    return file_answer(f.slice(0, 300000));
  };
  const std::string get = good_request("proxy/a.mp4");
  const std::string head =
      "HEAD " + path("proxy/a.mp4") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  // Connected and sent while the loop is busy, so the request waits for it.
  const int fd = on_loop([&] { return raw_client(get); });
  ASSERT_GE(fd, 0);
  std::string pending;
  for (int i = 0; i < 4; ++i) {
    auto answer = read_answer(fd, pending, i % 2 == 1);
    ASSERT_TRUE(answer) << "answer " << i << ": the connection was closed";
    EXPECT_EQ(answer->rfind("HTTP/1.1 ", 0), 0u);
    if (i % 2 == 0) {
      EXPECT_TRUE(answer->substr(answer->size() - 300000) == f.bytes) << i;
    }
    if (i == 3) break;  // nothing left in flight when the server goes
    const std::string& next = i % 2 == 0 ? head : get;
    ASSERT_EQ(::send(fd, next.data(), next.size(), MSG_NOSIGNAL), ssize_t(next.size()));
  }
  EXPECT_EQ(connections(), 1u);
  ::close(fd);
}

// A file cut short after its answer began ends that connection before the
// announced length; the program neither faults nor stops serving.
TEST_F(MediaServerTest, AFileCutShortWhileItIsSentEndsOnlyThatAnswer) {
  PatternFile f("nuvra-media-cut", 4 << 20);
  answer_ = [&](const UriRequest&) {
    auto slice = f.slice(0, 4 << 20);
    if (::truncate(f.path.c_str(), (3 << 20) / 2) != 0) ADD_FAILURE() << "cannot truncate";
    return file_answer(std::move(slice));
  };
  const int fd = raw_client(good_request("proxy/a.mp4"));
  ASSERT_GE(fd, 0);
  auto heard = until_closed(fd);
  ::close(fd);
  EXPECT_TRUE(heard.closed);
  EXPECT_EQ(heard.data.rfind("HTTP/1.1 206", 0), 0u);
  auto body = heard.data.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_LT(heard.data.size() - body - 4, std::size_t(4 << 20));
  EXPECT_TRUE(heard.data.substr(body + 4, 1000) == f.bytes.substr(0, 1000));

  PatternFile whole("nuvra-media-whole", 1000);
  answer_ = [&](const UriRequest&) { return file_answer(whole.slice(0, 1000)); };
  auto res = client().Get(path("proxy/a.mp4"));
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body == whole.bytes);
}

// A client gone in the middle of a body (the send then fails with EPIPE, no
// signal reaches the program) leaves the server serving.
TEST_F(MediaServerTest, AClientThatLeavesInTheMiddleOfABodyHarmsNothing) {
  PatternFile f("nuvra-media-leave", 4 << 20);
  answer_ = [&](const UriRequest&) { return file_answer(f.slice(0, 4 << 20)); };
  for (int i = 0; i < 3; ++i) {
    const int fd = raw_client(good_request("proxy/a.mp4"));
    ASSERT_GE(fd, 0);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 30000), 0);
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    linger l{1, 0};  // reset, not a polite close
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return f.closed->load(); }));
  auto res = client().Get(path("proxy/a.mp4"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), std::size_t(4 << 20));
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
  for (const std::string& p :
       std::vector<std::string>{"/" + wrong + "/nuvra-media/proxy/a.mp4", "/nuvra-media/proxy/a.mp4",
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

// Lets this process hold `needed` descriptors more than it has open.
void allow_descriptors(std::size_t needed) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < needed + 256) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, needed + 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(MediaServerTest, AFloodOfUnfinishedConnectionsStaysBoundedAndLeavesNothingBehind) {
  const std::size_t flood = 600;
  allow_descriptors(flood);
  const std::size_t before = open_descriptors();
  std::vector<int> clients;
  for (std::size_t i = 0; i < flood; ++i) {
    int fd = raw_client("GET /x HTTP/1.1\r\n");  // a request line, never the rest
    if (fd >= 0) clients.push_back(fd);
  }
  ASSERT_EQ(clients.size(), flood);
  EXPECT_LE(connections(), limits_.max_connections + 1);
  // A request of the page still gets through while the flood holds on.
  auto c = client();
  auto res = c.Get(path("proxy/a.mp4"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_LE(connections(), limits_.max_connections);
  for (int fd : clients) ::close(fd);
  c.stop();
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }))
      << open_descriptors() << " descriptors open, " << before << " before the flood";
  EXPECT_TRUE(eventually([&] { return connections() == 0; }));
}

// Out of descriptors, a waiting connect cannot be taken: the server stops
// watching the listener (it would be woken for it at once, without end) and
// takes the connect once descriptors are free again.
TEST_F(MediaServerTest, RunningOutOfDescriptorsPausesAcceptingUntilTheyAreFree) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Asked once before: the sanitizer checks a type's first use through a pipe.
  ASSERT_TRUE(on_loop([this] { return server_->accepting(); }));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = open_descriptors() + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int d; (d = ::dup(fd)) >= 0;) filler.push_back(d);
  const int exhausted = errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const bool paused = connected && eventually([&] { return !on_loop([this] { return server_->accepting(); }); });
  for (int d : filler) ::close(d);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(exhausted, EMFILE);
  ASSERT_TRUE(connected) << errno;
  EXPECT_TRUE(paused) << "the listener was still watched with no descriptor to take its connect";

  const std::string request = good_request("proxy/a.mp4");
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30'000), 1);
  char buf[64] = {};
  ASSERT_GT(::recv(fd, buf, sizeof buf - 1, 0), 0);
  EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 206", 0), 0u) << buf;
  EXPECT_TRUE(on_loop([this] { return server_->accepting(); }));
  ::close(fd);
}

class MediaServerDeadlineTest : public MediaServerTest {
 protected:
  void SetUp() override {
    // Deadlines far beyond any wait below unless a case shortens them.
    limits_.header_deadline_ms = 600'000;
    limits_.idle_deadline_ms = 600'000;
    limits_.write_deadline_ms = 600'000;
    configure();
    MediaServerTest::SetUp();
  }
  virtual void configure() {}
};

TEST_F(MediaServerDeadlineTest, ARequestWithoutTheSecretClosesItsConnectionOnceAnswered) {
  int fd = raw_client("GET /nuvra-media/a.mp4 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
  ASSERT_GE(fd, 0);
  auto heard = until_closed(fd);
  ::close(fd);
  EXPECT_EQ(heard.data.rfind("HTTP/1.1 404", 0), 0u) << heard.data;
  EXPECT_TRUE(heard.closed);
  // With the secret the connection stays for the next request.
  fd = raw_client(good_request("proxy/a.mp4"));
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 30'000), 0);
  char buf[4096];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  EXPECT_EQ(connections(), 1u);
  ::close(fd);
}

// A client that asked with the secret for a body and reads nothing: its
// receive window is closed as soon as the first bytes are in.
int stalled_reader(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    ADD_FAILURE() << "cannot connect: " << errno;
  }
  return fd;
}

bool answer_began(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 30'000) == 1;
}

// Every slot held by readers that showed the secret and stopped reading: a
// newcomer waits until one of them has sent nothing for the grace and takes
// its slot, long before the write deadline. Those that wait for a request
// still go first.
TEST_F(MediaServerDeadlineTest, ReadersThatStopReadingCannotHoldEverySlot) {
  allow_descriptors(4 * limits_.max_connections);
  PatternFile f("nuvra-media-stalled", 4 << 20);
  answer_ = [&](const UriRequest& r) {
    if (r.uri.find("small") != std::string::npos) return UriResponse{200, {}, {1}};
    return file_answer(f.slice(0, 4 << 20));
  };
  std::vector<int> stalled;
  for (std::size_t i = 0; i + 1 < limits_.max_connections; ++i) {
    stalled.push_back(stalled_reader(port_, good_request("proxy/a.mp4")));
  }
  for (int fd : stalled) ASSERT_TRUE(answer_began(fd));
  // The youngest: kept alive after a small answer, waiting for its next request.
  const int idle = raw_client(good_request("small"));
  std::string pending;
  ASSERT_TRUE(read_answer(idle, pending, false));
  ASSERT_EQ(connections(), limits_.max_connections);

  // It makes room for one more reader that stops reading.
  stalled.push_back(stalled_reader(port_, good_request("proxy/a.mp4")));
  ASSERT_TRUE(answer_began(stalled.back()));
  EXPECT_TRUE(until_closed(idle).closed);
  ::close(idle);
  EXPECT_FALSE(f.closed->load()) << "no stalled answer went while an idle connection could";

  // The page's next request, with every slot writing to a reader that reads nothing.
  auto c = client();
  c.set_connection_timeout(120);
  c.set_read_timeout(120);
  auto res = c.Get(path("small"));
  ASSERT_TRUE(res) << "the newcomer was refused: " << httplib::to_string(res.error());
  EXPECT_EQ(res->body, std::string(1, '\x01'));
  EXPECT_TRUE(f.closed->load()) << "a stalled answer gave up its slot";
  EXPECT_LE(connections(), limits_.max_connections);
  for (int fd : stalled) ::close(fd);
  EXPECT_TRUE(eventually([&] { return connections() <= 1; }));
}

TEST_F(MediaServerDeadlineTest, AClientThatHangsUpBeforeItsRequestIsLetGo) {
  int fd = raw_client("GET /x HTTP/1.1\r\nHost: 127.0");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(eventually([&] { return connections() == 1; }));
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return connections() == 0; }));
}

class MediaServerShortDeadlineTest : public MediaServerDeadlineTest {
 protected:
  void configure() override {
    limits_.header_deadline_ms = 200;
    limits_.idle_deadline_ms = 200;
    limits_.write_deadline_ms = 200;
  }
};

// With slots to spare, an answer whose reader reads nothing is ended at the
// write deadline, and its file let go.
TEST_F(MediaServerShortDeadlineTest, AnAnswerThatSendsNothingIsEndedAtTheWriteDeadline) {
  PatternFile f("nuvra-media-deadline", 4 << 20);
  answer_ = [&](const UriRequest&) { return file_answer(f.slice(0, 4 << 20)); };
  const int fd = stalled_reader(port_, good_request("proxy/a.mp4"));
  ASSERT_TRUE(answer_began(fd));
  EXPECT_TRUE(eventually([&] { return connections() == 0; }));
  EXPECT_TRUE(eventually([&] { return f.closed->load(); }));
  ::close(fd);
}

TEST_F(MediaServerShortDeadlineTest, UnfinishedHeadersAndIdleConnectionsAreClosed) {
  int partial = raw_client("GET " + path("proxy/a.mp4") + " HTTP/1.1\r\nHost: 127.0.0.1");
  ASSERT_GE(partial, 0);
  auto heard = until_closed(partial);
  ::close(partial);
  EXPECT_TRUE(heard.closed);
  EXPECT_TRUE(heard.data.empty()) << heard.data;
  // Kept alive after its answer, then closed when no request follows.
  int idle = raw_client(good_request("proxy/a.mp4"));
  ASSERT_GE(idle, 0);
  heard = until_closed(idle);
  ::close(idle);
  EXPECT_EQ(heard.data.rfind("HTTP/1.1 206", 0), 0u) << heard.data;
  EXPECT_TRUE(heard.closed);
  EXPECT_TRUE(eventually([&] { return connections() == 0; }));
}

// Requests sent back to back in one write are answered in order on the one
// connection, whether the handler answers within its call or later.
TEST_F(MediaServerTest, PipelinedRequestsAreAnsweredInOrder) {
  PatternFile f("nuvra-media-pipe", 200000);
  answer_ = [&](const UriRequest& r) {
    if (r.method == "HEAD") return UriResponse{200, {{"Content-Length", "200000"}}, {}};
    if (r.uri.find("small") != std::string::npos) return UriResponse{200, {}, {9, 8, 7}};
    return file_answer(f.slice(1000, 100000));
  };
  const std::string head =
      "HEAD " + path("proxy/a.mp4") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  for (bool now : {false, true}) {
    inline_ = now;
    const std::string all = good_request("proxy/a.mp4") + head + good_request("small") + good_request("proxy/a.mp4");
    const int fd = raw_client(all);
    ASSERT_GE(fd, 0);
    std::string pending;
    auto first = read_answer(fd, pending, false);
    auto second = read_answer(fd, pending, true);
    auto third = read_answer(fd, pending, false);
    auto fourth = read_answer(fd, pending, false);
    ASSERT_TRUE(first && second && third && fourth) << "inline " << now;
    EXPECT_TRUE(first->substr(first->size() - 100000) == f.bytes.substr(1000, 100000));
    EXPECT_EQ(second->rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_NE(second->find("Content-Length: 200000\r\n"), std::string::npos);
    EXPECT_EQ(third->substr(third->size() - 3), std::string("\x09\x08\x07"));
    EXPECT_TRUE(fourth->substr(fourth->size() - 100000) == f.bytes.substr(1000, 100000));
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(connections(), 1u);
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return connections() == 0; }));
  }
}

// Heads the server refuses itself: a clear status, the connection closed,
// and nothing reaches the handler.
TEST_F(MediaServerTest, MalformedOrOversizedHeadsAreRefusedAndClosed) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string p = path("proxy/a.mp4");
  std::string many;
  for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET  " + p + " HTTP/1.1\r\n" + host + "\r\n", 400},                 // two spaces
      {"GET " + p + " HTTP/1.1 x\r\n" + host + "\r\n", 400},                // a fourth part
      {"GET proxy/a.mp4 HTTP/1.1\r\n" + host + "\r\n", 400},                // not a path
      {"GET http://127.0.0.1" + p + " HTTP/1.1\r\n" + host + "\r\n", 400},  // absolute form
      {"GET " + p + "#x HTTP/1.1\r\n" + host + "\r\n", 400},                // a fragment
      {"GET " + p + "\x7f HTTP/1.1\r\n" + host + "\r\n", 400},              // a control byte
      {"G(T " + p + " HTTP/1.1\r\n" + host + "\r\n", 400},                  // not a method token
      {"GET " + p + " HTTX/1.1\r\n" + host + "\r\n", 400},
      {"GET " + p + " HTTP/2.0\r\n" + host + "\r\n", 505},
      {"GET " + p + " HTTP/1.1\n" + host + "\r\n", 400},             // a bare line feed
      {"GET " + p + " HTTP/1.1\r\n" + host + "Range\r\n\r\n", 400},  // no colon
      {"GET " + p + " HTTP/1.1\r\n" + host + "Range : bytes=0-1\r\n\r\n", 400},
      {"GET " + p + " HTTP/1.1\r\n" + host + "Range: bytes=0-1\r\n more\r\n\r\n", 400},  // folded
      {"GET " + p + " HTTP/1.1\r\n" + host + "Range: a" + std::string(1, '\0') + "b\r\n\r\n", 400},
      {"GET " + p + " HTTP/1.1\r\n" + host + "Range: a\rb\r\n\r\n", 400},  // a bare carriage return
      {"GET " + p + " HTTP/1.1\r\n" + host + host + "\r\n", 400},          // two Host fields
      {"GET " + p + " HTTP/1.1\r\n\r\n", 400},                             // none
      {"GET " + p + " HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\n", 400},
      // Lengths that disagree, in one field or in two, or a list with a hole.
      {"GET " + p + " HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"GET " + p + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\nContent-Length: 6\r\n\r\n", 400},
      {"GET " + p + " HTTP/1.1\r\n" + host + "Content-Length: 5, 6\r\n\r\n", 400},
      {"GET " + p + " HTTP/1.1\r\n" + host + "Content-Length: 5,\r\n\r\n", 400},
      {"GET " + p + " HTTP/1.1\r\n" + host + many + "\r\n", 431},
      {"GET " + p + " HTTP/1.1\r\n" + host + "X: " + std::string(MediaServer::kMaxHead, 'a') + "\r\n\r\n", 431},
      {"GET /" + std::string(MediaServer::kMaxHead, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
  };
  for (const auto& c : cases) {
    const int fd = raw_client(c.head);
    ASSERT_GE(fd, 0);
    auto heard = until_closed(fd);
    ::close(fd);
    const std::string shown = c.head.substr(0, 60);
    EXPECT_TRUE(heard.closed) << shown;
    EXPECT_EQ(heard.data.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << shown << "\n" << heard.data;
    EXPECT_NE(heard.data.find("Connection: close\r\n"), std::string::npos) << shown;
  }
  EXPECT_TRUE(seen_.empty());
  // The server goes on serving.
  auto res = client().Get(path("proxy/a.mp4"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
}

// A request body is never read: the request is answered and the connection
// closed, so the body's bytes are never taken for a request. A length
// repeated the same (as an intermediary may double it) is one length.
TEST_F(MediaServerTest, ARequestWithABodyIsAnsweredAndItsConnectionClosed) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string smuggled = good_request("proxy/b.mp4");
  const std::string n = std::to_string(smuggled.size());
  for (const std::string& framing :
       {"Content-Length: " + n + "\r\n", std::string("Transfer-Encoding: chunked\r\n"),
        "Content-Length: " + n + ", 0" + n + "\r\n", "Content-Length: " + n + "\r\nContent-Length: " + n + "\r\n"}) {
    seen_.clear();
    const int fd = raw_client("GET " + path("proxy/a.mp4") + " HTTP/1.1\r\n" + host + framing + "\r\n" + smuggled);
    ASSERT_GE(fd, 0);
    auto heard = until_closed(fd);
    ::close(fd);
    EXPECT_TRUE(heard.closed) << framing;
    EXPECT_EQ(heard.data.rfind("HTTP/1.1 206", 0), 0u) << heard.data;
    EXPECT_EQ(heard.data.find("HTTP/1.1", 1), std::string::npos) << "one answer only: " << heard.data;
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].second.uri, "nuvra-media://localhost/proxy/a.mp4");
  }
}

// A request that expects 100 (Continue) before its body gets its final answer
// at once instead, and its connection closes: the body would only be read
// out and dropped. Without a body announced the expectation asks nothing and
// the connection stays.
TEST_F(MediaServerTest, AnExpectationOfContinueIsAnsweredWithTheFinalStatus) {
  const std::string head = "GET " + path("proxy/a.mp4") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nExpect: 100-continue\r\n";
  const int fd = raw_client(head + "Content-Length: 1000\r\n\r\n");  // the body never sent
  ASSERT_GE(fd, 0);
  auto heard = until_closed(fd);
  ::close(fd);
  EXPECT_TRUE(heard.closed);
  EXPECT_EQ(heard.data.rfind("HTTP/1.1 206 ", 0), 0u) << heard.data;
  EXPECT_NE(heard.data.find("Connection: close\r\n"), std::string::npos) << heard.data;

  const int kept = raw_client(head + "\r\n" + good_request("proxy/b.mp4"));
  ASSERT_GE(kept, 0);
  std::string pending;
  for (int i = 0; i < 2; ++i) {
    auto answer = read_answer(kept, pending, false);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->rfind("HTTP/1.1 206 ", 0), 0u) << *answer;
  }
  EXPECT_EQ(connections(), 1u);
  ::close(kept);
}

// A head that comes a byte at a time is put together; an HTTP/1.0 request
// has its answer and the connection closes.
TEST_F(MediaServerTest, AHeadInPiecesIsAnsweredAndHttp10Closes) {
  const std::string request = good_request("proxy/a.mp4");
  const int fd = raw_client("");
  ASSERT_GE(fd, 0);
  for (std::size_t i = 0; i < request.size(); ++i) {
    ASSERT_EQ(::send(fd, request.data() + i, 1, MSG_NOSIGNAL), 1);
    if (i % 16 == 0) connections();  // a turn of the server's loop between some of them
  }
  std::string pending;
  auto answer = read_answer(fd, pending, false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("HTTP/1.1 206", 0), 0u);
  EXPECT_EQ(answer->substr(answer->size() - 4), std::string("\x01\x02\x03\x04", 4));
  ::close(fd);

  const int old =
      raw_client("GET " + path("proxy/a.mp4") + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
  ASSERT_GE(old, 0);
  auto heard = until_closed(old);
  ::close(old);
  EXPECT_TRUE(heard.closed);
  EXPECT_EQ(heard.data.rfind("HTTP/1.1 206", 0), 0u) << heard.data;
}

// A client that asks for a large body and never reads it holds only its own
// connection: the loop goes on answering others.
TEST_F(MediaServerTest, AClientThatStopsReadingHoldsUpNoOtherClient) {
  PatternFile f("nuvra-media-stall", 4 << 20);
  answer_ = [&](const UriRequest& r) {
    if (r.uri.find("small") != std::string::npos) return UriResponse{200, {}, {1}};
    return file_answer(f.slice(0, 4 << 20));
  };
  int stalled = raw_client("");
  ASSERT_GE(stalled, 0);
  int small = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string get = good_request("proxy/a.mp4");
  ASSERT_EQ(::send(stalled, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
  for (int i = 0; i < 3; ++i) {
    auto res = client().Get(path("small"));
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->body, std::string(1, '\x01'));
  }
  ::close(stalled);
  EXPECT_TRUE(eventually([&] { return f.closed->load(); }));
}

}  // namespace
}  // namespace nuvra::platform::linux_gtk
