/*
 * Checks the settings reader and writer, the media keys, the cache paths and the creation of the
 * service, on real files in temporary folders where files matter. Several tests run one function
 * over a table of inputs. The service tests instead carry one slot or one MediaService through a
 * row of steps, so the order of those steps counts. Keys are compared with the output of the b3sum
 * program, which shares no state with the code under test. Failures are brought about by a folder
 * or file in the wrong place, or by a poisoned lock.
 */
#include "native_media/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "runtime/child_process.h"
#include "support/swapped_file.h"
#include "support/temp_dir.h"

namespace nuvra::native_media {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The parser is called without the clamp, so sizes of 1 and 600000000000 come back as written,
// although both lie outside the limits applied on loading and storing.
TEST(NativeMediaSettings, ReaderRules) {
  struct Case {
    const char* text;
    std::optional<Settings> want;  // nullopt: unreadable
  };
  // An array fills the fields by position: [false, 7] means proxies off and a size of 7, and a
  // third value is refused. A size must be written as an unsigned integer, so 1.0 and 5e9 fail
  // although their values are whole, and 18446744073709551616 fails as one more than 64 bits can
  // hold.
  const Case cases[] = {
      {"{}", Settings{true, kDefaultMaxCacheBytes}},
      {R"({"proxiesEnabled":false})", Settings{false, kDefaultMaxCacheBytes}},
      {R"({"maxCacheBytes":1,"proxiesEnabled":false})", Settings{false, 1}},
      {R"({"maxCacheBytes":600000000000})", Settings{true, 600000000000ULL}},
      {R"({"other":[1,2],"proxiesEnabled":true})", Settings{true, kDefaultMaxCacheBytes}},
      {"  {\"proxiesEnabled\":false}\n\t ", Settings{false, kDefaultMaxCacheBytes}},
      {"[false, 7]", Settings{false, 7}},
      {"[false]", Settings{false, kDefaultMaxCacheBytes}},
      {"[]", Settings{}},
      {"[true, 1, 2]", std::nullopt},
      {R"({"maxCacheBytes":-1,"proxiesEnabled":false})", std::nullopt},
      {R"({"maxCacheBytes":1.0})", std::nullopt},
      {R"({"maxCacheBytes":5e9})", std::nullopt},
      {R"({"maxCacheBytes":"5"})", std::nullopt},
      {R"({"maxCacheBytes":18446744073709551616})", std::nullopt},
      {R"({"proxiesEnabled":1})", std::nullopt},
      {R"({"proxiesEnabled":true,"proxiesEnabled":false})", std::nullopt},
      {R"({"proxiesEnabled":false} x)", std::nullopt},
      {R"({"proxiesEnabled":false}{})", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_settings_text(c.text), c.want) << c.text;
  }
}

TEST(NativeMediaSettings, FileLoadClampsAndFallsBack) {
  TempDir dir;
  const auto file = dir / "native-media.json";
  // Nothing has been written yet, so this is the case of a missing file.
  EXPECT_EQ(load_native_media_settings(file), (Settings{true, kDefaultMaxCacheBytes}));
  struct Case {
    const char* text;
    Settings want;
  };
  // One bad field discards the whole file: beside a size of -1 the false for proxies is lost too,
  // and true comes back. A size that parses is clamped instead, 1 up to 536870912 and 600000000000
  // down to 536870912000.
  const Case cases[] = {
      {R"({"proxiesEnabled":false})", {false, kDefaultMaxCacheBytes}},
      {R"({"maxCacheBytes":1})", {true, kMinCacheBytes}},
      {R"({"maxCacheBytes":600000000000})", {true, kMaxCacheBytes}},
      {R"({"maxCacheBytes":-1,"proxiesEnabled":false})", {true, kDefaultMaxCacheBytes}},
      {R"({"proxiesEnabled":false} trailing)", {true, kDefaultMaxCacheBytes}},
  };
  for (const auto& c : cases) {
    test::write_file(file, c.text);
    EXPECT_EQ(load_native_media_settings(file), c.want) << c.text;
  }
}

// The settings file may be a link the user made, followed; a FIFO, a device
// or a folder in its place gives the defaults at once.
TEST(NativeMediaSettings, AFileThatIsNotOneGivesTheDefaults) {
  TempDir dir;
  const auto file = dir / "native-media.json";
  test::write_file(dir / "elsewhere.json", R"({"proxiesEnabled":false})");
  for (auto how : test::kSwaps) {
    SCOPED_TRACE(test::swap_name(how));
    test::swap_file(file, how, dir / "elsewhere.json");
    // Only the link leads to a regular file with settings in it, so only there does the false
    // show. It differs from the default, which proves that the link was followed.
    const Settings want = how == test::Swap::link_out ? Settings{false, kDefaultMaxCacheBytes} : Settings{};
    // Opening a FIFO for reading can block until a writer appears, hence the guard around the
    // load.
    EXPECT_EQ(test::without_waiting([&] { return load_native_media_settings(file); }, file), want);
  }
}

TEST(NativeMediaSettings, PrettyFileFormAndAtomicWrite) {
  TempDir dir;
  // The "cfg" folder does not exist yet, so the write has to create it first.
  const auto file = dir / "cfg" / "native-media.json";
  ASSERT_TRUE(write_settings_file(file, Settings{false, kMinCacheBytes}));
  // The exact text pins the key order, the indent and the missing newline at the end.
  EXPECT_EQ(test::read_file(file), "{\n  \"proxiesEnabled\": false,\n  \"maxCacheBytes\": 536870912\n}");
  EXPECT_EQ(serialize_media_settings(Settings{}).dump(), R"({"proxiesEnabled":true,"maxCacheBytes":5368709120})");
  // The temporary name swaps the extension, native-media.json to native-media.tmp, and after the
  // rename nothing may be left under it.
  EXPECT_FALSE(fs::exists(dir / "cfg" / "native-media.tmp"));
  EXPECT_EQ(load_native_media_settings(file), (Settings{false, kMinCacheBytes}));

  // A store that cannot replace the file says so and leaves it as it was.
  const auto blocked = dir / "blocked" / "native-media.json";
  fs::create_directories(blocked);  // a folder where the file should be
  // A regular file cannot be renamed onto a folder, so the store has to fail, and it must take its
  // temporary file away as well.
  auto r = write_settings_file(blocked, Settings{});
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_FALSE(fs::exists(dir / "blocked" / "native-media.tmp"));
}

// What holds the temporary file's name (a link out, a FIFO, a link to
// /dev/zero, a folder) is replaced: the store never writes through it, never
// waits on it, and the settings file is a file of its own.
TEST(NativeMediaSettings, ATemporaryNameTakenByOthersIsReplaced) {
  TempDir dir;
  const auto file = dir / "native-media.json";
  const auto tmp = dir / "native-media.tmp";
  for (auto how : test::kSwaps) {
    SCOPED_TRACE(test::swap_name(how));
    // Written anew for each kind, so that every turn starts from the same text and a write through
    // the link would show as a change.
    test::write_file(dir / "outside", "outside");
    test::swap_file(tmp, how, dir / "outside");
    // A writer that opened the FIFO gets a reader, so a fault shows without a hang.
    rt::Fd reader;
    // With O_NONBLOCK the read end opens at once although there is no writer; without it this open
    // would itself wait.
    if (how == test::Swap::fifo) reader.reset(::open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    auto r = write_settings_file(file, Settings{false, kMinCacheBytes});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(dir / "outside"), "outside");
    // symlink_status looks at the name itself; a status that follows links would accept a link to
    // a regular file here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(load_native_media_settings(file), (Settings{false, kMinCacheBytes}));
    // Asked without following links, since a dangling link would otherwise count as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  }
}

// Hashes the text with the b3sum program. When that cannot be run the answer is a text of 12
// characters, which no 64-character key can equal.
std::string b3sum(const std::string& text) {
  TempDir dir;
  test::write_file(dir / "in", text);
  rt::SpawnOptions o;
  o.program = "/usr/bin/b3sum";
  // Without the file name the output is the digest and a line end, which is trimmed below.
  o.args = {"--no-names", (dir / "in").string()};
  auto r = rt::run_captured(o, std::chrono::seconds(60));
  if (!r || !r->status.success()) return "b3sum failed";
  auto out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(NativeMediaKeys, NormalisedVariantsShareOneKeyEqualToB3sum) {
  const std::string normal = "https://media.example.com/Clips/A%20B.MP4";
  const std::string want = b3sum(normal);
  // Stops here when b3sum did not run, before every comparison below fails for the wrong reason.
  ASSERT_EQ(want.size(), 64u);
  // The variants change the case of the scheme or host, spell out port 443, or add a query or a
  // fragment, and the last one combines several of these. The %20 stays encoded in the normal
  // form.
  for (const char* variant : {
           "https://media.example.com/Clips/A%20B.MP4",
           "https://MEDIA.Example.COM/Clips/A%20B.MP4",
           "https://media.example.com:443/Clips/A%20B.MP4",
           "https://media.example.com/Clips/A%20B.MP4?sig=1&x=2",
           "https://media.example.com/Clips/A%20B.MP4#t=3",
           "HTTPS://media.example.com:443/Clips/A%20B.MP4?q#f",
       }) {
    auto u = url::parse(variant);
    ASSERT_TRUE(u) << variant;
    EXPECT_EQ(normalise_media_url(*u), normal) << variant;
    EXPECT_EQ(media_cache_key(*u), want) << variant;
  }
  // A non-default port and the path's case are part of the key.
  for (const char* distinct :
       {"https://media.example.com:8443/Clips/A%20B.MP4", "https://media.example.com/clips/a%20b.mp4",
        "http://media.example.com/Clips/A%20B.MP4"}) {
    auto u = url::parse(distinct);
    ASSERT_TRUE(u);
    EXPECT_NE(media_cache_key(*u), want) << distinct;
    // The key differs from the first one, and it must still be the hash of its own normal form,
    // not just some other value.
    EXPECT_EQ(media_cache_key(*u), b3sum(normalise_media_url(*u))) << distinct;
  }
  EXPECT_EQ(normalise_media_url(*url::parse("https://media.example.com:8443/x")), "https://media.example.com:8443/x");
  // Longer than one BLAKE3 chunk, so the SIMD paths run too.
  const std::string long_url = "https://a.example/" + std::string(5000, 'x');
  // The URL has 5018 bytes, which makes five chunks of at most 1024 bytes.
  EXPECT_EQ(media_cache_key(*url::parse(long_url)), b3sum(long_url));
  EXPECT_TRUE(is_media_key(want));
  // Dropping the first character leaves 63 valid digits, so the length alone decides.
  EXPECT_FALSE(is_media_key(want.substr(1)));
}

TEST(NativeMediaPaths, CachePathToKey) {
  const fs::path root = "/c/editor-media";
  const std::string key(64, 'a');
  EXPECT_EQ(cache_path_to_key(root, sprite_path(root, key)), "thumbs/" + key + ".jpg");
  EXPECT_EQ(cache_path_to_key(root, proxy_path(root, key)), "proxy/" + key + ".mp4");
  EXPECT_EQ(cache_path_to_key(root, display_copy_path(root, key, 2048, "png")), "image/" + key + "-2048.png");
  // A slash at the end of the root must not change the result.
  EXPECT_EQ(cache_path_to_key("/c/editor-media/", proxy_path(root, key)), "proxy/" + key + ".mp4");
  // Work files have no MediaPath, although they lie beneath the root.
  EXPECT_EQ(cache_path_to_key(root, work_path(root, key)), std::nullopt);
  // Only files directly in a known folder count, not those in a folder further down.
  EXPECT_EQ(cache_path_to_key(root, root / "proxy" / "deeper" / "x.mp4"), std::nullopt);
  EXPECT_EQ(cache_path_to_key(root, "/c/other/proxy/x.mp4"), std::nullopt);
  // This path starts with the same characters as the root, so a plain text prefix check would
  // wrongly take it for a cache file.
  EXPECT_EQ(cache_path_to_key(root, "/c/editor-media-2/proxy/x.mp4"), std::nullopt);
  // The byte 0xff never occurs in UTF-8, so this name has no valid text form.
  EXPECT_EQ(cache_path_to_key(root, root / "proxy" / "\xff.mp4"), std::nullopt);
  EXPECT_EQ(part_path(proxy_path(root, key)), root / "proxy" / (key + ".mp4.part"));
}

TEST(NativeMediaPaths, CommitPartFile) {
  TempDir dir;
  test::write_file(dir / "a.part", "x");
  EXPECT_TRUE(commit_part_file(dir / "a.part", dir / "a"));
  EXPECT_EQ(test::read_file(dir / "a"), "x");
  auto r = commit_part_file(dir / "missing.part", dir / "b");
  ASSERT_FALSE(r);
  // Only the beginning is compared, because the rest describes the system's error.
  EXPECT_EQ(r.error().rfind("could not store the result: ", 0), 0u) << r.error();
}

// Both functions hold `this`, so an object of this type must stay where it was made: in a copy
// they would still use the first object's folder.
struct Folders {
  TempDir dir;
  std::function<Expected<fs::path, std::string>()> cache = [this] {
    return Expected<fs::path, std::string>(dir / "cache");
  };
  std::function<Expected<fs::path, std::string>()> config = [this] {
    return Expected<fs::path, std::string>(dir / "config");
  };
};

TEST(NativeMediaService, CreatedOnceWithFoldersAnEmptyWorkFolderAndNoTemporaryFile) {
  Folders f;
  const fs::path root = f.dir / "cache" / "editor-media";
  test::write_file(root / "work" / "left.src", "old");
  test::write_file(root / "work" / "sub" / "x", "old");
  // What a killed run left: part files and a display copy's twin, one of them
  // a link out of the cache; finished results stay.
  const std::string k(64, 'd');
  const fs::path outside = f.dir / "outside";
  test::write_file(outside, "keep");
  const std::vector<fs::path> left = {root / "proxy" / (k + ".mp4.part"), root / "analysis" / (k + ".jpg.part"),
                                      root / "analysis" / (k + ".peaks.part"),
                                      root / "image" / (k + "-64.0123456789abcdef.tmp")};
  for (const auto& p : left) test::write_file(p, "partial");
  // The plain file has to go first, as create_symlink fails on a name already in use.
  fs::remove(left[1]);
  fs::create_symlink(outside, left[1]);
  const std::vector<fs::path> kept = {root / "proxy" / (k + ".mp4"), root / "analysis" / (k + ".json")};
  for (const auto& p : kept) test::write_file(p, "done");
  // Proxies are off here because the default is on; the check further down thus shows that the
  // file was read.
  test::write_file(f.dir / "config" / "native-media.json", R"({"proxiesEnabled":false})");
  NativeMediaState state;
  // Sized before the threads start: each thread writes its own element, and the elements are read
  // only after the joins, so no lock is needed.
  std::vector<std::shared_ptr<MediaService>> got(4);
  std::vector<std::thread> ts;
  // Four threads race for the first use, and those that lose must get the winner's service. A
  // failed creation leaves its element null, which the checks after the joins report.
  for (auto& g : got) {
    ts.emplace_back([&] {
      auto s = native_media_state_in(state, {}, f.cache, f.config);
      if (s) g = *s;
    });
  }
  for (auto& t : ts) t.join();
  for (auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g, got[0]);
  }
  EXPECT_EQ(got[0]->root, root);
  EXPECT_EQ(got[0]->config_path, f.dir / "config" / "native-media.json");
  EXPECT_FALSE(read_native_media_settings(*got[0]).proxiesEnabled);
  for (const char* d : {"proxy", "analysis", "image", "work"}) EXPECT_TRUE(fs::is_directory(root / d)) << d;
  EXPECT_TRUE(fs::is_empty(root / "work"));
  for (const auto& p : left) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const auto& p : kept) EXPECT_EQ(test::read_file(p), "done") << p;
  EXPECT_EQ(test::read_file(outside), "keep");
}

TEST(NativeMediaService, CreationErrors) {
  Folders f;
  NativeMediaState state;
  auto none = [] { return Expected<fs::path, std::string>(make_unexpected(std::string("x"))); };
  // The same empty slot serves all the failures, so each call also shows that the one before it
  // stored nothing. The reason "x" must give way to the service's own message.
  auto r = native_media_state_in(state, {}, none, f.config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no cache directory");
  r = native_media_state_in(state, {}, f.cache, none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no config directory");
  // A regular file holds the name of a cache folder, so that folder cannot be created.
  test::write_file(f.dir / "cache" / "editor-media" / "image", "a file where a folder belongs");
  r = native_media_state_in(state, {}, f.cache, f.config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "io");
  EXPECT_EQ(r.error().message, "the media cache folder could not be created");
  // A failed creation leaves the slot empty: the next call tries again.
  fs::remove(f.dir / "cache" / "editor-media" / "image");
  EXPECT_TRUE(native_media_state_in(state, {}, f.cache, f.config));
  // The slot holds a working service by now, yet a poisoned lock must still turn the call into an
  // error.
  state.slot.poison();
  r = native_media_state_in(state, {}, f.cache, f.config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "media service unavailable");
}

}  // namespace
}  // namespace nuvra::native_media

namespace nuvra::native_media {
namespace {

// The service is built directly, without an app or a slot, so the tests alone decide which entries
// exist. `dir` must stay declared before `svc`, whose initialiser uses it.
struct StoreSettings : ::testing::Test {
  test::TempDir dir;
  MediaService svc{std::weak_ptr<fw::App>{}, dir / "editor-media", dir / "config" / "native-media.json", Settings{}};
  // Stores an entry that wants a proxy, under a key of 64 times `c`, and returns its cancel flag.
  // The map holds a copy of the entry, and the tests rely on both copies sharing one flag.
  CancelFlag add(char c, MediaWorkState proxy) {
    MediaEntry e;
    e.key = std::string(64, c);
    e.proxy = proxy;
    e.proxy_wanted = true;
    auto flag = e.cancel;
    (*svc.entries.lock())->emplace(e.key, e);
    return flag;
  }
  bool wanted(char c) { return (*svc.entries.lock())->at(std::string(64, c)).proxy_wanted; }
};

TEST_F(StoreSettings, TurningProxiesOffCancelsOnlyProxiesUnderWay) {
  auto running = add('a', MediaWorkState::running(0.3));
  auto queued = add('b', MediaWorkState::queued());
  auto idle = add('c', MediaWorkState::idle());
  auto ready = add('d', MediaWorkState::ready());
  // Turning them on (they are on) or changing the size touches no entry.
  auto s = store_native_media_settings(svc, Settings{true, 0});
  ASSERT_TRUE(s);
  // The size of 0 was raised to 536870912, and the answer and the file must agree on it.
  EXPECT_EQ(s->maxCacheBytes, kMinCacheBytes);
  EXPECT_EQ(test::read_file(svc.config_path), "{\n  \"proxiesEnabled\": true,\n  \"maxCacheBytes\": 536870912\n}");
  EXPECT_TRUE(wanted('a'));
  EXPECT_FALSE(running->load());

  ASSERT_TRUE(store_native_media_settings(svc, Settings{false, kDefaultMaxCacheBytes}));
  EXPECT_TRUE(running->load());
  EXPECT_TRUE(queued->load());
  // Idle and ready entries have no work to cancel, so they lose only their wish for a proxy.
  EXPECT_FALSE(idle->load());
  EXPECT_FALSE(ready->load());
  for (char c : {'a', 'b', 'c', 'd'}) EXPECT_FALSE(wanted(c)) << c;
  EXPECT_FALSE(read_native_media_settings(svc).proxiesEnabled);

  // Off again: nothing is touched.
  auto later = add('e', MediaWorkState::running(0.1));
  // Entries are visited only on the change from on to off. The settings in force were already off,
  // so the new entry keeps its wish and its running proxy.
  ASSERT_TRUE(store_native_media_settings(svc, Settings{false, kDefaultMaxCacheBytes}));
  EXPECT_FALSE(later->load());
  EXPECT_TRUE(wanted('e'));
}

TEST_F(StoreSettings, AFailedWriteChangesNothingAndAFailedLockIsReported) {
  std::filesystem::create_directories(svc.config_path);  // a folder where the file belongs
  auto s = store_native_media_settings(svc, Settings{false, kMinCacheBytes});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message.rfind("settings could not be saved: ", 0), 0u) << s.error().message;
  // The file is written before the settings in memory are replaced, so a failed write leaves the
  // old ones in force.
  EXPECT_EQ(read_native_media_settings(svc), Settings{});
  // With the folder gone the write can succeed, which leaves the poisoned lock as the reason for
  // the next failure.
  std::filesystem::remove(svc.config_path);
  svc.settings.poison();
  s = store_native_media_settings(svc, Settings{false, kMinCacheBytes});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "settings unavailable");
  EXPECT_EQ(read_native_media_settings(svc), Settings{});  // the defaults under a failed lock
}

}  // namespace
}  // namespace nuvra::native_media
