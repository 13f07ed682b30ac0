/*
 * Exercises descriptor ownership, the whole-count reads and writes and the open rule on real
 * pipes, FIFOs, links and temporary files. The OpenChecked tests run twice, once with openat2
 * allowed and once with it switched off, and expect the same refusals both ways except for
 * cached-only opens. Their fixture sets that process-wide switch and writes a small tree before
 * each test, then turns the switch back on so that later tests start from the usual state.
 */
#include "runtime/fd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>

#include "runtime/fd_testing.h"
#include "support/swapped_file.h"
#include "support/temp_dir.h"

namespace nuvra::rt {
namespace {

namespace fs = std::filesystem;
using Kind = OpenError::Kind;

// F_GETFD fails on a closed number. The answer holds only while nothing else has been opened
// since, as the kernel hands out freed numbers again.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, OwnsOneDescriptorAndClosesItOnce) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd a(p[0]);
  Fd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), p[0]);
  Fd c;
  // Two moves in a row, by constructor and by assignment, must leave the descriptor open and owned
  // by `c` alone.
  c = std::move(b);
  EXPECT_TRUE(is_open(p[0]));
  EXPECT_TRUE(c.close());
  EXPECT_FALSE(is_open(p[0]));
  EXPECT_TRUE(c.close());  // nothing left to close

  {
    Fd w(p[1]);
    auto shared = std::move(w).share();
    auto copy = shared;
    // Dropping the first holder must not close the descriptor while `copy` lives; the end of the
    // block drops the last one.
    shared.reset();
    EXPECT_TRUE(is_open(*copy));
  }
  EXPECT_FALSE(is_open(p[1]));
}

// Short counts from a pipe fed in small pieces; the limit and the one byte
// past it.
TEST(Fd, ReadsAndWritesWholeDespiteShortCounts) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd in(p[0]), out(p[1]);
  std::string sent(200000, '\0');
  // The pattern repeats every 256 bytes and a piece is 3000 bytes, not a multiple of that, so a
  // lost piece would shift what follows and fail the comparison.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = char(i * 7);
  // Writing needs its own thread: 200000 bytes exceed a pipe's default capacity of 65536, so a
  // single thread would block before it came to read.
  std::thread writer([&] {
    for (std::size_t at = 0; at < sent.size(); at += 3000) {
      ASSERT_TRUE(write_all(out.get(), std::string_view(sent).substr(at, 3000)));
    }
    // Closing the write end is what gives read_all its end of file; with it open, the last read
    // would wait forever.
    out.reset();
  });
  // Larger than the default pipe capacity, so one read cannot normally fill it and read_full has
  // to loop.
  std::vector<std::uint8_t> head(70000);
  auto n = read_full(in.get(), head);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, head.size());
  std::string rest;
  ASSERT_TRUE(read_all(in.get(), rest, sent.size()));
  writer.join();
  EXPECT_EQ(std::string(head.begin(), head.end()) + rest, sent);

  test::TempDir dir;
  test::write_file(dir / "f", "0123456789");
  Fd f(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::uint8_t> got(4);
  // Only bytes 8 and 9 are left, so a 4-byte buffer gets a count of 2 and no error.
  EXPECT_EQ(pread_full(f.get(), got, 8).value(), 2u);  // the end of the file
  EXPECT_EQ(std::string(got.begin(), got.begin() + 2), "89");
  struct Case {
    std::uint64_t limit, expected;
    // The file has 10 bytes. A limit of 10 fits with the size known or unknown, and 9 fails
    // whether the first allocation already covers the limit or has to grow from 4 bytes. The
    // largest limit checks that adding one to it does not wrap.
    bool fits;
  } cases[] = {{10, 10, true}, {10, 0, true}, {9, 10, false}, {9, 3, false}, {UINT64_MAX, 0, true}};
  for (const auto& c : cases) {
    std::string s;
    // read_all starts at the file position, which the previous case left further on.
    ASSERT_EQ(::lseek(f.get(), 0, SEEK_SET), 0);
    auto all = read_all(f.get(), s, c.limit, c.expected);
    SCOPED_TRACE(c.limit);
    if (c.fits) {
      ASSERT_TRUE(all);
      EXPECT_EQ(s, "0123456789");
    } else {
      ASSERT_FALSE(all);
      EXPECT_EQ(all.error(), EFBIG);
      EXPECT_LE(s.size(), c.limit + 1);
    }
  }
}

// Positioned writes land where asked whatever the file offset; a pipe's
// ends are close-on-exec with the flags asked for; an interrupted call is
// made again, any other failure returned as it came.
TEST(Fd, PositionedWritesPipesAndInterruptedCalls) {
  test::TempDir dir;
  test::write_file(dir / "f", "0123456789");
  Fd f(::open((dir / "f").c_str(), O_RDWR | O_CLOEXEC));
  // Writing at 12 in a 10-byte file leaves a gap at 10 and 11 that reads as zeros. The next write
  // goes back to 3, so an implementation that used the file position would put it elsewhere.
  ASSERT_TRUE(pwrite_all(f.get(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("ab"), 2), 12));
  ASSERT_TRUE(pwrite_all(f.get(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("XY"), 2), 3));
  EXPECT_EQ(::lseek(f.get(), 0, SEEK_CUR), 0);
  // The length is given because the text holds zero bytes, where a plain literal would end.
  EXPECT_EQ(test::read_file(dir / "f"), std::string("012XY56789\0\0ab", 14));

  auto p = make_pipe(O_NONBLOCK);
  ASSERT_TRUE(p);
  for (int fd : {p->read.get(), p->write.get()}) {
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  }
  ASSERT_TRUE(write_all(p->write.get(), "ping"));
  std::vector<std::uint8_t> got(4);
  // Four bytes fill the buffer, so read_full stops there. One more read of the empty non-blocking
  // pipe would fail with EAGAIN.
  EXPECT_EQ(read_full(p->read.get(), got).value(), 4u);
  EXPECT_EQ(std::string(got.begin(), got.end()), "ping");

  struct Case {
    std::vector<int> errors;  // each call's errno before the last, which succeeds
    long want;
    // In the last case the first failure is retried and the second comes back as -1 with errno
    // still EAGAIN.
    int want_errno;
  } cases[] = {{{}, 7, 0}, {{EINTR, EINTR}, 7, 0}, {{EINTR, EAGAIN}, -1, EAGAIN}};
  for (const auto& c : cases) {
    std::size_t calls = 0;
    // Stands in for a system call: it fails once for each listed errno and then returns 7.
    const long r = retry_on_eintr([&]() -> long {
      if (calls < c.errors.size()) {
        errno = c.errors[calls++];
        return -1;
      }
      ++calls;
      return 7;
    });
    EXPECT_EQ(r, c.want);
    if (r < 0) EXPECT_EQ(errno, c.want_errno);
  }
}

// Every refusal, through openat2 and as a kernel without it opens.
class OpenChecked : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    use_openat2_for_tests(GetParam());
    test::write_file(folder / "a.bin", "checked");
    test::write_file(folder / "sub/b.bin", "below");
    test::write_file(dir / "outside.bin", "outside");
  }
  void TearDown() override { use_openat2_for_tests(true); }

  test::TempDir dir;
  // Must be declared after `dir`, since members are initialized in order and this one is built
  // from it. "outside.bin" lies beside this folder, not in it.
  fs::path folder = dir / "cache";
};

INSTANTIATE_TEST_SUITE_P(Kernels, OpenChecked, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "without_openat2"; });

TEST_P(OpenChecked, OnlyARegularFileBeneathItsFolderWithinItsLimit) {
  fs::create_directory_symlink(folder / "sub", folder / "sub-link");
  fs::create_symlink("a.bin", folder / "near-link");
  // Nobody writes to this FIFO, so an open that waited would hang the test.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    OpenRule rule;
    std::optional<Kind> refused;  // none: opened, and reads `bytes`
    std::string bytes;
  };
  const OpenRule refuse{};
  const OpenRule follow{UINT64_MAX, Links::follow};
  // "a.bin" has 7 bytes, so the limits 7 and 6 sit on either side of the edge. "sub/../a.bin" is
  // refused although it names a file inside, because ".." is judged on the text. The last two rows
  // show that following links does not permit leaving by the path itself.
  const Case cases[] = {
      {"a.bin", refuse, {}, "checked"},
      {"./sub/b.bin", refuse, {}, "below"},
      {"a.bin", {7}, {}, "checked"},
      {"a.bin", {6}, Kind::too_large, ""},
      {"gone.bin", refuse, Kind::missing, ""},
      {"a.bin/x", refuse, Kind::missing, ""},
      {"", refuse, Kind::missing, ""},
      {"fifo", refuse, Kind::not_regular, ""},
      {"fifo", follow, Kind::not_regular, ""},
      {"sub", refuse, Kind::not_regular, ""},
      {"near-link", refuse, Kind::link, ""},
      {"sub-link/b.bin", refuse, Kind::link, ""},
      {"near-link", follow, {}, "checked"},
      {"sub-link/b.bin", follow, {}, "below"},
      {"sub/../a.bin", refuse, Kind::outside, ""},
      {"../outside.bin", follow, Kind::outside, ""},
      {(dir / "outside.bin").string(), follow, Kind::outside, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = open_checked(folder, c.path, c.rule);
    if (c.refused) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().kind, *c.refused) << f.error().text();
      continue;
    }
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->size, c.bytes.size());
    EXPECT_EQ(read_checked(*f, c.rule).value(), c.bytes);
  }
}

// The swaps a file may undergo between a check and its use, each refused at
// once, or followed where links are, to the file it leads to.
TEST_P(OpenChecked, ASwappedFileIsRefusedAtOnce) {
  const OpenRule refuse{1 << 20};
  const OpenRule follow{1 << 20, Links::follow};
  for (auto how : test::kSwaps) {
    SCOPED_TRACE(test::swap_name(how));
    test::swap_file(folder / "a.bin", how, dir / "outside.bin");
    // These two swaps put a link at the name, so they are refused as links before their target
    // matters. The others are opened and then fail the check for a regular file.
    const Kind want = how == test::Swap::link_out || how == test::Swap::dev_zero ? Kind::link : Kind::not_regular;
    auto beneath = open_checked(folder, "a.bin", refuse);
    ASSERT_FALSE(beneath);
    EXPECT_EQ(beneath.error().kind, want);
    // The absolute path takes the form without a folder, where the ban on links covers every
    // component from "/" down.
    auto absolute = read_checked(folder / "a.bin", refuse);
    ASSERT_FALSE(absolute);
    EXPECT_EQ(absolute.error().kind, want);
    auto followed = read_checked(folder / "a.bin", follow);
    // Only this link leads to a regular file. The other one is followed and then refused for what
    // it reaches.
    if (how == test::Swap::link_out) {
      EXPECT_EQ(followed.value(), "outside");
    } else {
      ASSERT_FALSE(followed);
      EXPECT_EQ(followed.error().kind, Kind::not_regular);
    }
  }
  // A link anywhere along an absolute path is refused too.
  fs::create_directory_symlink(folder / "sub", dir / "linked");
  // Here the link is a folder in the middle of the path, while "b.bin" itself is a regular file.
  auto through = open_checked(dir / "linked/b.bin", refuse);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().kind, Kind::link);
  EXPECT_EQ(open_checked(fs::path("../b.bin"), refuse).error().kind, Kind::outside);
  // The folder itself may be reached through a link.
  EXPECT_EQ(read_checked(dir / "linked", "b.bin", refuse).value(), "below");
}

// The file grew past its limit after it was opened: only the limit and one
// byte are read.
TEST_P(OpenChecked, AFileThatGrowsPastItsLimitIsTooLarge) {
  auto f = open_checked(folder, "a.bin", {10});
  ASSERT_TRUE(f);
  test::write_file(folder / "a.bin", std::string(100, 'x'));  // the same file, truncated and rewritten
  // The size seen at the open is 7, so the buffer starts at 8 bytes and grows to 11, the limit and
  // one more. All 11 are filled from the 100 now there, which gives EFBIG and so too_large.
  auto r = read_checked(*f, {10});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::too_large);
}

TEST_P(OpenChecked, CachedOnlyOpensWhatIsInTheCachesOrSaysItWouldWait) {
  const OpenRule cached{UINT64_MAX, Links::refuse, true};
  auto f = open_checked(folder, "a.bin", cached);
  // Without openat2 nothing can promise an open that does not wait, so the answer is would_wait
  // even for a file just written.
  if (!GetParam()) {
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, Kind::would_wait);
    return;
  }
  // A kernel that has openat2 but not the cached lookup gives the same refusal, which says nothing
  // about the code under test.
  if (!f && f.error().kind == Kind::would_wait) GTEST_SKIP() << "no cache-only opens on this kernel";
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(read_checked(*f, cached).value(), "checked");
  // A FIFO opens without waiting and is refused for what it is.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(open_checked(folder, "fifo", cached).error().kind, Kind::not_regular);
}

TEST(OpenError, SaysWhichRefusal) {
  EXPECT_EQ((OpenError{Kind::link}).text(), "a link");
  EXPECT_EQ((OpenError{Kind::not_regular}).text(), "not a regular file");
  // Compared with strerror's own answer, as the wording belongs to the system and its language
  // setting.
  EXPECT_EQ((OpenError{Kind::failed, EACCES}).text(), std::strerror(EACCES));
}

}  // namespace
}  // namespace nuvra::rt
