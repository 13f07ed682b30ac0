// sendfile that raises no SIGPIPE in a program that does not ignore it.
#include "platform/linux/media_body.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fd.h"

namespace nuvra::platform::linux_gtk {
namespace {

std::atomic<int> pipe_signals{0};

// A loopback TCP connection: `sender` is the accepted end.
struct Connection {
  int sender = -1, receiver = -1;
  Connection() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no listener: " << errno;
    }
    receiver = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (::connect(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot connect";
    sender = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::close(listener);
  }
  ~Connection() {
    if (sender >= 0) ::close(sender);
    if (receiver >= 0) ::close(receiver);
  }
};

// The peer reads a little and closes while sendfile waits for room: the call
// that was sending returns what it sent (the kernel raises SIGPIPE within
// it), the next one fails with EPIPE. Neither may leave the signal to the
// program, which here counts it instead of dying of it.
TEST(SendFileRange, APeerThatClosesInTheMiddleRaisesNoSignalWhateverTheCallReturns) {
  const auto path = std::filesystem::temp_directory_path() / ("nuvra-sendfile-" + std::to_string(::getpid()));
  {
    const std::string bytes(8 << 20, 'x');
    const int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(w, 0);
    ASSERT_EQ(::write(w, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(w);
  }
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::filesystem::remove(path);
  ASSERT_GE(file, 0);

  struct sigaction counting = {};
  struct sigaction old = {};
  counting.sa_handler = [](int) { pipe_signals.fetch_add(1); };
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &counting, &old), 0);
  pipe_signals = 0;

  std::vector<ssize_t> returns;
  {
    Connection conn;
    // Half-closed first, so that the reset that follows the close reads as a
    // broken pipe (EPIPE), as from a client that hangs up.
    ASSERT_EQ(::shutdown(conn.receiver, SHUT_WR), 0);
    std::thread peer([&] {
      char buf[1024];
      (void)rt::retry_on_eintr([&] { return ::recv(conn.receiver, buf, sizeof buf, 0); });
      ::close(conn.receiver);  // with bytes unread: a reset
      conn.receiver = -1;
    });
    off_t offset = 0;
    for (int i = 0; i < 4; ++i) {
      const ssize_t n = send_file_range(conn.sender, file, &offset, std::size_t(8 << 20) - std::size_t(offset));
      returns.push_back(n);
      if (n <= 0) break;
    }
    peer.join();
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(file);

  ASSERT_GE(returns.size(), 2u);
  EXPECT_GT(returns.front(), 0) << "the first call sent part of its count";
  EXPECT_EQ(returns.back(), -1);
  EXPECT_EQ(pipe_signals.load(), 0) << "calls returned " << ::testing::PrintToString(returns);
}

}  // namespace
}  // namespace nuvra::platform::linux_gtk
