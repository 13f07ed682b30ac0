// A desktop session whose program serves a four-second H.264 clip (made
// here with FFmpeg) from its media folder, with the e2e page loaded.
#pragma once

#include "e2e_fixture.h"

namespace nuvra::test {

class MediaTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    media_ = std::make_unique<TempDir>("nuvra-e2e-media");
    auto r = run_to_end({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                         "-t", "4", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25", "-movflags", "+faststart",
                         (media_->path() / "clip.mp4").string()},
                        session_->env(), media_->path(), 60s);
    ASSERT_EQ(r.status, 0) << r.err;
    start({.env = {{"NUVRA_E2E_MEDIA_DIR", media_->path().string()}}});
    ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
  }
  std::unique_ptr<TempDir> media_;
};

}  // namespace nuvra::test
