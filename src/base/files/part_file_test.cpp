/*
 * Drives part files, which hold new content until a rename puts it over the target, against real
 * temporary folders. The checks run from building a name, through creating, writing and
 * committing, to failures, a killed process and the end of the program. Cases that need a resource
 * limit or a sudden death fork a child, and the parent judges the wait status and what is left in
 * the folder. The refusal that end_unfinished_writes() switches on holds for the whole process, so
 * the tests that use it share a fixture that lifts it again.
 */
#include "base/files/part_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "base/files/part_file_testing.h"
#include "support/temp_dir.h"

namespace nuvra::files {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::entries;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(PartFileName, Format) {
  // The target's name may hold dots itself; the 32 digits and the suffix anchor the end, so group
  // 1 of the first case is the whole "clip.mp4".
  const std::regex shape(R"(\.(.+)\.[0-9a-f]{32}\.nuvra-part)");
  struct Case {
    fs::path target;
    std::string name;
  };
  // Targets without a usable last name, "/x/" and "/x/..", fall back to "nuvra". The byte 0xff is
  // not UTF-8 and turns into U+FFFD, which takes three bytes.
  const std::vector<Case> cases = {
      {"/x/clip.mp4", "clip.mp4"},
      {"/x/", "nuvra"},
      {"/x/bad\xff.png", "bad\xef\xbf\xbd.png"},
      {"/x/..", "nuvra"},
  };
  for (const auto& c : cases) {
    std::string n = part_file_name(c.target, 0x0123456789abcdefULL, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(n, m, shape)) << n;
    EXPECT_EQ(m[1], c.name);
  }
  // Each number is padded to 16 hex digits, the first argument in front.
  EXPECT_EQ(part_file_name("/x/a", 1, 2), ".a.00000000000000010000000000000002.nuvra-part");
}

// The part name must fit the file system's 255 bytes, so a long target
// name is cut (at a character boundary) in the part name only.
TEST(PartFileName, ALongTargetNameIsCutSoThatEveryLegalNameCanBeWritten) {
  auto stem_of = [](const std::string& part) {
    return part.substr(1, part.size() - 1 - 1 - 32 - std::strlen(kPartSuffix));
  };
  // 210 bytes is the longest stem kept whole: 1 dot + 210 + 1 dot + 32 digits + 11 bytes of suffix
  // = 255.
  const std::string fits(210, 'f');
  EXPECT_EQ(part_file_name("/x/" + fits, 1, 2), "." + fits + ".00000000000000010000000000000002.nuvra-part");
  struct Case {
    std::string name;
    std::string stem;
  };
  // The leading "a" puts the 210-byte limit inside a character. Without it 70 euro signs would
  // fill exactly 210 bytes, and a cut that ignored boundaries would pass unnoticed; with it the
  // stem ends at 1 + 69 * 3 = 208.
  std::string euros = "a";
  for (int i = 0; i < 84; ++i) euros += "\xe2\x82\xac";  // 253 bytes
  const std::vector<Case> cases = {
      {std::string(211, 'x'), std::string(210, 'x')},
      {std::string(255, 'x'), std::string(210, 'x')},
      {euros, euros.substr(0, 1 + 69 * 3)},  // the 70th euro sign would pass 210 bytes
      {std::string(255, '\xff'),
       [] {
         // The limit counts bytes after replacement: 255 bad bytes would grow to 765, and 70
         // replacement characters fill the 210.
         std::string s;
         for (int i = 0; i < 70; ++i) s += "\xef\xbf\xbd";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    const std::string part = part_file_name("/x/" + c.name, 3, 4);
    EXPECT_LE(part.size(), kFileSystemNameBytes) << c.name.size();
    EXPECT_EQ(stem_of(part), c.stem) << c.name.size();
  }

  TempDir dir;
  for (const std::string& name : {std::string(255, 'l'), euros + "xy", std::string(255, '\xfe')}) {
    ASSERT_TRUE(write_file_atomically(dir / name, bytes_of("long"))) << name.size();
    EXPECT_EQ(read_file(dir / name), "long");
  }
  // The cut part name would fit even here, so the error stems from the target's own 256-byte name.
  auto too_long = write_file_atomically(dir / std::string(256, 'l'), bytes_of("long"));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "File name too long");
  EXPECT_EQ(entries(dir.path()).size(), 3u) << "no part file stays";
}

TEST(PartFile, NamesDifferForTheSameTargetAndTime) {
  // Same counter and time, fresh key: different values.
  EXPECT_NE(random_u64(7, 1000, 0), random_u64(7, 1000, 0));
  TempDir dir;
  std::set<fs::path> seen;
  // Keeps all 200 part files alive, so each new name is drawn while the earlier files still exist.
  std::vector<PartFile> open;
  for (int i = 0; i < 200; ++i) {
    auto p = create_temp_part_file(dir / "a.png");
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(seen.insert(p->path()).second);
    open.push_back(std::move(*p));
  }
  open.clear();
  EXPECT_TRUE(entries(dir.path()).empty());  // dropped part files are removed
}

TEST(PartFile, TakenNamesAreSkippedAndSixteenCollisionsFail) {
  TempDir dir;
  write_file(dir / "taken", "x");
  int calls = 0;
  auto always_taken = [&] {
    ++calls;
    return std::string("taken");
  };
  auto r = create_temp_part_file(dir / "t", always_taken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no free temporary file name");
  EXPECT_EQ(calls, 16);
  EXPECT_EQ(read_file(dir / "taken"), "x");  // never opened

  // The first call answers the taken name and the second a free one: one collision costs a retry,
  // not the creation.
  int n = 0;
  auto second_free = [&] { return std::string(n++ == 0 ? "taken" : "free"); };
  auto ok = create_temp_part_file(dir / "t", second_free);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->path(), dir / "free");
}

TEST(PartFile, CreationFailuresAreTheSystemsText) {
  TempDir dir;
  write_file(dir / "file", "x");
  // All three faults lie in the folder part of the path: it is missing, it is a regular file, or
  // one component is too long.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {dir / "missing/a.png", "No such file or directory"},
      {dir / "file/a.png", "Not a directory"},
      {dir / std::string(256, 'n') / "a.png", "File name too long"},
  };
  for (const auto& [target, text] : cases) {
    auto r = create_temp_part_file(target);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error(), text);
  }
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // A failed stat gives ~0u, which no mode masked with 07777 can equal, so a missing file fails
  // the comparison.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
}

// A new file gets the default mode; a replaced one keeps its own, also when
// reached through a link (the link stays).
TEST(PartFile, ReplacingKeepsTheFilesModeAndANewFileGetsTheDefault) {
  struct Case {
    std::string what;
    std::optional<unsigned> existing;  // the target's mode before, none when new
    bool through_link;
    unsigned expected;
  };
  const std::vector<Case> cases = {
      {"new file", std::nullopt, false, 0644},
      {"private file", 0600, false, 0600},
      {"read-only file", 0400, false, 0400},
      {"group-writable file", 0664, false, 0664},
      {"private file behind a link", 0600, true, 0600},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path file = dir / "t.json";
    if (c.existing) {
      // The mode is set by chmod after creation, because the umask would filter one given at
      // creation.
      write_file(file, "old");
      ::chmod(file.c_str(), *c.existing);
    }
    fs::path target = file;
    if (c.through_link) {
      target = dir / "link.json";
      fs::create_symlink(file, target);
    }
    ::mode_t old_mask = ::umask(022);
    // The fixed mask makes the result independent of the caller's environment: 022 turns 0666 into
    // 0644. It would also strip group write from 0664, so that case passes only when the old mode
    // is applied in spite of the mask. The mask is restored before an assertion can leave the
    // test.
    auto r = write_file_atomically(target, bytes_of("new"));
    ::umask(old_mask);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(read_file(file), "new") << c.what;
    EXPECT_EQ(mode_of(file), c.expected) << c.what;
    EXPECT_EQ(fs::is_symlink(target), c.through_link) << c.what;
    std::set<std::string> left{"t.json"};
    if (c.through_link) left.insert("link.json");
    EXPECT_EQ(entries(dir.path()), left) << c.what;
  }
}

// While it is written the part file is no more open than the private file
// it replaces.
TEST(PartFile, ThePartFileOfAPrivateFileIsPrivateFromTheStart) {
  TempDir dir;
  write_file(dir / "secret", "old");
  ::chmod((dir / "secret").c_str(), 0600);
  ::mode_t old_mask = ::umask(022);
  auto p = create_temp_part_file(dir / "secret");
  ::umask(old_mask);
  ASSERT_TRUE(p) << p.error();
  // Checked before the first write, since a mode tightened later would leave a moment in which
  // others could open the file.
  EXPECT_EQ(mode_of(p->path()), 0600u);
}

// Runs `body` in a child process whose file-size limit is `limit` bytes (a
// write beyond it fails with EFBIG instead of a signal); the exit status.
int in_child_with_size_limit(rlim_t limit, const std::function<int()>& body) {
  // The limit and the ignored signal belong to a process, so they are set in a child. It leaves
  // through _exit, which skips the exit handlers and buffered output inherited from the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw wait status; callers decode it with WIFEXITED and WEXITSTATUS.
  return status;
}

TEST(PartFile, NoPartFileIsLeftAfterAnyFailure) {
  struct Case {
    std::string what;
    std::function<void(const TempDir&)> prepare;
    std::function<bool(const TempDir&)> run;  // true when the failure was reported
    // Names at the top level only: a folder holding "t/inside" counts as "t".
    std::set<std::string> left;
  };
  const std::string big(1 << 16, 'b');
  const std::vector<Case> cases = {
      {"write beyond the file-size limit",
       [](const TempDir& d) { write_file(d / "t", "old"); },
       [&](const TempDir& d) {
         int st = in_child_with_size_limit(1000, [&] {
           auto r = write_file_atomically(d / "t", bytes_of(big));
           return !r && r.error() == "File too large" ? 0 : 1;
         });
         return WIFEXITED(st) && WEXITSTATUS(st) == 0;
       },
       {"t"}},
      {"rename onto a folder that is not empty",
       [](const TempDir& d) { write_file(d / "t/inside", "x"); },
       [](const TempDir& d) { return !write_file_atomically(d / "t", bytes_of("new")); },
       {"t"}},
      {"dropped before commit",
       [](const TempDir&) {},
       [](const TempDir& d) {
         // The return value is computed while p is alive, so the file must exist then. p is
         // destroyed as the lambda returns, and the listing that follows must find nothing.
         auto p = create_temp_part_file(d / "t");
         return p && p->write(bytes_of("half")) && fs::exists(p->path());
       },
       {}},
      {"commit after discard",
       [](const TempDir&) {},
       [](const TempDir& d) {
         auto p = create_temp_part_file(d / "t");
         p->discard();
         return !p->commit();
       },
       {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.prepare(dir);
    EXPECT_TRUE(c.run(dir)) << c.what;
    EXPECT_EQ(entries(dir.path()), c.left) << c.what;
  }
}

TEST(PartFile, AnInterruptedWriteLeavesTheTargetUntouched) {
  TempDir dir;
  write_file(dir / "t.bin", "the old content");
  const std::string data(4 << 20, 'n');
  pid_t pid = ::fork();
  if (pid == 0) {
    auto p = create_temp_part_file(dir / "t.bin");
    // Exiting normally here makes the parent's WIFSIGNALED check fail, so a part file that could
    // not be created is not mistaken for an interrupted write. After SIGKILL no destructor runs,
    // which is why the part file may remain.
    if (!p) ::_exit(1);
    (void)p->write(bytes_of(data.substr(0, data.size() / 2)));
    ::kill(::getpid(), SIGKILL);  // dies before the rename
    ::_exit(2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_file(dir / "t.bin"), "the old content");
  // Only the hidden part file can remain; a watched folder ignores it.
  for (const auto& name : entries(dir.path())) {
    if (name != "t.bin") {
      EXPECT_TRUE(name.starts_with(".t.bin.") && name.ends_with(".nuvra-part")) << name;
    }
  }
}

// The program's end while writes are under way: what was committed stays,
// part files and held names go, and nothing new is made or renamed.
class UnfinishedWrites : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early; otherwise the refusal would carry over into
  // later tests of the same process.
  void TearDown() override { allow_writes_again_for_tests(); }
  TempDir dir;
};

TEST_F(UnfinishedWrites, TheEndRemovesPartFilesAndHeldNamesAndRefusesMore) {
  auto folder = OpenFolder::open(dir.path());
  ASSERT_TRUE(folder);
  write_file(dir / "old.png", "old");
  auto over_old = create_temp_part_file(dir / "old.png");
  ASSERT_TRUE(over_old && over_old->write(bytes_of("new")));
  // "a.png" is reserved but its part file is never committed, so both must go at the end. "b.png"
  // is reserved and committed while its owner still holds the name, so it must count as a finished
  // file.
  auto placeholder = create_reserved_name(*folder, "a.png");
  ASSERT_TRUE(placeholder);
  auto into_placeholder = create_temp_part_file(*folder, "a.png");
  ASSERT_TRUE(into_placeholder && into_placeholder->write(bytes_of("half")));
  auto finished_placeholder = create_reserved_name(*folder, "b.png");
  ASSERT_TRUE(finished_placeholder);
  {
    auto part = create_temp_part_file(*folder, "b.png");
    ASSERT_TRUE(part && part->write(bytes_of("whole")) && part->commit());
  }
  ASSERT_TRUE(write_file_atomically(dir / "c.png", bytes_of("saved")));
  // Reserved names report an errno value, whereas part files report its text.
  EXPECT_EQ(create_reserved_name(*folder, "a.png").error(), EEXIST);

  end_unfinished_writes();
  const std::set<std::string> kept = {"old.png", "b.png", "c.png"};
  EXPECT_EQ(entries(dir.path()), kept);
  EXPECT_EQ(read_file(dir / "old.png"), "old");
  EXPECT_EQ(read_file(dir / "b.png"), "whole");

  EXPECT_EQ(over_old->write(bytes_of("more")).error(), "Operation canceled");
  EXPECT_EQ(into_placeholder->commit().error(), "Operation canceled");
  EXPECT_EQ(create_temp_part_file(dir / "d.png").error(), "Operation canceled");
  EXPECT_EQ(create_reserved_name(*folder, "d.png").error(), ECANCELED);
  EXPECT_FALSE(write_file_atomically(dir / "c.png", bytes_of("again")));
  // The owners let go later: nothing else is touched.
  over_old->discard();
  into_placeholder->discard();
  // "a.png" is already gone and "b.png" holds committed content, so letting go of either name must
  // not remove a file. The second end_unfinished_writes() must change nothing either.
  placeholder->remove();
  *finished_placeholder = ReservedName();
  end_unfinished_writes();
  EXPECT_EQ(entries(dir.path()), kept);
  EXPECT_EQ(read_file(dir / "c.png"), "saved");

  allow_writes_again_for_tests();
  EXPECT_TRUE(write_file_atomically(dir / "c.png", bytes_of("again")));
}

// Saves that reserve a name, write and commit keep running while the end
// comes: every file left is whole, and no part file or empty placeholder.
TEST_F(UnfinishedWrites, TheEndDuringSavesLeavesOnlyWholeFiles) {
  auto folder = OpenFolder::open(dir.path());
  ASSERT_TRUE(folder);
  std::atomic<int> committed{0}, running{6};
  std::vector<std::thread> savers;
  for (int t = 0; t < 6; ++t) {
    savers.emplace_back([&, t] {
      // Counts the thread out on every return path, so the waiting loop below cannot spin forever
      // when all savers stop early.
      struct Done {
        std::atomic<int>& n;
        ~Done() { --n; }
      } done{running};
      for (int i = 0;; ++i) {
        // Thread and round make each name unique, so a refused reservation is not a clash between
        // savers.
        const std::string name = std::to_string(t) + "-" + std::to_string(i) + ".png";
        auto held = create_reserved_name(*folder, name);
        if (!held) return;
        auto part = create_temp_part_file(*folder, name);
        if (!part) return held->remove();
        // The placeholder is removed by the thread that holds it, since a failed commit leaves it
        // empty.
        if (!part->write(bytes_of("whole")) || !part->commit()) return held->remove();
        ++committed;
      }
    });
  }
  while (committed.load() < 60 && running.load() > 0) std::this_thread::yield();
  end_unfinished_writes();
  // Savers may still be removing their placeholders, so the folder is listed only after they have
  // all ended.
  for (auto& s : savers) s.join();
  for (const auto& name : entries(dir.path())) {
    EXPECT_FALSE(name.ends_with(kPartSuffix)) << name;
    EXPECT_EQ(read_file(dir / name), "whole") << name;
  }
  // At least 60 commits under distinct names were counted before the end, and none may be lost.
  // Savers that all quit early fail here.
  EXPECT_GE(entries(dir.path()).size(), 60u);
}

}  // namespace
}  // namespace nuvra::files
