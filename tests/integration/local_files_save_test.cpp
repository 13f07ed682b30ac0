// save_bytes and save_export_file through nuvra-headless.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "support/headless_host.h"
#include "support/temp_dir.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

// Checks save_bytes and save_export_file, which write bytes sent by the page to the place a save
// panel answers. Each test sends the panel's answer before the call, then compares the call's
// answer, the name the panel was offered and the files left on disk. The name sent by the page is
// only a proposal; the panel's answer decides the target. The two commands differ in how they
// treat bad names and relative answers, and only save_bytes adds to the written-files record.
// dialogs counts the panels shown, which proves that some failures come before any panel.
std::size_t dialogs(const HeadlessHost& h) {
  return h.count([](const Json& l) { return l.value("platform", "") == "dialog"; });
}

TEST(LocalFilesSave, SaveBytesProposesTheSanitisedHeaderName) {
  HeadlessHost h;
  TempDir tmp;
  const std::string cjk = "\xe5\x9b\xbe";
  std::string long_cjk;
  // With .mp4 the name is 202 bytes. The last case expects 195 + 4 = 199: 195 is 65 whole
  // three-byte characters, so the cut never splits one and the extension survives.
  for (int i = 0; i < 66; ++i) long_cjk += cjk;  // 198 bytes
  std::string encoded;
  // The byte must be unsigned: a negative char would widen to a negative int and print as more
  // than two hex digits. The buffer holds the percent sign, two digits and the terminator.
  for (unsigned char c : long_cjk + ".mp4") {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    encoded += buf;
  }
  struct Case {
    Json headers;
    std::string proposed;
  };
  // Names are percent-decoded, lose their folder part and have characters such as < and > turned
  // into underscores. Whatever cannot be used or decoded falls back to nuvra instead of failing
  // the save.
  const std::vector<Case> cases = {
      {{{"x-nuvra-file-name", "clip%20one.mp4"}}, "clip one.mp4"},
      {{{"X-Nuvra-File-Name", "a%3Cb%3E.png"}}, "a_b_.png"},
      {{{"x-nuvra-file-name", "%ZZ"}}, "nuvra"},
      {{{"x-nuvra-file-name", "caf\xc3\xa9.png"}}, "nuvra"},  // not printable ASCII: unusable
      {{{"x-nuvra-file-name", "..%2F..%2Fetc%2Fpasswd"}}, "passwd"},
      {{{"x-nuvra-file-name", ""}}, "nuvra"},
      {Json::object(), "nuvra"},
      {{{"x-nuvra-file-name", encoded}}, long_cjk.substr(0, 195) + ".mp4"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The target's name differs from the proposed one on purpose: the file must land where the
    // panel says.
    const auto target = tmp / ("out" + std::to_string(n++));
    h.send({{"dialog", target.string()}});
    auto r = h.call_raw("save_bytes", "payload", c.headers);
    EXPECT_EQ(h.last_platform("dialog")["name"], c.proposed) << c.headers.dump();
    EXPECT_EQ(r["ok"], target.string());
    EXPECT_EQ(read_file(target), "payload");
  }
  // A long name still saves under itself: name, counter and part suffix fit.
  const auto target = tmp / (long_cjk.substr(0, 195) + ".mp4");
  h.send({{"dialog", target.string()}});
  EXPECT_EQ(h.call_raw("save_bytes", "x", {{"x-nuvra-file-name", encoded}})["ok"], target.string());
  EXPECT_EQ(entries(tmp.path()).count(target.filename().string()), 1u);
  // The longest name the file system takes saves too: the part file's name
  // is cut to fit beside it.
  for (const std::string& name : {std::string(211, 'm'), std::string(255, 'm')}) {
    // At 255 bytes there is no room to append the 11 characters of .nuvra-part.
    h.send({{"dialog", (tmp / name).string()}});
    EXPECT_EQ(h.call_raw("save_bytes", "longest")["ok"], (tmp / name).string()) << name.size();
    EXPECT_EQ(read_file(tmp / name), "longest");
  }
  // Covers every save above, as they all wrote into this folder.
  for (const auto& name : entries(tmp.path())) EXPECT_FALSE(name.ends_with(".nuvra-part")) << name;
}

TEST(LocalFilesSave, SaveBytesFailuresAndWhatTheyLeave) {
  HeadlessHost h;
  TempDir tmp;
  // The file inside keeps the folder from being empty, so a rename cannot replace it.
  write_file(tmp / "full/inside", "x");

  // Arguments sent as JSON are refused, since this command takes its content only as a raw body.
  EXPECT_EQ(h.call("save_bytes", {{"fileName", "a.png"}})["error"],
            command_error("invalid_argument", "save_bytes takes raw bytes"));
  EXPECT_EQ(h.call_raw("save_bytes", "", {{"x-nuvra-file-name", "a.png"}})["error"],
            command_error("invalid_argument", "nothing to save"));
  EXPECT_EQ(dialogs(h), 0u);  // both fail before any panel

  h.send({{"dialog", nullptr}});
  EXPECT_EQ(h.call_raw("save_bytes", "x")["ok"], nullptr);
  // A relative panel answer counts as a cancel here, while save_export_file reports it as an
  // error.
  h.send({{"dialog", "relative.png"}});
  EXPECT_EQ(h.call_raw("save_bytes", "x")["ok"], nullptr);

  // No folder to write in; a folder in the way of the rename.
  for (const auto& target : {tmp / "missing/a.png", tmp / "full"}) {
    h.send({{"dialog", target.string()}});
    // Both causes give the same general message, unlike save_export_file, which passes on the
    // system's text.
    EXPECT_EQ(h.call_raw("save_bytes", "data")["error"], command_error("io", "could not save the file")) << target;
  }
  // Neither failure leaves a part file or a placeholder behind.
  EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"full"});
  EXPECT_EQ(entries(tmp / "full"), std::set<std::string>{"inside"});
  // Nothing was saved, so nothing was recorded and the file was never created.
  EXPECT_FALSE(fs::exists(h.data_dir() / "native-paths.json"));
}

TEST(LocalFilesSave, SavedFilesJoinTheWrittenListAndCanBeOpened) {
  HeadlessHost h;
  TempDir tmp;
  write_file(tmp / "keep.png", "old");
  h.send({{"dialog", (tmp / "keep.png").string()}});
  EXPECT_EQ(h.call_raw("save_bytes", "new", {{"x-nuvra-file-name", "keep.png"}})["ok"], (tmp / "keep.png").string());
  EXPECT_EQ(read_file(tmp / "keep.png"), "new");
  // Replacing keeps the plain name: no counter is added and no second file appears.
  EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"keep.png"});
  auto rec = Json::parse(read_file(h.data_dir() / "native-paths.json"));
  EXPECT_EQ(rec["written"], Json::array({fs::canonical(tmp / "keep.png").string()}));
  // No folder was picked in this test, so the save alone makes the file, and below it the folder
  // around it, openable.
  EXPECT_TRUE(h.call("open_path", {{"path", (tmp / "keep.png").string()}}).contains("ok"));
  EXPECT_TRUE(h.call("open_path", {{"path", tmp.path().string()}}).contains("ok"));
}

TEST(LocalFilesSave, SaveExportFileForms) {
  HeadlessHost h;
  TempDir tmp;
  struct Case {
    std::string what;
    // A function for each case, because some send a raw body and others JSON arguments.
    std::function<Json(HeadlessHost&)> call;
    // Also decides whether a panel answer is sent at all, so a case that ends early leaves none
    // over for the next one.
    Json proposed;  // null: no panel
    Json answer;    // {"ok":...} or {"error":...}
    std::string saved;
  };
  const auto out = (tmp / "out.pdf").string();
  const std::vector<Case> cases = {
      {"raw with header",
       [](HeadlessHost& h) {
         return h.call_raw("save_export_file", "%PDF", {{"x-nuvra-file-name", "a%20b.pdf"}});
       },
       "a b.pdf",
       {{"ok", out}},
       "%PDF"},
      {"raw without header",
       [](HeadlessHost& h) { return h.call_raw("save_export_file", "%PDF"); },
       nullptr,
       {{"error", "Invalid export filename"}},
       ""},
      {"raw, unusable header",
       [](HeadlessHost& h) {
         // A control character makes the header unusable, which is an error here, while save_bytes
         // falls back to nuvra for an unusable header.
         return h.call_raw("save_export_file", "%PDF", {{"x-nuvra-file-name", "a\x01.pdf"}});
       },
       nullptr,
       {{"error", "Invalid export filename"}},
       ""},
      {"raw, undecodable header",
       [](HeadlessHost& h) {
         // The header is printable, so it is accepted; only the decoding fails, and then the
         // fallback name is proposed.
         return h.call_raw("save_export_file", "%PDF", {{"x-nuvra-file-name", "%zz"}});
       },
       "nuvra",
       {{"ok", out}},
       "%PDF"},
      {"legacy JSON",
       [](HeadlessHost& h) {
         // The numbers are the ASCII codes of %PDF, so the saved text matches the raw form. The
         // unknown extra field is ignored.
         return h.call("save_export_file", {{"fileName", "a.pdf"}, {"bytes", {37, 80, 68, 70}}, {"extra", 1}});
       },
       "a.pdf",
       {{"ok", out}},
       "%PDF"},
      {"folder part ignored",
       [](HeadlessHost& h) {
         return h.call("save_export_file", {{"fileName", "sub/report.pdf"}, {"bytes", {1}}});
       },
       "report.pdf",
       {{"ok", out}},
       "\x01"},
      {"name not sanitised",
       [](HeadlessHost& h) {
         // Colon and question mark reach the panel unchanged.
         return h.call("save_export_file", {{"fileName", "a:b?.pdf"}, {"bytes", {1}}});
       },
       "a:b?.pdf",
       {{"ok", out}},
       "\x01"},
      {"dot-dot",
       [](HeadlessHost& h) {
         // Two dots name no file, so the call fails before the panel instead of falling back to
         // another name.
         return h.call("save_export_file", {{"fileName", ".."}, {"bytes", {1}}});
       },
       nullptr,
       {{"error", "Invalid export filename"}},
       ""},
      {"empty",
       [](HeadlessHost& h) {
         return h.call("save_export_file", {{"fileName", "a.pdf"}, {"bytes", Json::array()}});
       },
       nullptr,
       {{"error", "Export file is empty or exceeds 64 MB"}},
       ""},
      {"bytes missing",
       [](HeadlessHost& h) {
         return h.call("save_export_file", {{"fileName", "a.pdf"}});
       },
       nullptr,
       {{"error", "missing field `bytes`"}},
       ""},
      {"byte 256",
       [](HeadlessHost& h) {
         // 256 is one above what a byte can hold; it is refused, not wrapped to 0.
         return h.call("save_export_file", {{"fileName", "a.pdf"}, {"bytes", {256}}});
       },
       nullptr,
       {{"error", "invalid value: integer `256`, expected u8"}},
       ""},
      {"name not text",
       [](HeadlessHost& h) {
         return h.call("save_export_file", {{"fileName", 5}, {"bytes", {1}}});
       },
       nullptr,
       {{"error", "invalid type: integer `5`, expected a string"}},
       ""},
  };
  for (const auto& c : cases) {
    // All cases share one target, so an earlier case's file must go before it can pass for this
    // one's.
    fs::remove(out);
    const auto before = dialogs(h);
    if (!c.proposed.is_null()) h.send({{"dialog", out}});
    auto r = c.call(h);
    // Takes out the key that belongs to the call itself, so the rest can be compared whole and an
    // unexpected extra key would show.
    r.erase("call");
    EXPECT_EQ(r, c.answer) << c.what;
    if (c.proposed.is_null()) {
      // A bad request must fail without troubling the user with a panel.
      EXPECT_EQ(dialogs(h), before) << c.what;
    } else {
      EXPECT_EQ(h.last_platform("dialog")["name"], c.proposed) << c.what;
      EXPECT_EQ(read_file(out), c.saved) << c.what;
    }
  }
  // Exports do not join the written-files list.
  EXPECT_FALSE(fs::exists(h.data_dir() / "native-paths.json"));
}

TEST(LocalFilesSave, SaveExportFileSizeLimitAndPanelAnswers) {
  HeadlessHost h;
  TempDir tmp;
  // 64 << 20 is 67108864 bytes. The limit is inclusive: this size is saved, and one byte more is
  // refused below.
  const std::string at_limit(64 << 20, 'e');
  h.send({{"dialog", (tmp / "big.pdf").string()}});
  EXPECT_EQ(h.call_raw("save_export_file", at_limit, {{"x-nuvra-file-name", "big.pdf"}}, 60s)["ok"],
            (tmp / "big.pdf").string());
  EXPECT_EQ(fs::file_size(tmp / "big.pdf"), at_limit.size());
  EXPECT_EQ(h.call_raw("save_export_file", at_limit + "e", {{"x-nuvra-file-name", "big.pdf"}}, 60s)["error"],
            "Export file is empty or exceeds 64 MB");

  // A cancel is a null answer and not an error.
  h.send({{"dialog", nullptr}});
  EXPECT_EQ(h.call_raw("save_export_file", "x", {{"x-nuvra-file-name", "a.pdf"}})["ok"], nullptr);
  h.send({{"dialog", "not/local.pdf"}});
  EXPECT_EQ(h.call_raw("save_export_file", "x", {{"x-nuvra-file-name", "a.pdf"}})["error"], "URL is not a valid path");
}

TEST(LocalFilesSave, SaveExportFileReplacesLikeAnInPlaceWriteButNeverLosesTheOldFile) {
  HeadlessHost h;
  TempDir tmp;
  write_file(tmp / "private.pdf", "old");
  // Owner-only access, which the replaced file must still have afterwards.
  fs::permissions(tmp / "private.pdf", fs::perms::owner_read | fs::perms::owner_write);
  write_file(tmp / "target.pdf", "old target");
  fs::create_symlink(tmp / "target.pdf", tmp / "link.pdf");
  // Creates dir.pdf as a folder with a file in it, to stand in the way of a save.
  write_file(tmp / "dir.pdf/inside", "x");

  h.send({{"dialog", (tmp / "private.pdf").string()}});
  EXPECT_TRUE(h.call_raw("save_export_file", "new", {{"x-nuvra-file-name", "p.pdf"}}).contains("ok"));
  EXPECT_EQ(read_file(tmp / "private.pdf"), "new");
  EXPECT_EQ(fs::status(tmp / "private.pdf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  h.send({{"dialog", (tmp / "link.pdf").string()}});
  EXPECT_EQ(h.call_raw("save_export_file", "via link", {{"x-nuvra-file-name", "p.pdf"}})["ok"],
            (tmp / "link.pdf").string());
  // The new content goes to the link's target and the link itself stays, as when a program writes
  // through a link.
  EXPECT_TRUE(fs::is_symlink(tmp / "link.pdf"));
  EXPECT_EQ(read_file(tmp / "target.pdf"), "via link");

  h.send({{"dialog", (tmp / "dir.pdf").string()}});
  EXPECT_EQ(h.call_raw("save_export_file", "x", {{"x-nuvra-file-name", "p.pdf"}})["error"], "Is a directory");
  h.send({{"dialog", (tmp / "missing/a.pdf").string()}});
  EXPECT_EQ(h.call_raw("save_export_file", "x", {{"x-nuvra-file-name", "p.pdf"}})["error"],
            "No such file or directory");
  // Replaced, linked and failed saves together leave only the four names set up at the start.
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"private.pdf", "target.pdf", "link.pdf", "dir.pdf"}));
}

// Both panel commands replace a file the way the other replacing writes do:
// a private file stays private whatever the file-creation mask.
TEST(LocalFilesSave, AnOverwrittenPrivateFileStaysPrivate) {
  // The mask belongs to the whole process and is passed on to children, so it is set just for the
  // host's start and put back right after. A fixed 022 makes the expected modes independent of the
  // machine.
  const ::mode_t mask = ::umask(022);  // the host inherits it
  HeadlessHost h;
  ::umask(mask);
  TempDir tmp;
  // Keeps only the read, write and execute bits, dropping set-id and sticky.
  auto mode_of = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  for (const std::string command : {"save_bytes", "save_export_file"}) {
    const auto target = tmp / (command + ".bin");
    write_file(target, "old secret");
    fs::permissions(target, owner_rw);
    h.send({{"dialog", target.string()}});
    auto r = h.call_raw(command, "new secret", {{"x-nuvra-file-name", "a.bin"}});
    EXPECT_EQ(r["ok"], target.string()) << command << " " << r.dump();
    EXPECT_EQ(read_file(target), "new secret") << command;
    // Under mask 022 a newly created file would normally be readable by all, so this mode shows
    // that the old file's permissions were carried over.
    EXPECT_EQ(mode_of(target), owner_rw) << command;
    // A new file gets the usual mode.
    const auto fresh = tmp / (command + ".new");
    h.send({{"dialog", fresh.string()}});
    EXPECT_EQ(h.call_raw(command, "x", {{"x-nuvra-file-name", "a.bin"}})["ok"], fresh.string()) << command;
    // The usual 0666 less the mask 022 gives 0644: the owner reads and writes, everyone else
    // reads.
    EXPECT_EQ(mode_of(fresh), owner_rw | fs::perms::group_read | fs::perms::others_read) << command;
  }
}

}  // namespace
}  // namespace nuvra::test
