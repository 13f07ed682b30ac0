// Calls that wait for the user or for a hung service hold no thread that
// other commands need: with a dialog open per core (and more) and the
// keychain's bus hung, commands that wait for nothing answer at once, and
// quit still ends the program.
#include <gtest/gtest.h>

#include <thread>

#include "support/headless_host.h"
#include "support/keyring.h"

namespace nuvra::test {
namespace {

TEST(WaitingCalls, PlainCommandsAnswerWhileDialogsAndAHungKeychainWait) {
  SilentBus hung;
  HeadlessHost::Options o;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = hung.address();
  HeadlessHost host(o);
  // More than the cores, and more than a thread-per-wait pool would have.
  const int dialogs = int(std::max(160u, 2 * std::thread::hardware_concurrency()));
  std::vector<int> waiting;
  for (int i = 0; i < dialogs; ++i) waiting.push_back(host.start_call("pick_directory"));
  for (int i = 0; i < 4; ++i) waiting.push_back(host.start_call("read_api_key", {{"namespace", "https://a.example"}}));
  ASSERT_TRUE(host.wait_for([&](const Json& j) { return j.value("platform", "") == "dialog"; }));

  for (int round = 0; round < 20; ++round) {
    EXPECT_TRUE(host.call("device_label").contains("ok"));
    EXPECT_TRUE(host.call("native_media_overview").contains("ok"));
  }
  for (int i = 0; i < dialogs; ++i) host.send({{"dialog", nullptr}});
  for (int i = 0; i < dialogs; ++i) EXPECT_EQ(host.wait_answer(waiting[i]).value("ok", Json(1)), nullptr);
  EXPECT_EQ(host.quit(10s), 0) << "the keychain calls still wait on the bus";
}

}  // namespace
}  // namespace nuvra::test
