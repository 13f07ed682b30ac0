// Test seam of the updater plugin: a test build points the updater at a
// loopback feed before the program runs. The program never installs one, so
// its feed and key are the configuration's, whatever its environment holds.
#pragma once

#ifndef NUVRA_BUILDING_FRAMEWORK
#error "framework/updater_plugin_testing.h is private to nuvra_framework"
#endif

#include <optional>
#include <string>
#include <vector>

namespace nuvra::fw {

// What stands in for the configured feed; a part not set keeps the configured one.
struct UpdaterFeedForTests {
  std::optional<std::vector<std::string>> endpoints;
  std::optional<std::string> pubkey;
};

void set_updater_feed_for_tests(UpdaterFeedForTests feed);

}  // namespace nuvra::fw
