#include "framework/assets.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/test_bundle.h"

namespace nuvra::fw {
namespace {

using test::TestBundle;

Csp production_like() {
  Csp c;
  c.directives = {{"default-src", {"'self'"}},
                  {"script-src", {"'self' 'wasm-unsafe-eval'"}},
                  {"style-src", {"'self'", "'sha256-abc'"}}};
  return c;
}

const std::map<std::string, std::string>& files() {
  static const std::map<std::string, std::string> f = {
      {"/index.html", "<!doctype html><html><head><script type=\"module\" src=\"/assets/app.js\"></script></head></html>"},
      {"/assets/app.js", "console.log('root');"},
      {"/assets/app.css", "body{margin:0}"},
      {"/pdfjs/worker.mjs", "self.onmessage = () => {};"},
      {"/pdfjs/openjpeg.wasm", std::string("\0asm\x01\0\0\0", 8)},
      {"/pdfjs/LICENSE", "licence text"},
      {"/docs.html", "<p>docs</p>"},
      {"/guide/index.html", "<p>guide</p>"},
      {"/assets/logo.png", "\x89PNG"},
      {"/fonts/a.woff2", "wOF2"},
      {"/empty.txt", ""},
  };
  return f;
}

struct Fixture : ::testing::Test {
  TestBundle bundle{files()};
  Csp policy = production_like();
  AssetServer server{bundle.bundle(), policy};
};

TEST_F(Fixture, LooksUpThePathThenHtmlThenIndexThenTheEntryDocument) {
  struct Case {
    const char* request;
    const char* resolves_to;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"assets/app.js", "/assets/app.js"},
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/index.html"},  // "guide/" + "/index.html" names no file
      {"/projects/42/edit", "/index.html"},
      {"/assets/missing-1234.js", "/index.html"},
      {"/assets/app.js?v=2#top", "/assets/app.js"},
  };
  for (const auto& c : cases) EXPECT_EQ(server.resolve(c.request), c.resolves_to) << c.request;
}

TEST_F(Fixture, ServesUncompressedBytesWithTheirContentType) {
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {
      {"/index.html", "text/html"},          {"/assets/app.js", "text/javascript"},
      {"/pdfjs/worker.mjs", "text/javascript"}, {"/assets/app.css", "text/css"},
      {"/pdfjs/openjpeg.wasm", "application/wasm"}, {"/assets/logo.png", "image/png"},
      {"/fonts/a.woff2", "font/woff2"},      {"/pdfjs/LICENSE", "application/octet-stream"},
      {"/empty.txt", "text/plain"},
  };
  for (const auto& c : cases) {
    auto res = server.serve(c.path);
    ASSERT_TRUE(res.found) << c.path;
    EXPECT_EQ(res.mime, c.mime) << c.path;
    EXPECT_EQ(std::string(res.body.begin(), res.body.end()), files().at(c.path)) << c.path;
  }
}

TEST_F(Fixture, OnlyDocumentsCarryThePolicyWithEveryScriptHashAppended) {
  auto doc = server.serve("/some/route");
  ASSERT_TRUE(doc.found);
  EXPECT_EQ(doc.mime, "text/html");
  ASSERT_EQ(bundle.script_hash_count(), 2u);  // app.js and worker.mjs
  std::string script_src = "script-src 'self' 'wasm-unsafe-eval'";
  for (auto h : bundle.script_hashes()) script_src += " " + std::string(h);
  EXPECT_EQ(doc.csp, "default-src 'self'; " + script_src + "; style-src 'self' 'sha256-abc'");
  EXPECT_EQ(doc.csp, server.policy_for("/index.html"));
  EXPECT_EQ(test::sha256_source("console.log('root');").size(), 53u);

  for (const char* p : {"/assets/app.js", "/assets/app.css", "/pdfjs/openjpeg.wasm"}) {
    EXPECT_TRUE(server.serve(p).csp.empty()) << p;
  }
  EXPECT_FALSE(server.serve("/docs").csp.empty()) << "every .html document carries it";
}

TEST(AssetServer, WithoutAnEntryDocumentAMissingPathIsNotFound) {
  TestBundle b(TestBundle::Files{{"/a.js", "x"}});
  Csp c;
  AssetServer s(b.bundle(), c);
  EXPECT_TRUE(s.serve("/a.js").found);
  EXPECT_FALSE(s.serve("/missing").found);
}

TEST(Brotli, RefusesCorruptOrMisSizedData) {
  TestBundle b(TestBundle::Files{{"/a.txt", "hello hello hello"}});
  const auto& e = b.bundle().assets[0];
  EXPECT_TRUE(brotli_decompress(e.data, e.size, e.raw_size));
  EXPECT_FALSE(brotli_decompress(e.data, e.size, e.raw_size - 1));
  EXPECT_FALSE(brotli_decompress(e.data, e.size, e.raw_size + 1));
  std::vector<std::uint8_t> junk(e.data, e.data + e.size);
  junk[junk.size() / 2] ^= 0xff;
  auto r = brotli_decompress(junk.data(), junk.size(), e.raw_size);
  if (r) {
    EXPECT_NE(std::string(r->begin(), r->end()), "hello hello hello");
  }
}

}  // namespace
}  // namespace nuvra::fw
