#include "platform/headless/line_writer.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "support/thread_refusal.h"

// This binary's operator new and delete stand for the programs' (which wipe
// every block up to 64 KiB as it is freed, and leave larger ones to their
// owners): a larger block freed while it still holds the watched text is a
// copy that its owner left in the heap.
namespace {

constexpr std::string_view kWatched = "tok-5be1c0d7";
std::atomic<bool> g_watching{false};
std::atomic<int> g_left_copies{0};

void* allocate(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void release(void* p) noexcept {
  if (!p) return;
  const std::size_t n = ::malloc_usable_size(p);
  if (n <= 64 * 1024) {
    std::memset(p, 0, n);
  } else if (g_watching && ::memmem(p, n, kWatched.data(), kWatched.size())) {
    ++g_left_copies;
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace nuvra::platform::headless {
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

// A long line (an answer of a key among much else) leaves no copy of itself
// in a freed block: not its text, not a buffer that grew while it was
// written, not the batch it went out in.
TEST(LineWriter, ALongLineLeavesNoCopyInTheHeap) {
  const Json line = {{"call", 1}, {"ok", {{"key", std::string(kWatched)}, {"pad", std::string(300000, 'p')}}}};
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    LineWriter out(f);
    g_left_copies = 0;
    g_watching = true;
    out.write(line);
    out.drain();
    g_watching = false;
  }
  EXPECT_EQ(g_left_copies.load(), 0);
  EXPECT_NE(contents(f).find(kWatched), std::string::npos);
  std::fclose(f);
}

}  // namespace
}  // namespace nuvra::platform::headless
