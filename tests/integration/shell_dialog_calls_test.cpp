// Dialogs of the headless host named by their calls: each dialog line says
// which call raised it, and an answer naming a call goes to that call's
// dialog whatever the order; an answer naming none goes to the next dialog.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/headless_host.h"
#include "support/temp_dir.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

// The answer line of a call with any id.
Json answer_of(HeadlessHost& h, const Json& id) {
  auto got = h.wait_for([&](const Json& l) { return l.value("call", Json()) == id && l.contains("ok"); });
  return got ? (*got)["ok"] : Json("no answer");
}

TEST(ShellDialogCalls, TwoDialogsAtOnceGetTheAnswersThatNameTheirCalls) {
  HeadlessHost h;
  TempDir tmp;
  const Json ids[] = {7, "second"};
  const std::string picked[] = {(tmp / "seven.png").string(), (tmp / "second.png").string()};
  for (const Json& id : ids) h.send({{"call", id}, {"cmd", "pick_local_media"}, {"args", Json::object()}});
  std::vector<Json> named;  // the calls of the dialog lines, in order
  ASSERT_TRUE(h.wait_for([&](const Json& l) {
    if (l.value("platform", "") == "dialog") named.push_back(l.value("call", Json()));
    return named.size() == 2;
  }));
  EXPECT_TRUE((named == std::vector<Json>{ids[0], ids[1]}) || (named == std::vector<Json>{ids[1], ids[0]}))
      << Json(named).dump();

  // Answered last dialog first: a queue would cross them.
  for (const Json& id : {named[1], named[0]}) h.send({{"dialog", picked[id == ids[0] ? 0 : 1]}, {"call", id}});
  for (int i : {0, 1}) EXPECT_EQ(answer_of(h, ids[i]), Json::array({picked[i]})) << ids[i].dump();
}

TEST(ShellDialogCalls, AnAnswerForACallWaitsForItsDialogAndUnnamedOnesKeepTheirQueue) {
  HeadlessHost h;
  TempDir tmp;
  const std::string early = (tmp / "early.png").string(), next = (tmp / "next.png").string();
  // Sent before call 5 exists; call 4's dialog, raised first, does not take it.
  h.send({{"dialog", early}, {"call", 5}});
  h.send({{"call", 4}, {"cmd", "pick_local_media"}, {"args", Json::object()}});
  auto shown = h.wait_platform("dialog");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["call"], 4);
  h.send({{"dialog", next}});
  EXPECT_EQ(answer_of(h, 4), Json::array({next}));
  h.send({{"call", 5}, {"cmd", "pick_local_media"}, {"args", Json::object()}});
  EXPECT_EQ(answer_of(h, 5), Json::array({early}));

  // A dismissal may name its call too.
  h.send({{"dialog", nullptr}, {"call", "x"}});
  h.send({{"call", "x"}, {"cmd", "pick_directory"}, {"args", Json::object()}});
  EXPECT_EQ(answer_of(h, "x"), nullptr);
}

}  // namespace
}  // namespace nuvra::test
