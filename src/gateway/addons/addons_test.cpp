/*
 * Tests version parsing on literal text and add-on detection on a scratch directory tree. The
 * parsing tests run tables of input and expected version; the detection tests lay out add-on
 * folders on disk, call detect_plugins and compare the copies it reports. The macOS and Linux
 * folder tables take their environment values as arguments, so both can be checked on either
 * platform without changing the environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "gateway/addons/addons_detect.h"
#include "gateway/addons/addons_version.h"
#include "support/temp_dir.h"

namespace nuvra::gateway::addons {
namespace {

namespace fs = std::filesystem;
using std::nullopt;
using std::optional;
using std::string;

// One row of a parsing table; nullopt means that the text must yield no version.
struct Case {
  const char* text;
  optional<string> version;
};

// The value needs double quotes on both sides: a single-quoted or unterminated attribute gives
// none, and so does one that is empty after trimming. The bytes c2 a0 are a no-break space, which
// the trim removes like a plain space. Of two attributes the first wins.
TEST(AddonVersion, ExtensionBundleVersion) {
  const Case cases[] = {
      {R"(<ExtensionManifest ExtensionBundleVersion="1.4.2" Version="7.0">)", "1.4.2"},
      {R"(<m ExtensionBundleVersion=" 2.0 "/>)", "2.0"},
      {"<m ExtensionBundleVersion=\"\t\xc2\xa0 \"/>", nullopt},
      {R"(<m ExtensionBundleVersion=""/>)", nullopt},
      {R"(<m ExtensionBundleVersion="1.0)", nullopt},
      {R"(<m ExtensionBundleVersion='1.0'/>)", nullopt},
      {R"(<m Version="3.0"/>)", nullopt},
      {R"(<a ExtensionBundleVersion="1"/><b ExtensionBundleVersion="2"/>)", "1"},
  };
  // The input is printed on failure, since the line number alone would not tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(extension_bundle_version(c.text), c.version) << c.text;
}

// One piece that is not all digits voids the whole tuple, so (1, "beta", 0) gives none rather than
// "1.0". Empty pieces are merely skipped, which is why the trailing comma in (1, 2,) still gives
// "1.2".
TEST(AddonVersion, BlInfoTuple) {
  const Case cases[] = {
      {R"(bl_info = {"name": "Nuvra", "version": (1, 3, 0), "blender": (4, 0, 0)})", "1.3.0"},
      {"bl_info = {\n  'version': ( 2 ,1 ),\n}", "2.1"},
      {R"("version": (1, "beta", 0))", nullopt},
      {R"("version": ())", nullopt},
      {R"("version": ( , ))", nullopt},
      {R"("version": (1, 2,))", "1.2"},
      {R"("version": (1, -2))", nullopt},
      {R"("version": 3)", nullopt},
      {R"("version": (1, 2)", nullopt},
      {R"(version = (1, 2))", nullopt},
      // The double-quoted key wins over an earlier single-quoted one.
      {R"('version': (9,), "version": (1,))", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(bl_info_version(c.text), c.version) << c.text;
}

// An empty value does not end the search: version = "" followed by version = "2.0" gives "2.0".
// Quotes are optional, so a bare 3.1 is taken as it stands, and a value made only of quotes counts
// as empty.
TEST(AddonVersion, ExtensionManifestLine) {
  const Case cases[] = {
      {"schema_version = \"1.0.0\"\nid = \"nuvra_blender\"\nversion = \"1.0.2\"\n", "1.0.2"},
      {"version=\"1.0.2\"", "1.0.2"},
      {"  version   =   3.1  \r\nname = \"x\"\r\n", "3.1"},
      {"id = \"x\"\nname = \"y\"\n", nullopt},
      {"version = \"\"\nversion = \"2.0\"\n", "2.0"},
      {"version = \"\"\"\"\n", nullopt},
      {"version_name = \"x\"\nschema_version = \"1\"\n", nullopt},
      {"version 1.0\nversion: 2\n", nullopt},
      {"version =\nversion = 4", "4"},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_manifest_version(c.text), c.version) << c.text;
}

// GoogleTest builds a new fixture object for each test, so no test sees the folders another one
// made.
class AddonFoldersTest : public ::testing::Test {
 protected:
  test::TempDir dir{"nuvra-addons"};
  fs::path root() const { return dir.path(); }
};

TEST_F(AddonFoldersTest, SubdirectoriesSortedByteWiseWithoutLinksOrFiles) {
  for (const char* v : {"3.6", "4.2", "10.0", "B", "a"}) fs::create_directories(root() / v);
  // Two entries that must not appear in the result: a plain file and a link to a real folder, both
  // named like versions.
  test::write_file(root() / "2.9", "a file");
  fs::create_directory_symlink(root() / "4.2", root() / "9.9");
  std::vector<fs::path> expected;
  // Byte order, not numeric order: "10.0" precedes "3.6" because '1' sorts before '3', and "B"
  // precedes "a" because upper-case letters have the lower codes.
  for (const char* v : {"10.0", "3.6", "4.2", "B", "a"}) expected.push_back(root() / v);
  EXPECT_EQ(list_subdirectories(root()), expected);
  EXPECT_TRUE(list_subdirectories(root() / "missing").empty());
  // Listing a file fails just as listing a missing folder does, and both give an empty result
  // instead of an exception.
  EXPECT_TRUE(list_subdirectories(root() / "2.9").empty());
}

TEST_F(AddonFoldersTest, MacosTableFromHome) {
  auto f = macos_addon_folders("/Users/u");
  ASSERT_EQ(f.after_effects.size(), 2u);
  EXPECT_EQ(f.after_effects[0].extensions, "/Users/u/Library/Application Support/Adobe/CEP/extensions");
  EXPECT_EQ(f.after_effects[0].kind, "user");
  EXPECT_EQ(f.after_effects[1].extensions, "/Library/Application Support/Adobe/CEP/extensions");
  EXPECT_EQ(f.after_effects[1].kind, "machine");
  EXPECT_EQ(f.blender_versions, fs::path("/Users/u/Library/Application Support/Blender"));
  // No HOME: the machine-wide folder only.
  auto none = macos_addon_folders(nullptr);
  // ASSERT rather than EXPECT, because the next line indexes the vector.
  ASSERT_EQ(none.after_effects.size(), 1u);
  EXPECT_EQ(none.after_effects[0].kind, "machine");
  EXPECT_FALSE(none.blender_versions);
}

TEST_F(AddonFoldersTest, LinuxTableFollowsBlendersConfigFolder) {
  EXPECT_TRUE(linux_addon_folders("/home/u", nullptr).after_effects.empty());
  EXPECT_EQ(linux_addon_folders("/home/u", nullptr).blender_versions, fs::path("/home/u/.config/blender"));
  EXPECT_EQ(linux_addon_folders("/home/u", "/cfg").blender_versions, fs::path("/cfg/blender"));
  // A relative XDG_CONFIG_HOME is ignored and HOME decides instead.
  EXPECT_EQ(linux_addon_folders("/home/u", "relative").blender_versions, fs::path("/home/u/.config/blender"));
  EXPECT_EQ(linux_addon_folders(nullptr, "/cfg").blender_versions, fs::path("/cfg/blender"));
  EXPECT_FALSE(linux_addon_folders(nullptr, nullptr).blender_versions);
  // Empty strings count as unset; otherwise the result would be a path relative to the working
  // directory.
  EXPECT_FALSE(linux_addon_folders("", "").blender_versions);
}

TEST_F(AddonFoldersTest, AfterEffectsCopiesUserFirstAndManifestRules) {
  fs::path user = root() / "user", machine = root() / "machine", empty = root() / "empty";
  test::write_file(user / kAfterEffectsBundle / "CSXS/manifest.xml", R"(<m ExtensionBundleVersion=" 1.2.0 "/>)");
  // A manifest without a version still proves an installed copy, so this one is reported with no
  // version.
  test::write_file(machine / kAfterEffectsBundle / "CSXS/manifest.xml", "<m/>");
  fs::create_directories(empty / kAfterEffectsBundle / "CSXS");  // no manifest: no report
  // The folder without a manifest sits in the middle, so the result must close the gap: user
  // first, machine second.
  auto found = detect_plugins({{{user, "user"}, {empty, "user"}, {machine, "machine"}}, std::nullopt});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, (user / kAfterEffectsBundle).string());
  EXPECT_EQ(found[0].version, "1.2.0");
  EXPECT_EQ(found[0].kind, "user");
  EXPECT_EQ(found[0].host_version, nullopt);
  EXPECT_EQ(found[1].version, nullopt);
  EXPECT_EQ(found[1].kind, "machine");
}

TEST_F(AddonFoldersTest, FilesThatAreNotUtf8OrNotRegularCountAsAbsent) {
  fs::path ae = root() / "ae";
  // The byte ff never occurs in UTF-8, so the whole file is refused even though the attribute
  // around it is well formed.
  test::write_file(ae / kAfterEffectsBundle / "CSXS/manifest.xml", "ExtensionBundleVersion=\"1\xff\"");
  fs::path blender = root() / "blender";
  fs::create_directories(blender / "4.2/scripts/addons" / kBlenderModule);
  // A FIFO would block a plain open on the main thread.
  ASSERT_EQ(::mkfifo((blender / "4.2/scripts/addons" / kBlenderModule / "__init__.py").c_str(), 0600), 0);
  // Creates a directory under the manifest's own name, which is present but not a regular file.
  fs::create_directories(blender / "4.2/extensions/user_default" / kBlenderModule / "blender_manifest.toml");
  EXPECT_TRUE(detect_plugins({{{ae, "user"}}, blender}).empty());
}

TEST_F(AddonFoldersTest, PathsThatAreNotUtf8AreReportedWithReplacementCharacters) {
  // The raw byte goes into the folder name on disk; only the reported text may differ from it.
  fs::path blender = root() / "b\xff";
  test::write_file(blender / "4.\xfe" / "scripts/addons" / kBlenderModule / "__init__.py", "\"version\": (1,)");
  auto found = detect_plugins({{}, blender});
  ASSERT_EQ(found.size(), 1u);
  // Each bad byte becomes U+FFFD, written in UTF-8 as ef bf bd.
  EXPECT_EQ(found[0].path, (root() / "b\xef\xbf\xbd/4.\xef\xbf\xbd/scripts/addons/nuvra_blender").string());
  EXPECT_EQ(found[0].host_version, "4.\xef\xbf\xbd");
  // The raw byte must not reach the JSON text either.
  EXPECT_EQ(detected_plugins_json(found)[0].dump().find("\xff"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::gateway::addons
