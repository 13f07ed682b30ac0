// detect_plugins through the headless host, over a fixture HOME that holds
// Blender add-ons in its Linux folders and an After Effects bundle in the
// macOS folder (After Effects does not exist on Linux, so it is not found).
#include <gtest/gtest.h>

#include <filesystem>

#include "support/build_paths.h"
#include "support/headless_host.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

fs::path fixture_home() { return fs::path(source_dir()) / "tests/fixtures/addons/home"; }

Json report(const fs::path& path, const Json& version, const char* host, const char* kind) {
  return Json{
      {"plugin", "blender"}, {"path", path.string()}, {"version", version}, {"hostVersion", host}, {"kind", kind}};
}

TEST(AddonsDetect, ReportsEveryBlenderCopyInVersionFolderOrder) {
  TempDir home("nuvra-addons-home");
  fs::copy(fixture_home(), home.path(), fs::copy_options::recursive);
  fs::path blender = home.path() / ".config/blender";
  // A link to a version folder is not a version folder.
  fs::create_directory_symlink(blender / "10.0", blender / "9.0");
  HeadlessHost::Options o;
  o.home = home.path();
  HeadlessHost host(o);

  Json answer = host.call("detect_plugins");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  Json expected = Json::array({
      report(blender / "10.0/scripts/addons/nuvra_blender", "1.3.0", "10.0", "addon"),
      report(blender / "3.6/scripts/addons/nuvra_blender", "0.9", "3.6", "addon"),
      report(blender / "4.2/scripts/addons/nuvra_blender", nullptr, "4.2", "addon"),
      report(blender / "4.2/extensions/blender_org/nuvra_blender", "0.8.1", "4.2", "extension"),
      report(blender / "4.2/extensions/user_default/nuvra_blender", "1.0.2", "4.2", "extension"),
  });
  EXPECT_EQ(answer["ok"], expected);
  // Members in their fixed order on the wire, not sorted by name.
  std::vector<std::string> names;
  for (const auto& [k, v] : answer["ok"][0].items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"plugin", "path", "version", "hostVersion", "kind"}));
}

TEST(AddonsDetect, BlenderFolderFollowsXdgConfigHome) {
  TempDir home("nuvra-addons-home");
  TempDir config("nuvra-addons-config");
  fs::copy(fixture_home() / ".config", config.path(), fs::copy_options::recursive);
  fs::remove_all(config.path() / "blender/3.6");
  fs::remove_all(config.path() / "blender/4.2");
  HeadlessHost::Options o;
  o.home = home.path();
  o.env["XDG_CONFIG_HOME"] = config.path().string();
  HeadlessHost host(o);
  Json answer = host.call("detect_plugins");
  EXPECT_EQ(
      answer["ok"],
      Json::array({report(config.path() / "blender/10.0/scripts/addons/nuvra_blender", "1.3.0", "10.0", "addon")}));
}

TEST(AddonsDetect, NothingInstalledOrNoHomeIsAnEmptyList) {
  {
    HeadlessHost host;
    EXPECT_EQ(host.call("detect_plugins")["ok"], Json::array());
  }
  HeadlessHost::Options o;
  o.env["HOME"] = "";
  o.env["XDG_CONFIG_HOME"] = "";
  HeadlessHost host(o);
  EXPECT_EQ(host.call("detect_plugins")["ok"], Json::array());
}

}  // namespace
}  // namespace nuvra::test
