/*
 * Checks the record parser by table, then the registry against real files in a temporary folder.
 * Most registry tests load a LocalFiles, change it through the public functions, and compare a
 * snapshot of the locked state with the record on disk. Expected paths come from fixture helpers
 * that create the file or folder and return its canonical form, the form the registry stores. The
 * bounds are tested with one entry more than fits, or several, so that both the size and the entry
 * that falls out are known.
 */
#include "local_files/registry.h"

#include <gtest/gtest.h>

#include "support/swapped_file.h"
#include "support/temp_dir.h"

namespace nuvra::local_files {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(StoredRecord, ParseTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Versions 0 and 255 are the ends of the accepted range. 1.0 is refused although it equals an
  // integer, and a repeated "x" is refused although a single unknown key is ignored. The last text
  // lacks its closing brace.
  const std::vector<Case> cases = {
      {R"({"version":1,"roots":["/a"],"written":["/b"]})", true},
      {R"({"version":7,"roots":["/tmp"],"written":[]})", true},
      {R"({"version":0,"roots":[],"written":[],"other":{"x":1}})", true},
      {R"(  {"written":[],"roots":[],"version":255}  )", true},
      {R"([1,["/a"],[]])", true},
      {R"({"version":256,"roots":[],"written":[]})", false},
      {R"({"version":-1,"roots":[],"written":[]})", false},
      {R"({"version":"1","roots":[],"written":[]})", false},
      {R"({"version":1.0,"roots":[],"written":[]})", false},
      {R"({"version":1,"roots":[]})", false},
      {R"({"version":1,"roots":[1],"written":[]})", false},
      {R"({"version":1,"roots":"/a","written":[]})", false},
      {R"({"version":1,"roots":[],"roots":[],"written":[]})", false},
      {R"({"version":1,"roots":[],"written":[],"x":1,"x":2})", false},
      {R"({"version":1,"roots":[],"written":[]} x)", false},
      {R"([1,[]])", false},
      {R"([1,[],[],[]])", false},
      {"", false},
      {"null", false},
      {R"({"version":1,"roots":[],"written":[])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stored_record(c.text).has_value(), c.valid) << c.text;
  auto r = parse_stored_record(R"({"version":1,"roots":["/a","/b"],"written":["/c"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->roots, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(r->written, (std::vector<std::string>{"/c"}));
}

// The data folder is only named here, not created, so a test that does nothing further starts as a
// first run.
class RegistryTest : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_ / "data"; }
  fs::path record_path() const { return data() / "native-paths.json"; }
  // Canonical because the temporary folder may itself lie behind a link. Calling it again with the
  // same name gives the same path, so tests also use it to state what they expect.
  fs::path dir(const std::string& name) const {
    fs::create_directories(tmp_ / name);
    return fs::canonical(tmp_ / name);
  }
  // Creates or rewrites the file; like `dir`, it can be called again to name the expected path.
  fs::path file(const std::string& name) const {
    write_file(tmp_ / name, "x");
    return fs::canonical(tmp_ / name);
  }
  std::shared_ptr<LocalFiles> load() const { return load_local_files(Expected<fs::path, std::string>(data())); }
  void write_record(const std::string& text) const { write_file(record_path(), text); }
  // Returns a snapshot and releases the lock on return, so the registry can be called again
  // straight away. It needs an unmarked lock, since the guard is used without a check.
  static LocalFilesRecord copy(LocalFiles& lf) {
    auto g = lf.record.lock();
    return LocalFilesRecord(**g);
  }
  TempDir tmp_{"nuvra-registry"};
};

// The record may be a link the user made, followed; a FIFO, a device or a
// folder in its place reads as no record, at once.
TEST_F(RegistryTest, ARecordThatIsNotAFileReadsAsNone) {
  auto a = dir("a");
  // A valid record outside the data folder that lists `a`: finding `a` among the roots proves that
  // the link was followed.
  write_file(tmp_ / "elsewhere.json", R"({"version":1,"roots":[")" + a.string() + R"("],"written":[]})");
  for (auto how : test::kSwaps) {
    SCOPED_TRACE(test::swap_name(how));
    test::swap_file(record_path(), how, tmp_ / "elsewhere.json");
    // Opening a FIFO for reading normally blocks until a writer comes, so the load runs under a
    // helper that guards against waiting.
    auto lf = test::without_waiting([&] { return load(); }, record_path());
    EXPECT_EQ(copy(*lf).roots, how == test::Swap::link_out ? std::vector<fs::path>{a} : std::vector<fs::path>{});
  }
}

TEST_F(RegistryTest, LoadingTheRecord) {
  auto a = dir("a"), b = dir("b");
  auto w1 = file("w1"), w2 = file("w2");
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::vector<fs::path> roots;
    std::vector<fs::path> written;
  };
  // Builds the text without the code's own serializer, so a mistake there cannot hide one in
  // loading.
  auto json = [](std::initializer_list<fs::path> roots, std::initializer_list<fs::path> written) {
    nlohmann::json j = {{"version", 1}, {"roots", nlohmann::json::array()}, {"written", nlohmann::json::array()}};
    for (const auto& r : roots) j["roots"].push_back(r.string());
    for (const auto& w : written) j["written"].push_back(w.string());
    return j.dump();
  };
  // Roots and written files treat duplicates differently on loading: roots {a, a, b, a} become {a,
  // b, a}, since only neighbours merge, while written files {w1, w1} both stay.
  const std::vector<Case> cases = {
      {"missing", [] {}, {}, {}},
      {"unreadable (a folder in its place)", [&] { fs::create_directories(record_path()); }, {}, {}},
      {"invalid", [&] { write_record(R"({"version":"1","roots":[],"written":[]})"); }, {}, {}},
      {"valid",
       [&] {
         write_record(json({a, b}, {w2, w1}));
       },
       {a, b},
       {w2, w1}},
      {"adjacent duplicate roots merge",
       [&] {
         write_record(json({a, a, b, a}, {}));
       },
       {a, b, a},
       {}},
      {"links and spellings resolve",
       [&] {
         fs::create_symlink(a, tmp_ / "link-a");
         // "link-a" resolves to `a` and "b/." to `b`; "gone" and "nope" do not exist and drop out,
         // leaving two roots and one written file.
         write_record(json({tmp_ / "link-a", tmp_ / "b" / ".", tmp_ / "gone"}, {tmp_ / "w1", tmp_ / "nope"}));
       },
       {a, b},
       {w1}},
      {"written duplicates stay",
       [&] {
         write_record(json({}, {w1, w1}));
       },
       {},
       {w1, w1}},
  };
  for (const auto& c : cases) {
    fs::remove_all(data());
    // Removes just the link, not the folder it points to; left in place, it would make a later
    // create_symlink fail.
    fs::remove(tmp_ / "link-a");
    // The folder must exist before loading, or data_folder would be empty and the check below
    // would fail.
    fs::create_directories(data());
    c.prepare();
    // Stays empty when there is no regular file, in which case the comparison after loading is
    // skipped too.
    const std::string before = fs::is_regular_file(record_path()) ? read_file(record_path()) : "";
    auto lf = load();
    auto rec = copy(*lf);
    EXPECT_EQ(rec.roots, c.roots) << c.what;
    EXPECT_EQ(std::vector<fs::path>(rec.written.begin(), rec.written.end()), c.written) << c.what;
    EXPECT_EQ(rec.store_path, record_path()) << c.what;
    EXPECT_EQ(rec.data_folder, fs::canonical(data())) << c.what;
    EXPECT_TRUE(rec.chosen.empty());
    // Loading never writes the record.
    if (fs::is_regular_file(record_path())) {
      EXPECT_EQ(read_file(record_path()), before) << c.what;
    }
  }
}

TEST_F(RegistryTest, LoadKeepsTheFirst64RootsAnd1024WrittenFiles) {
  nlohmann::json j = {{"version", 1}, {"roots", nlohmann::json::array()}, {"written", nlohmann::json::array()}};
  // All 70 folders and 1030 files exist, so the bounds are the sole reason for entries to go.
  // Counting from zero, r63 is the 64th root and w1023 the 1024th file.
  for (int i = 0; i < 70; ++i) j["roots"].push_back(dir("r" + std::to_string(i)).string());
  for (int i = 0; i < 1030; ++i) j["written"].push_back(file("w" + std::to_string(i)).string());
  write_record(j.dump());
  auto rec = copy(*load());
  ASSERT_EQ(rec.roots.size(), 64u);
  EXPECT_EQ(rec.roots.front(), dir("r0"));
  EXPECT_EQ(rec.roots.back(), dir("r63"));
  ASSERT_EQ(rec.written.size(), 1024u);
  EXPECT_EQ(rec.written.back(), file("w1023"));
}

TEST_F(RegistryTest, NoDataFolderMeansNothingIsStored) {
  // An error in place of the folder leaves store_path unset; the lists still work in memory, but
  // saving returns early.
  auto lf = load_local_files(Expected<fs::path, std::string>(make_unexpected(std::string("no home directory"))));
  remember_written_file(*lf, file("saved.png"));
  remember_root(*lf, dir("picked"));
  auto rec = copy(*lf);
  EXPECT_FALSE(rec.store_path);
  EXPECT_FALSE(rec.data_folder);
  EXPECT_EQ(rec.written.size(), 1u);
  EXPECT_EQ(rec.roots.size(), 1u);
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(RegistryTest, FirstRunCreatesTheFolderButDataFolderStaysAbsent) {
  // data_folder is worked out once, during loading. The save below creates the folder, yet the
  // field keeps the empty value from before.
  auto lf = load();  // data folder missing
  remember_written_file(*lf, file("saved.png"));
  auto rec = copy(*lf);
  EXPECT_FALSE(rec.data_folder);
  EXPECT_EQ(read_file(record_path()),
            R"({"version":1,"roots":[],"written":[")" + file("saved.png").string() + R"("]})");
}

// At the bound a new choice pushes out the least recently chosen path, so
// every path just chosen passes the gate; choosing one again makes it new.
TEST_F(RegistryTest, RegisterKeepsTheNewest4096AndSkipsWhatDoesNotResolve) {
  auto lf = load();
  {
    // The inner scope releases the lock before register_chosen_paths takes it.
    auto g = lf->record.lock();
    (*g)->chosen.insert(file("again"));
    // Inserted directly, since these paths do not exist and registering would skip them. With
    // "again" the set now holds 4094 entries, two short of the bound.
    for (int i = 0; i < 4093; ++i) (*g)->chosen.insert("/virtual/" + std::to_string(i));
  }
  // The empty and the missing path add nothing, and "again" moves from oldest to newest without
  // changing the count.
  std::vector<std::string> paths = {"", (tmp_ / "missing").string(), file("again").string()};
  for (int i = 0; i < 10; ++i) paths.push_back(file("c" + std::to_string(i)).string());
  register_chosen_paths(*lf, paths);
  auto rec = copy(*lf);
  EXPECT_EQ(rec.chosen.size(), 4096u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rec.chosen.contains(file("c" + std::to_string(i)))) << i;
  EXPECT_TRUE(rec.chosen.contains(file("again"))) << "chosen again: among the newest";
  // The ten new files bring 4094 to 4104, eight over the bound, so the eight oldest, /virtual/0 to
  // /virtual/7, are gone.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(rec.chosen.contains("/virtual/" + std::to_string(i))) << i;
  EXPECT_TRUE(rec.chosen.contains("/virtual/8"));
  EXPECT_EQ(*rec.chosen.begin(), file("c9")) << "newest first";
  EXPECT_FALSE(fs::exists(record_path()));  // chosen is never stored
}

TEST_F(RegistryTest, RegisterResolvesRelativePathsAndLinks) {
  auto lf = load();
  auto target = file("real.png");
  fs::create_symlink(target, tmp_ / "link.png");
  auto cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is changed for this one call and
  // then restored.
  fs::current_path(tmp_.path());
  register_chosen_paths(*lf, {"link.png"});
  fs::current_path(cwd);
  auto g = lf->record.lock();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->chosen.size(), 1u);
  // Both spellings pass the gate; a relative one never does.
  EXPECT_EQ(ensure_path_chosen(**g, (tmp_ / "link.png").string()).value(), target);
  EXPECT_EQ(ensure_path_chosen(**g, target.string() + "/").error().code, "not_registered");  // not a folder
  EXPECT_EQ(ensure_path_chosen(**g, (tmp_.path().string() + "//real.png")).value(), target);
  // "link.png" is refused although it was registered in just that spelling: the gate wants an
  // absolute path. The last entry is absolute but does not exist.
  for (const std::string& bad : std::vector<std::string>{"", "real.png", "link.png", (tmp_ / "other").string()}) {
    auto r = ensure_path_chosen(**g, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, "not_registered");
    EXPECT_EQ(r.error().message, "that file was not chosen in this session");
    EXPECT_FALSE(r.error().status);
  }
}

TEST_F(RegistryTest, WrittenFilesMoveToTheFrontAndTheOldestFallsOut) {
  auto lf = load();
  auto first = file("first.png");
  remember_written_file(*lf, first);
  // Together with `first` this fills the list to exactly 1024, with `first` now the oldest.
  for (int i = 0; i < 1023; ++i) remember_written_file(*lf, file("f" + std::to_string(i)));
  remember_written_file(*lf, first);  // moves to the front, no second entry
  auto rec = copy(*lf);
  ASSERT_EQ(rec.written.size(), 1024u);
  EXPECT_EQ(rec.written.front(), first);
  // Before this call the order is first, f1022, down to f0. The new entry pushes out f0, which
  // leaves f1 last; had `first` not moved to the front, it would have been the one to go.
  remember_written_file(*lf, file("newest"));  // the 1025th distinct file
  rec = copy(*lf);
  EXPECT_EQ(rec.written.size(), 1024u);
  EXPECT_EQ(rec.written.back(), file("f1"));
  remember_written_file(*lf, tmp_ / "missing");  // nothing changes
  EXPECT_EQ(copy(*lf).written.size(), 1024u);
  // Reads the file back to show that the saved list has the same order and bound as the one in
  // memory.
  auto stored = parse_stored_record(read_file(record_path()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->written.front(), file("newest").string());
  EXPECT_EQ(stored->written.size(), 1024u);
}

TEST_F(RegistryTest, RootsDeduplicateAndKeep64) {
  auto lf = load();
  // The 65 folders are r0 to r64, one more than fits, so r0 falls out.
  for (int i = 0; i < 65; ++i) remember_root(*lf, dir("r" + std::to_string(i)));
  // If the spelling were compared unresolved, this would add a second entry and push out r1, which
  // is expected to be last below.
  remember_root(*lf, tmp_ / "r64/");  // the same folder again, another spelling
  auto rec = copy(*lf);
  ASSERT_EQ(rec.roots.size(), 64u);
  EXPECT_EQ(rec.roots.front(), dir("r64"));
  EXPECT_EQ(rec.roots.back(), dir("r1"));  // r0 was pushed out
  EXPECT_EQ(parse_stored_record(read_file(record_path()))->roots.size(), 64u);
}

TEST_F(RegistryTest, RecordIsNotWrittenWhenAPathIsNotUtf8) {
  auto lf = load();
  remember_written_file(*lf, file("ok.png"));
  const std::string before = read_file(record_path());
  // The byte 0xFF cannot occur in UTF-8, so serializing fails before anything on disk is touched
  // and the earlier record stays.
  remember_written_file(*lf, file("bad\xff.png"));
  EXPECT_EQ(read_file(record_path()), before);
  EXPECT_EQ(copy(*lf).written.size(), 2u);  // memory still has it
  // Also shows that no part file is left beside the record.
  for (const auto& e : fs::directory_iterator(data())) EXPECT_EQ(e.path().filename(), "native-paths.json");
}

TEST_F(RegistryTest, AMarkedLockMakesBackgroundUpdatesSkip) {
  auto lf = load();
  // From here lock() gives nothing, so each update returns before it reaches its list.
  lf->record.poison();
  register_chosen_paths(*lf, {file("a").string()});
  remember_written_file(*lf, file("a"));
  remember_root(*lf, dir("d"));
  EXPECT_FALSE(lf->record.lock());
  // Without the mark, the last two calls would have created the record.
  EXPECT_FALSE(fs::exists(record_path()));
}

TEST_F(RegistryTest, StateStoreWithoutLocalFilesIsANoOp) {
  // An empty store has no LocalFiles to return, so both calls must do nothing rather than follow a
  // null pointer.
  fw::StateStore states;
  register_chosen_paths(states, {file("a").string()});
  remember_written_file(states, file("a"));
  auto lf = load();
  // The store and `lf` share one object, so the registration made through the store shows up in
  // the snapshot of `lf`.
  states.manage(lf);
  register_chosen_paths(states, {file("a").string()});
  EXPECT_EQ(copy(*lf).chosen.size(), 1u);
}

}  // namespace
}  // namespace nuvra::local_files
