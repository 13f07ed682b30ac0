// The part files of the program's own folders: a mode of their own, a name
// the caller gives, a file a tool wrote by its path, one left for its
// folder's owner, and the step a failure happened at.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <set>
#include <utility>

#include "base/files/part_file.h"
#include "base/files/part_file_testing.h"
#include "support/swapped_file.h"
#include "support/temp_dir.h"

namespace nuvra::files {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::entries;
using test::read_file;
using test::TempDir;
using test::write_file;

unsigned permissions_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
}

// The mode asked for is the part file's while it is written and a new
// file's; it is never more open than the file replaced, which keeps its own.
TEST(PartFileMode, IsTheNewFilesAndNeverMoreOpenThanTheReplacedOne) {
  struct Case {
    std::string what;
    std::optional<unsigned> existing;
    unsigned while_written, after;
  };
  const std::vector<Case> cases = {
      {"new file", std::nullopt, 0600, 0600},
      {"replacing a program file", 0755, 0600, 0755},
      {"replacing a read-only file", 0400, 0400, 0400},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path target = dir / "t";
    if (c.existing) {
      write_file(target, "old");
      ::chmod(target.c_str(), *c.existing);
    }
    ::mode_t old_mask = ::umask(022);
    auto p = create_temp_part_file(target, {.mode = 0600});
    ::umask(old_mask);
    ASSERT_TRUE(p) << c.what << ": " << p.error();
    EXPECT_EQ(permissions_of(p->path()), c.while_written) << c.what;
    ASSERT_TRUE(p->write(bytes_of("new")) && p->commit()) << c.what;
    EXPECT_EQ(permissions_of(target), c.after) << c.what;
    EXPECT_EQ(read_file(target), "new") << c.what;
  }
}

// A named part file's name is the program's own: whatever holds it goes
// first, nothing is written through it, and it is the part file.
TEST(NamedPartFile, WhatHoldsTheNameIsReplaced) {
  for (auto how : test::kSwaps) {
    SCOPED_TRACE(test::swap_name(how));
    TempDir dir;
    write_file(dir / "outside", "outside");
    test::swap_file(dir / "t.json.part", how, dir / "outside");
    auto p = create_named_part_file(dir / "t.json", "t.json.part");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->path(), dir / "t.json.part");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p->path())));
    ASSERT_TRUE(p->write(bytes_of("{}")) && p->commit());
    EXPECT_EQ(read_file(dir / "t.json"), "{}");
    EXPECT_EQ(read_file(dir / "outside"), "outside");
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"outside", "t.json"}));
  }
}

TEST(NamedPartFile, FailuresAreTheSystemsTextAndLeaveNoPart) {
  TempDir dir;
  write_file(dir / "full.part/kept", "x");
  struct Case {
    fs::path target;
    std::string name, error;
  };
  const std::vector<Case> cases = {
      {dir / "full", "full.part", "File exists"},  // a folder with files in it stays
      {dir / "missing/t", "t.part", "No such file or directory"},
      {dir / "t", "", "Invalid argument"},
      {dir / "t", "..", "Invalid argument"},
      {dir / "t", "sub/t.part", "Invalid argument"},
      {dir / "t", std::string("t\0.part", 7), "Invalid argument"},
  };
  for (const auto& c : cases) {
    auto p = create_named_part_file(c.target, c.name);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error(), c.error) << c.name;
  }
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"full.part"});
  // Dropped before its commit, it goes like any part file.
  {
    auto p = create_named_part_file(dir / "t", "t.part");
    ASSERT_TRUE(p && p->write(bytes_of("half")));
  }
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"full.part"});
}

// A file a tool wrote by its path is committed as a part file: flushed,
// given the replaced file's mode, renamed; only a regular file is taken.
TEST(AdoptedPartFile, ARegularFileIsCommittedAndNothingElseIsTaken) {
  TempDir dir;
  write_file(dir / "p.mp4", "old");
  ::chmod((dir / "p.mp4").c_str(), 0640);
  write_file(dir / "p.mp4.part", "new");
  auto p = adopt_part_file(dir / "p.mp4", "p.mp4.part");
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(p->commit());
  EXPECT_EQ(read_file(dir / "p.mp4"), "new");
  EXPECT_EQ(permissions_of(dir / "p.mp4"), 0640u);
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"p.mp4"});

  const std::pair<test::Swap, std::string> refused[] = {
      {test::Swap::link_out, "Too many levels of symbolic links"},
      {test::Swap::fifo, "not a regular file"},
      {test::Swap::dev_zero, "Too many levels of symbolic links"},
      {test::Swap::folder, "not a regular file"},
  };
  for (const auto& [how, error] : refused) {
    SCOPED_TRACE(test::swap_name(how));
    write_file(dir / "outside", "outside");
    const fs::path part = dir / "p.mp4.part";
    test::swap_file(part, how, dir / "outside");
    auto r = test::without_waiting([&] { return adopt_part_file(dir / "p.mp4", "p.mp4.part"); }, part);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
    EXPECT_EQ(read_file(dir / "p.mp4"), "new");
    EXPECT_TRUE(fs::exists(fs::symlink_status(part))) << "what it refused is not removed";
  }
  fs::remove(dir / "p.mp4.part");
  EXPECT_EQ(adopt_part_file(dir / "p.mp4", "p.mp4.part").error(), "No such file or directory");
}

// Left for its folder's owner: closed, kept, and no longer the program's end
// to remove.
TEST(LeftPartFile, StaysThroughTheEnd) {
  TempDir dir;
  auto p = create_named_part_file(dir / "k.src", "k.src.part");
  ASSERT_TRUE(p && p->write(bytes_of("some")));
  p->leave();
  EXPECT_TRUE(p->path().empty());
  end_unfinished_writes();
  allow_writes_again_for_tests();
  EXPECT_EQ(read_file(dir / "k.src.part"), "some");
  EXPECT_FALSE(p->commit());
}

// Callers whose messages name the step ("cannot write the update file")
// learn where a write or commit failed.
TEST(PartFileStep, NamesWhereTheFailureHappened) {
  using Step = PartFile::Step;
  TempDir dir;
  write_file(dir / "full/inside", "x");
  auto onto_folder = create_temp_part_file(dir / "full");
  ASSERT_TRUE(onto_folder && onto_folder->write(bytes_of("new")));
  EXPECT_FALSE(onto_folder->commit());
  EXPECT_EQ(onto_folder->failed_step(), Step::rename);

  auto discarded = create_temp_part_file(dir / "t");
  ASSERT_TRUE(discarded);
  EXPECT_EQ(discarded->failed_step(), Step::none);
  discarded->discard();
  EXPECT_FALSE(discarded->commit());
  EXPECT_EQ(discarded->failed_step(), Step::flush);

  auto ended = create_temp_part_file(dir / "t");
  ASSERT_TRUE(ended);
  end_unfinished_writes();
  EXPECT_FALSE(ended->write(bytes_of("late")));
  allow_writes_again_for_tests();
  EXPECT_EQ(ended->failed_step(), Step::write);
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"full"});
}

}  // namespace
}  // namespace nuvra::files
