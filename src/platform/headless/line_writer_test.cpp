#include "platform/headless/line_writer.h"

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

// A line joined from parts, short or long (the long one written from where
// it lies), keeps its place after what was written before it.
TEST(LineWriter, JoinedLinesShortOrLongFollowTheLinesBefore) {
  const std::string long_body = "\"" + std::string(3u << 20, 'x') + "\"";
  for (const std::string& body : {std::string("\"short\""), long_body}) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
      LineWriter out(f);
      out.write_deferred(R"({"call":1,"message":)", "1");
      out.write_joined(R"({"call":1,"ok":)", body, "}");
      out.write({{"call", 2}, {"ok", true}});
      out.drain();
      EXPECT_TRUE(contents(f) ==
                  "{\"call\":1,\"message\":1}\n{\"call\":1,\"ok\":" + body + "}\n{\"call\":2,\"ok\":true}\n")
          << body.size();
    }
    std::fclose(f);
  }
}

}  // namespace
}  // namespace nuvra::platform
