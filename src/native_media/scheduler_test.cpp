#include "native_media/scheduler.h"

#include <gtest/gtest.h>

#include <system_error>

#include "native_media/service.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace nuvra::native_media {
namespace {

namespace fs = std::filesystem;
using Kind = MediaWorkState::Kind;

// A pass that throws (a thread or memory it could not get) fails its steps
// with the step's text, and the task ends: the key is not left scheduled.
struct ThrowingPass : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<MediaService> svc = std::make_shared<MediaService>(std::weak_ptr<fw::App>{}, dir / "editor-media",
                                                                     dir / "native-media.json", Settings{});
  const std::string key = std::string(64, 'd');

  void SetUp() override {
    fs::create_directories(dir / "editor-media" / "work");
    svc->before_pass = [](const std::string&, bool) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
  }
  // Schedules the key as native_media_request does and waits for its task to end.
  MediaEntry run(MediaEntry e) {
    e.key = key;
    e.proxy_wanted = true;
    e.scheduled = true;
    (**svc->entries.lock())[key] = e;
    schedule_media_job(svc, key);
    EXPECT_TRUE(test::eventually([&] { return !(*svc->entries.lock())->at(key).scheduled; }));
    return (*svc->entries.lock())->at(key);
  }
};

TEST_F(ThrowingPass, AnalysisFailsBothStepsWithoutASource) {
  MediaEntry e;
  e.analysis = MediaWorkState::queued();
  e.proxy = MediaWorkState::queued();
  const MediaEntry after = run(e);
  EXPECT_EQ(after.analysis, MediaWorkState::failed("analysis interrupted"));
  EXPECT_EQ(after.proxy, MediaWorkState::failed("analysis interrupted"));
}

TEST_F(ThrowingPass, ProxyFailsAlone) {
  MediaEntry e;
  e.analysis = MediaWorkState::ready();
  e.proxy = MediaWorkState::queued();
  const MediaEntry after = run(e);
  EXPECT_EQ(after.analysis, MediaWorkState::ready());
  EXPECT_EQ(after.proxy, MediaWorkState::failed("proxy encode interrupted"));
}

}  // namespace
}  // namespace nuvra::native_media
