// The loopback media server under a hostile local client: a thousand
// connections that never finish a request, held open (each one the server
// drops is opened again), while a <video> in the real webview plays and seeks
// through the server; the program's descriptors come back once they go.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "media_fixture.h"

namespace nuvra::test {
namespace {

std::size_t descriptors_of(int pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Sockets only: the flood opens nothing else, while the webview opens and
// closes files of its own (its memory-pressure monitor) as the load changes.
std::size_t sockets_of(int pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(it->path(), link_ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// What the descriptors are ("socket:[…]" counted as "socket"), for messages.
std::string descriptor_kinds(int pid) {
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    auto target = std::filesystem::read_symlink(it->path(), ec).string();
    ++kinds[target.substr(0, target.find(':'))];
  }
  std::string out;
  for (const auto& [k, n] : kinds) out += k + " x" + std::to_string(n) + "; ";
  return out;
}

template <class F>
bool poll_until(F cond, std::chrono::seconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Keeps `count` connections to 127.0.0.1:port open, each having sent a
// request line and nothing more; one the server closes is opened again. Ends
// on stop() or after `bound`, closing everything.
class Flood {
 public:
  Flood(int port, std::size_t count, std::chrono::seconds bound) : port_(port), count_(count) {
    thread_ = std::thread([this, bound] { run(std::chrono::steady_clock::now() + bound); });
  }
  ~Flood() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t opened() const { return opened_; }
  std::size_t dropped_by_server() const { return dropped_; }

 private:
  struct Slot {
    int fd = -1;
    bool sent = false;
  };
  int open_one() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    ++opened_;
    return fd;
  }
  void run(std::chrono::steady_clock::time_point until) {
    static const std::string line = "GET /media HTTP/1.1\r\n";
    std::vector<Slot> slots(count_);
    std::vector<pollfd> polls(count_);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      for (std::size_t i = 0; i < count_; ++i) {
        if (slots[i].fd < 0) slots[i] = {open_one(), false};
        polls[i] = {slots[i].fd, short(slots[i].sent ? POLLIN : POLLOUT), 0};
      }
      if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < count_; ++i) {
        Slot& s = slots[i];
        if (s.fd < 0 || polls[i].revents == 0) continue;
        bool gone = polls[i].revents & (POLLERR | POLLHUP);
        if (!gone && !s.sent && (polls[i].revents & POLLOUT)) {
          s.sent = ::send(s.fd, line.data(), line.size(), MSG_NOSIGNAL) > 0;
          gone = !s.sent;
        } else if (!gone && (polls[i].revents & POLLIN)) {
          char buf[512];
          gone = ::recv(s.fd, buf, sizeof buf, 0) <= 0;
        }
        if (gone) {
          ::close(s.fd);
          s = {};
          ++dropped_;
        }
      }
    }
    for (auto& s : slots) {
      if (s.fd >= 0) ::close(s.fd);
    }
  }

  int port_;
  std::size_t count_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0}, dropped_{0};
  std::thread thread_;
};

using MediaFloodTest = MediaTest;

// Loads the clip into a fresh <video>, seeks to 2.5 s, plays past 3 s.
const char* kPlayAndSeek = R"(
  const v = document.createElement("video");
  v.muted = true;
  document.body.appendChild(v);
  const once = (name) => new Promise((res, rej) => {
    v.addEventListener(name, res, { once: true });
    v.addEventListener("error", () => rej("media error " + (v.error && v.error.code)), { once: true });
  });
  v.src = "nuvra-media://localhost/clip.mp4";
  await once("loadedmetadata");
  const duration = v.duration;
  v.currentTime = 2.5;
  await once("seeked");
  const seekedTo = v.currentTime;
  await v.play();
  while (v.currentTime < 3.0) await new Promise((res) => setTimeout(res, 50));
  v.pause();
  const played = v.currentTime;
  v.removeAttribute("src");
  v.load();
  v.remove();
  return { duration, seekedTo, played };)";

TEST_F(MediaFloodTest, PlaybackAndSeekingHoldUpWhileAThousandConnectionsHang) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 1400) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 1400);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ASSERT_GE(lim.rlim_cur, 1100u) << "the test needs room for its own connections";

  Json mapped = app().eval(R"(
    const v = document.getElementById("clip");
    v.src = "nuvra-media://localhost/clip.mp4";
    const attr = v.getAttribute("src");
    v.removeAttribute("src");
    return attr;)");
  std::string url = mapped.get<std::string>();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  const int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));

  // Once before, so that the level counts what playing leaves open.
  Json first = app().eval(kPlayAndSeek, "main", 60s);
  ASSERT_GE(first["played"].get<double>(), 3.0);
  const int pid = app().pid();
  const std::size_t before = descriptors_of(pid);
  const std::size_t sockets_before = sockets_of(pid);
  const std::string kinds_before = descriptor_kinds(pid);

  Flood flood(port, 1000, 120s);
  ASSERT_TRUE(poll_until([&] { return flood.opened() >= 1000; }, 60s)) << flood.opened();
  Json during = app().eval(kPlayAndSeek, "main", 90s);
  EXPECT_NEAR(during["duration"].get<double>(), 4.0, 0.1);
  EXPECT_NEAR(during["seekedTo"].get<double>(), 2.5, 0.05);
  EXPECT_GE(during["played"].get<double>(), 3.0);
  const std::size_t held = descriptors_of(pid);
  EXPECT_LE(held, before + 128 + 16) << "the server keeps its connections bounded";
  EXPECT_GT(flood.dropped_by_server(), 0u) << "the flood never reached the bound";
  flood.stop();

  EXPECT_TRUE(poll_until([&] { return sockets_of(pid) <= sockets_before; }, 30s))
      << sockets_of(pid) << " sockets, " << sockets_before << " before; " << descriptors_of(pid) << " descriptors ("
      << descriptor_kinds(pid) << "), " << before << " before the flood (" << kinds_before << ")";
}

}  // namespace
}  // namespace nuvra::test
