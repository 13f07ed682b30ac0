// The native media commands built so far, through nuvra-headless: settings,
// overview, clearing, peaks and cancel, against a real cache folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support/headless_host.h"
#include "support/swapped_file.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

// Runs the native media commands through a headless host and compares their answers with the files
// in its config and cache folders. sparse() sets a file's length without writing data, so entries
// of 400 MiB cost next to nothing, and gives it a chosen modification time, which decides what is
// evicted first. Tests of what is read at start write into a home folder of their own before the
// host runs; the others use the folders of a default host. The first native media call creates the
// service, so files meant for its start must be there before it.
void sparse(const fs::path& p, off_t size, time_t mtime) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A fatal assertion returns from this helper alone; the calling test goes on.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  const struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
  ::futimens(fd, t);
  ::close(fd);
}

TEST(NativeMediaSettingsCommand, ClampsStoresAndWritesThePrettyFile) {
  HeadlessHost host;
  const fs::path file = host.config_dir() / "native-media.json";
  // 0 is raised to the lower bound, 536870912 bytes (512 MiB). The next call's 600000000000 is
  // lowered to the upper one, 536870912000 (500 GiB), and its unknown name "other" is ignored.
  auto a = host.call("native_media_settings_set", {{"settings", {{"maxCacheBytes", 0}}}});
  EXPECT_EQ(a["ok"].dump(), R"({"proxiesEnabled":true,"maxCacheBytes":536870912})");
  // The exact text counts: two spaces of indent and no newline at the end.
  EXPECT_EQ(read_file(file), "{\n  \"proxiesEnabled\": true,\n  \"maxCacheBytes\": 536870912\n}");
  a = host.call("native_media_settings_set",
                {{"settings", {{"proxiesEnabled", false}, {"maxCacheBytes", 600000000000LL}, {"other", 1}}}});
  EXPECT_EQ(a["ok"].dump(), R"({"proxiesEnabled":false,"maxCacheBytes":536870912000})");
  auto o = host.call("native_media_overview");
  // The overview reports the limit as clamped, not as sent.
  EXPECT_EQ(o["ok"]["settings"], a["ok"]);

  // A value the reader refuses changes nothing.
  const std::string before = read_file(file);
  for (const Json& bad : {Json{{"maxCacheBytes", -1}}, Json{{"maxCacheBytes", 1.5}}, Json{{"proxiesEnabled", "no"}}}) {
    a = host.call("native_media_settings_set", {{"settings", bad}});
    ASSERT_TRUE(a.contains("error")) << bad;
    // rfind from position 0 tests for a prefix; the reason after it is left open here and checked
    // in the next test.
    EXPECT_EQ(
        a["error"].get<std::string>().rfind("invalid args `settings` for command `native_media_settings_set`: ", 0), 0u)
        << a;
  }
  // A refused call must leave both the file and, as the next line checks, the settings in memory.
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(host.call("native_media_overview")["ok"]["settings"]["proxiesEnabled"], false);
  EXPECT_FALSE(fs::exists(host.config_dir() / "native-media.tmp"));
}

TEST(NativeMediaSettingsCommand, ArrayFormAndNamesGivenTwice) {
  HeadlessHost host;
  const fs::path file = host.config_dir() / "native-media.json";
  const std::string refused = "invalid args `settings` for command `native_media_settings_set`: ";
  // The array form, in field order; missing elements take their defaults.
  auto a = host.call("native_media_settings_set", {{"settings", Json::array({false, 0})}});
  EXPECT_EQ(a["ok"].dump(), R"({"proxiesEnabled":false,"maxCacheBytes":536870912})") << a;
  // The limit goes to the default, 5368709120 (5 GiB), and not to the 536870912 stored by the call
  // before: what is left out is not carried over from the settings in force.
  a = host.call("native_media_settings_set", {{"settings", Json::array({true})}});
  EXPECT_EQ(a["ok"].dump(), R"({"proxiesEnabled":true,"maxCacheBytes":5368709120})") << a;
  const std::string before = read_file(file);

  struct Case {
    const char* args;  // the call's arguments as sent
    std::string reason;
  };
  // Null is refused rather than read as "all defaults", and 1 does not pass for true. An unknown
  // name is ignored when given once but refused when given twice.
  const Case cases[] = {
      {R"({"settings":[true,1,2]})", "invalid length 3, expected fewer elements in array"},
      {R"({"settings":[1]})", "invalid type: integer `1`, expected a boolean"},
      {R"({"settings":"x"})", R"(invalid type: string "x", expected struct Settings)"},
      {R"({"settings":null})", "invalid type: null, expected struct Settings"},
      {R"({"settings":{"proxiesEnabled":true,"proxiesEnabled":false}})", "duplicate field `proxiesEnabled`"},
      {R"({"settings":{"maxCacheBytes":1,"other":1,"other":2}})", "duplicate field `other`"},
  };
  for (const auto& c : cases) {
    const int id = host.next_id();
    // Sent as raw text because a Json object holds a name once: the duplicate would be lost before
    // it reached the host.
    host.send_raw(R"({"call":)" + std::to_string(id) + R"(,"cmd":"native_media_settings_set","args":)" + c.args + "}");
    EXPECT_EQ(host.wait_answer(id)["error"], refused + c.reason) << c.args;
  }
  EXPECT_EQ(read_file(file), before);

  // A name given twice in another argument is not the settings' concern.
  const int id = host.next_id();
  host.send_raw(
      R"({"call":)" + std::to_string(id) +
      R"(,"cmd":"native_media_settings_set","args":{"x":{"a":1,"a":2},"settings":{"proxiesEnabled":false}}})");
  EXPECT_EQ(host.wait_answer(id)["ok"]["proxiesEnabled"], false);
}

TEST(NativeMediaSettingsCommand, ReadAtStartAndAFileThatCannotBeReplacedIsAnError) {
  TempDir home;
  // The stored limit of 1 shows that clamping applies to what is read from the file too, not just
  // to what a call sets.
  write_file(home / ".config" / "com.nuvra.shell" / "native-media.json",
             R"({"proxiesEnabled":false,"maxCacheBytes":1})");
  {
    HeadlessHost host(HeadlessHost::Options{.home = home.path()});
    EXPECT_EQ(host.call("native_media_overview")["ok"]["settings"].dump(),
              R"({"proxiesEnabled":false,"maxCacheBytes":536870912})");
    // The first host ends before its settings file is replaced, so the two do not share the home
    // at the same time.
    host.quit();
  }
  // The settings file is a folder: the store fails and the settings in force stay.
  fs::remove(home / ".config" / "com.nuvra.shell" / "native-media.json");
  // A file can neither be renamed over a folder nor opened for writing in its place, and the child
  // "x" keeps the folder from being removed as an empty one.
  fs::create_directories(home / ".config" / "com.nuvra.shell" / "native-media.json" / "x");
  HeadlessHost host(HeadlessHost::Options{.home = home.path()});
  auto a = host.call("native_media_settings_set", {{"settings", {{"proxiesEnabled", false}}}});
  ASSERT_TRUE(a.contains("error")) << a;
  EXPECT_EQ(a["error"]["code"], "io");
  EXPECT_EQ(a["error"]["message"].get<std::string>().rfind("settings could not be saved: ", 0), 0u) << a;
  // The failed call asked for false. The answer is still the default true, so a setting that could
  // not be stored is not applied in memory either.
  EXPECT_EQ(host.call("native_media_overview")["ok"]["settings"]["proxiesEnabled"], true);
}

TEST(NativeMediaOverviewAndClear, CountTheCacheAndEmptyIt) {
  HeadlessHost host;
  const fs::path root = host.cache_dir() / "editor-media";
  const std::string a(64, 'a'), b(64, 'b');
  sparse(root / "proxy" / (a + ".mp4"), 3000, 1000);
  sparse(root / "analysis" / (a + ".json"), 100, 1000);
  sparse(root / "image" / (b + "-1024.jpg"), 500, 2000);
  sparse(root / "proxy" / "unrelated.bin", 7000, 2000);
  sparse(root / "work" / (b + ".src"), 9000, 2000);
  auto o = host.call("native_media_overview");
  ASSERT_TRUE(o.contains("ok")) << o;
  // 3000 + 100 + 500 = 3600. The 7000 bytes of unrelated.bin do not count, as its name holds no
  // media key, nor do the 9000 in the work folder.
  EXPECT_EQ(o["ok"].dump(), R"({"assets":[],"settings":{"proxiesEnabled":true,"maxCacheBytes":5368709120},)"
                            R"("cacheBytes":3600})");
  auto c = host.call("native_media_clear");
  // Keys are counted, not files: the proxy and the analysis record of the first key make one, the
  // image of the second the other.
  EXPECT_EQ(c["ok"].dump(), R"({"evictedKeys":2,"remainingBytes":0})");
  EXPECT_EQ(host.call("native_media_overview")["ok"]["cacheBytes"], 0);
  // Clearing leaves files it does not recognise where they are.
  EXPECT_TRUE(fs::exists(root / "proxy" / "unrelated.bin"));
  c = host.call("native_media_clear");
  EXPECT_EQ(c["ok"].dump(), R"({"evictedKeys":0,"remainingBytes":0})");
}

TEST(NativeMediaServiceStart, EmptiesTheWorkFolderAndEvictsToTheLimit) {
  TempDir home;
  const fs::path root = home / ".cache" / "com.nuvra.shell" / "editor-media";
  write_file(home / ".config" / "com.nuvra.shell" / "native-media.json", R"({"maxCacheBytes":536870912})");
  sparse(root / "work" / (std::string(64, 'c') + ".src"), 100, 1000);
  sparse(root / "proxy" / (std::string(64, '1') + ".mp4"), 400 << 20, 1000);  // oldest
  // Two files of 400 MiB make 800, over the limit of 512. Removing the older leaves 400, so
  // exactly one has to go.
  sparse(root / "proxy" / (std::string(64, '2') + ".mp4"), 400 << 20, 2000);
  HeadlessHost host(HeadlessHost::Options{.home = home.path()});
  host.call("native_media_overview");  // creates the service
  // Checked without waiting: the work folder is already empty when the first call answers, unlike
  // the eviction below.
  EXPECT_TRUE(fs::is_empty(root / "work"));
  // Maintenance runs in the background: wait for its result.
  const fs::path oldest = root / "proxy" / (std::string(64, '1') + ".mp4");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (fs::exists(oldest) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The loop above also ends at its deadline, so it proves nothing by itself; these two checks
  // decide.
  EXPECT_FALSE(fs::exists(root / "proxy" / (std::string(64, '1') + ".mp4")));
  EXPECT_TRUE(fs::exists(root / "proxy" / (std::string(64, '2') + ".mp4")));
}

// A peaks file swapped for a link out of the cache, a FIFO, a link to
// /dev/zero or a folder is not found, at once, and the next call answers.
TEST(NativeMediaPeaksAndCancel, ASwappedPeaksFileIsNotFound) {
  HeadlessHost host;
  const std::string key(64, 'd');
  const fs::path peaks = host.cache_dir() / "editor-media" / "analysis" / (key + ".peaks");
  const fs::path outside = host.home() / "outside.peaks";
  // The same six bytes are served as valid peaks in the next test, so a link that was followed
  // would give an answer with bytes instead of not_found. The length is given because the text
  // ends in a zero byte.
  write_file(outside, std::string("NVPK\x01\x00", 6));
  for (auto how : kSwaps) {
    SCOPED_TRACE(swap_name(how));
    swap_file(peaks, how, outside);
    // A plain open of a FIFO waits for a writer, and /dev/zero has no end; the limit bounds the
    // wait for a host stuck on either.
    auto a = host.call("native_media_peaks", {{"key", key}}, 30s);
    EXPECT_EQ(a["error"], (Json{{"code", "not_found"}, {"message", "no peaks for this media"}}));
    EXPECT_TRUE(host.call("native_media_cancel")["ok"].is_null());
  }
}

TEST(NativeMediaPeaksAndCancel, Answers) {
  HeadlessHost host;
  const std::string key(64, 'd');
  write_file(host.cache_dir() / "editor-media" / "analysis" / (key + ".peaks"), std::string("NVPK\x01\x00", 6));
  auto a = host.call("native_media_peaks", {{"key", key}});
  // The base64 of the six bytes as stored. They are fewer than the 16 that come before the pairs
  // in a full peaks file, so the command hands the content over without decoding it.
  EXPECT_EQ(a["bytes"], "TlZQSwEA");
  // A key is 64 lowercase hex digits: capitals and 63 characters are invalid_key, while a
  // well-formed key without a file is not_found.
  a = host.call("native_media_peaks", {{"key", std::string(64, 'D')}});
  EXPECT_EQ(a["error"], (Json{{"code", "invalid_key"}, {"message", "not a media key"}}));
  a = host.call("native_media_peaks", {{"key", key.substr(1)}});
  EXPECT_EQ(a["error"]["code"], "invalid_key");
  a = host.call("native_media_peaks", {{"key", std::string(64, 'e')}});
  EXPECT_EQ(a["error"], (Json{{"code", "not_found"}, {"message", "no peaks for this media"}}));

  EXPECT_TRUE(host.call("native_media_cancel")["ok"].is_null());
  EXPECT_TRUE(host.call("native_media_cancel", {{"url", nullptr}})["ok"].is_null());
  EXPECT_TRUE(host.call("native_media_cancel", {{"url", "https://media.example/a.mp4"}})["ok"].is_null());
  // The address is checked even though this test has started no work that could be cancelled.
  a = host.call("native_media_cancel", {{"url", "not a url"}});
  EXPECT_EQ(a["error"], (Json{{"code", "invalid_url"}, {"message", "not a valid URL"}}));
}

}  // namespace
}  // namespace nuvra::test
