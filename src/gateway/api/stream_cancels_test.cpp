/*
 * Drives the stream registry through its free functions and the scoped registration, reading the
 * signal state from the registration's token. One test also looks into the locked record to see
 * that nothing is left behind.
 */
#include "gateway/api/stream_cancels.h"

#include <gtest/gtest.h>

namespace nuvra::gateway::api {
namespace {

TEST(StreamCancels, CancelFiresTheRunningSignal) {
  StreamCancels c;
  StreamRegistration r(c, "s1");
  EXPECT_FALSE(r.token().is_cancelled());
  cancel_stream(c, "s2");
  EXPECT_FALSE(r.token().is_cancelled());
  cancel_stream(c, "s1");
  cancel_stream(c, "s1");  // twice is harmless
  EXPECT_TRUE(r.token().is_cancelled());
}

TEST(StreamCancels, CancelBeforeRegistrationIsHonouredOnce) {
  StreamCancels c;
  cancel_stream(c, "early");
  {
    StreamRegistration r(c, "early");
    EXPECT_TRUE(r.token().is_cancelled());
  }
  // The stream's end forgot the id: a new stream under it runs.
  StreamRegistration again(c, "early");
  EXPECT_FALSE(again.token().is_cancelled());
  // g is declared after again and so destroyed first; the lock is free by the time again's
  // destructor takes it.
  auto g = c.record.lock();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->cancelled.size(), 0u);
}

TEST(StreamCancels, EmptyIdIsAnId) {
  StreamCancels c;
  StreamRegistration r(c, "");
  cancel_stream(c, "");
  EXPECT_TRUE(r.token().is_cancelled());
}

TEST(StreamCancels, PoisonedLockSkipsEverything) {
  StreamCancels c;
  c.record.poison();
  cancel_stream(c, "p");  // no effect, no crash
  // The registration's destructor meets the poisoned lock too and has to return quietly.
  StreamRegistration r(c, "p");
  cancel_stream(c, "p");
  EXPECT_FALSE(r.token().is_cancelled());  // nobody can fire it
}

TEST(StreamCancels, AnonymousIdsCount) {
  auto a = next_anonymous_stream_id();
  auto b = next_anonymous_stream_id();
  ASSERT_EQ(a.rfind("anonymous-", 0), 0u);
  // substr(10) skips the ten characters of "anonymous-". The two numbers are compared with each
  // other because the counter is shared by the whole process.
  EXPECT_EQ(std::stoull(b.substr(10)), std::stoull(a.substr(10)) + 1);
}

}  // namespace
}  // namespace nuvra::gateway::api
