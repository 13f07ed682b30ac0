/*
 * Checks the JSON and text forms of a CommandError, and that a Responder passes either one on as
 * an Error answer.
 */
#include "framework/command_error.h"

#include <gtest/gtest.h>

#include <vector>

#include "framework/invoke.h"
#include "platform/bridge.h"

namespace nuvra::fw {
namespace {

TEST(CommandError, WithoutStatusHasExactlyCodeAndMessage) {
  auto e = CommandError::make("outside_roots", "that path is outside the allowed folders");
  Json j = serialize_command_error(e);
  // Comparing the dumped text pins the key order and the absence of further keys.
  EXPECT_EQ(j.dump(), R"({"code":"outside_roots","message":"that path is outside the allowed folders"})");
  EXPECT_FALSE(j.contains("status")) << "absent, never null";
  EXPECT_EQ(e.to_json(), j);
}

TEST(CommandError, HttpCarriesItsStatusAndDropsItInTheCodeForm) {
  auto e = CommandError::http(503);
  EXPECT_EQ(serialize_command_error(e).dump(), R"({"code":"http","message":"HTTP 503","status":503})");
  EXPECT_EQ(e.code_message(), "http: HTTP 503");
  EXPECT_EQ(CommandError::make("busy", kBusy).code_message(), "busy: Nuvra is busy, try again");
}

TEST(CommandError, AResponderRejectsWithTheStructuredOrThePlainForm) {
  std::vector<platform::Answer> got;
  {
    // Each responder lives in its own block and is destroyed before `got` is examined. The count
    // of two therefore also shows that destroying an answered responder sends nothing more.
    Responder r([&](platform::Answer a) { got.push_back(std::move(a)); });
    r.reject(CommandError::make("busy", kBusy));
  }
  {
    Responder r([&](platform::Answer a) { got.push_back(std::move(a)); });
    r.reject_text(CommandError::make("io", "no cache directory").code_message());
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, platform::AnswerKind::Error);
  EXPECT_EQ(got[0].json, Json::parse(R"({"code":"busy","message":"Nuvra is busy, try again"})"));
  // The plain form arrives as a bare JSON string, not as an object with a message.
  EXPECT_EQ(got[1].json, Json("io: no cache directory"));
}

}  // namespace
}  // namespace nuvra::fw
