#include "platform/headless/json_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/thread_refusal.h"

namespace nuvra::platform {
namespace {

std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  for (int c; (c = std::fgetc(f)) != EOF;) out += char(c);
  return out;
}

// A channel message waits for the writer thread; when the system refuses
// that thread the message is written by its producer, never lost.
TEST(LineWriter, ADeferredLineWithoutAWriterThreadIsWrittenAtOnce) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    LineWriter out(f);
    test::RefuseThreads refuse;
    out.write_deferred(R"({"call":1,"message":)", "\"a\"");
    EXPECT_EQ(refuse.refused(), 1);
    EXPECT_EQ(contents(f), "{\"call\":1,\"message\":\"a\"}\n");
    out.write({{"call", 1}, {"ok", nullptr}});
    EXPECT_EQ(contents(f), "{\"call\":1,\"message\":\"a\"}\n{\"call\":1,\"ok\":null}\n");
  }
  std::fclose(f);
}

}  // namespace
}  // namespace nuvra::platform
