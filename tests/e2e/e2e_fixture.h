// What every e2e test starts from: a private desktop and a private home.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/build_paths.h"
#include "support/desktop_session.h"
#include "support/temp_dir.h"

namespace nuvra::test {

inline const std::string kE2eProgram = std::string(binary_dir()) + "/nuvra-desktop-e2e";
inline const std::string kE2eUiProgram = std::string(binary_dir()) + "/nuvra-desktop-e2e-ui";
inline const std::filesystem::path kArtifacts = NUVRA_E2E_ARTIFACTS;

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<DesktopSession>();
    // Made once per test and kept across start() calls, so a later run finds what an earlier one
    // saved.
    home_ = std::make_unique<TempDir>("nuvra-e2e-home");
  }
  void TearDown() override {
    // The program was built on the session, so it goes first.
    app_.reset();
    session_.reset();
  }

  DesktopApp& start(DesktopApp::Options opts = {}) {
    if (opts.home.empty()) opts.home = home_->path();
    // The new program is built before the old one is dropped, so a test that starts twice must end
    // the first itself.
    app_ = std::make_unique<DesktopApp>(*session_, std::move(opts));
    return *app_;
  }
  // Valid after start(); the next start() replaces the object behind the reference.
  DesktopApp& app() { return *app_; }
  const std::filesystem::path& home() const { return home_->path(); }

  // Waits until a script's value is true (the page polls itself).
  bool eventually(const std::string& condition, std::chrono::milliseconds timeout = 10s,
                  const std::string& window = "main") {
    // The limit runs inside the page, and the request gets 10 s more, so the page's own false
    // arrives first.
    auto ms = std::to_string(timeout.count());
    auto r = app_->js("const until = Date.now() + " + ms + "; for (;;) { if (" + condition +
                          ") return true; if (Date.now() > until) return false; "
                          "await new Promise((r) => setTimeout(r, 25)); }",
                      window, timeout + 10s);
    // A condition that throws gives an error without "ok" and counts as false at once, hence the
    // guards on window.__e2e.
    return r.value("ok", Json(false)) == Json(true);
  }

  std::unique_ptr<DesktopSession> session_;
  std::unique_ptr<TempDir> home_;
  std::unique_ptr<DesktopApp> app_;
};

}  // namespace nuvra::test
