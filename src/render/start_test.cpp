/*
 * Pins the edge cases of the export start helpers, mostly through tables of inputs and expected
 * answers. The destination test is the exception, working on real files and a link in a temporary
 * folder. Loops print the failing input, so one bad row can be told from the others.
 */
#include "render/start.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace nuvra::render {
namespace {

using fw::Json;

TEST(ExportBackend, BareDeclaredOriginOnly) {
  gateway::api::ApiOriginsRecord o;
  o.origins = {"https://api.nuvra.test", "https://127.0.0.1:8443"};
  const std::string refused = "Export media must use the configured standalone backend.";
  // The base is compared as written, so a spelled-out default port is refused although it names
  // the same server, while extra trailing slashes pass.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://api.nuvra.test", std::nullopt},    {"https://api.nuvra.test/", std::nullopt},
      {"https://api.nuvra.test///", std::nullopt}, {"https://127.0.0.1:8443", std::nullopt},
      {"https://api.nuvra.test/v1", refused},      {"https://api.nuvra.test/?q=1", refused},
      {"https://api.nuvra.test:443", refused},     {"https://other.nuvra.test", refused},
      {"not a url", "Invalid desktop backend"},    {"", "Invalid desktop backend"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(check_export_backend(o, base), want) << base;
}

TEST(SnapshotDuration, Bounds) {
  // Both ends of the range are allowed; the loop below takes the values just outside them.
  EXPECT_EQ(snapshot_duration(Json{{"durationInFrames", 1}}).value(), 1u);
  EXPECT_EQ(snapshot_duration(Json{{"durationInFrames", 864000}}).value(), 864000u);
  // 300.0 is whole but written as a float, so it does not count as an integer. The last two rows
  // cover a missing member and a snapshot that is no object.
  for (const Json& bad :
       {Json{{"durationInFrames", 0}}, Json{{"durationInFrames", 864001}}, Json{{"durationInFrames", 300.0}},
        Json{{"durationInFrames", -5}}, Json{{"durationInFrames", "30"}}, Json::object(), Json::array({30})}) {
    EXPECT_EQ(snapshot_duration(bad).error(), "Invalid timeline duration") << bad.dump();
  }
  EXPECT_EQ(json_u64_field(Json{{"fps", 29.97}}, "fps"), 0u);
  EXPECT_EQ(json_u64_field(Json{{"fps", 30}}, "fps"), 30u);
  EXPECT_EQ(json_u64_field(Json::object(), "fps"), 0u);
}

TEST(LowercaseExtension, Table) {
  // The byte \xff can never occur in UTF-8, so that name yields nothing rather than a broken
  // extension.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/a/clip.MP4", "mp4"},    {"/a/clip.mov", "mov"}, {"/a/clip", std::nullopt},
      {"/a/.mp4", std::nullopt}, {"/a/x.tar.GZ", "gz"},  {"/a/x.\xff", std::nullopt},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(lowercase_extension(p), want) << p;
}

TEST(DestinationTaken, DanglingLinkCounts) {
  test::TempDir dir;
  EXPECT_FALSE(destination_taken(dir / "new.mp4"));
  test::write_file(dir / "old.mp4", "x");
  EXPECT_TRUE(destination_taken(dir / "old.mp4"));
  // The link's target is never created, so a test that followed links would wrongly report the
  // name as free.
  std::filesystem::create_symlink(dir / "nowhere.mp4", dir / "link.mp4");
  EXPECT_TRUE(destination_taken(dir / "link.mp4"));
  // Looking below a regular file fails with ENOTDIR rather than ENOENT.
  EXPECT_TRUE(destination_taken(dir / "old.mp4" / "x.mp4")) << "not a folder: cannot tell, so taken";
}

TEST(RenderJobId, NanosecondsSinceEpoch) {
  using namespace std::chrono;
  // 1,700,000,000 seconds become 1700000000000000000 ns, and the added 42 shows that the last
  // digits are kept.
  auto t = system_clock::time_point(seconds(1'700'000'000) + nanoseconds(42));
  EXPECT_EQ(new_render_job_id(t), "render-1700000000000000042");
  EXPECT_EQ(new_render_job_id(system_clock::time_point(-seconds(1))), std::nullopt);
}

}  // namespace
}  // namespace nuvra::render
