/*
 * Tests path lookup, content types, policy text, nonces and decompression on small bundles built
 * from maps of path to content. The fixture's tests share one file map, which doubles as the
 * expected bodies. The tests for nonces, a missing entry document and corrupt data build bundles
 * of their own, since they need other files. Policies are compared as exact text, so the order of
 * sources matters as much as their presence.
 */
#include "framework/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "support/test_bundle.h"

namespace nuvra::fw {
namespace {

using test::TestBundle;

// The script sources are one string holding two sources, the style sources two separate strings;
// the expected headers below show both forms joined by single spaces. The hash already in
// style-src lets a test see that a nonce is added behind existing sources.
Csp production_like() {
  Csp c;
  c.directives = {{"default-src", {"'self'"}},
                  {"script-src", {"'self' 'wasm-unsafe-eval'"}},
                  {"style-src", {"'self'", "'sha256-abc'"}}};
  return c;
}

// Built once and returned by reference, so the fixture and the expected bodies use the same data.
// The wasm entry states its length of 8 because it begins with a zero byte, at which conversion
// from a plain literal would stop.
const std::map<std::string, std::string>& files() {
  static const std::map<std::string, std::string> f = {
      {"/index.html",
       "<!doctype html><html><head><script type=\"module\" src=\"/assets/app.js\"></script></head></html>"},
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
  // Must stay below bundle and policy: members are initialised in order of declaration, and the
  // server keeps a reference to policy.
  AssetServer server{bundle.bundle(), policy};
};

// The last fallback ignores extensions, so a missing script resolves to the entry document just as
// an application route does. The final case carries both a query and a fragment, which are cut off
// before the lookup.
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

// "/pdfjs/LICENSE" covers the default type for a name without extension, and "/empty.txt" the
// separate path brotli_decompress takes for a size of zero.
TEST_F(Fixture, ServesUncompressedBytesWithTheirContentType) {
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/app.js", "text/javascript"},
      {"/pdfjs/worker.mjs", "text/javascript"},
      {"/assets/app.css", "text/css"},
      {"/pdfjs/openjpeg.wasm", "application/wasm"},
      {"/assets/logo.png", "image/png"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/pdfjs/LICENSE", "application/octet-stream"},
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
  // No file has this name, so the request ends at "/index.html" and carries that document's
  // policy.
  auto doc = server.serve("/some/route");
  ASSERT_TRUE(doc.found);
  EXPECT_EQ(doc.mime, "text/html");
  ASSERT_EQ(bundle.script_hash_count(), 2u);  // app.js and worker.mjs
  std::string script_src = "script-src 'self' 'wasm-unsafe-eval'";
  // Appended in the bundle's own order, which policy_for keeps.
  for (auto h : bundle.script_hashes()) script_src += " " + std::string(h);
  EXPECT_EQ(doc.csp, "default-src 'self'; " + script_src + "; style-src 'self' 'sha256-abc'");
  EXPECT_EQ(doc.csp, server.policy_for("/index.html"));
  // Two quotes, the 7 characters of "sha256-" and 44 of Base64 for a 32-byte digest make 53.
  EXPECT_EQ(test::sha256_source("console.log('root');").size(), 53u);

  for (const char* p : {"/assets/app.js", "/assets/app.css", "/pdfjs/openjpeg.wasm"}) {
    EXPECT_TRUE(server.serve(p).csp.empty()) << p;
  }
  EXPECT_FALSE(server.serve("/docs").csp.empty()) << "every .html document carries it";
}

// The nonce values of a served document, in document order.
std::vector<std::string> nonces_in(const std::string& doc) {
  std::vector<std::string> out;
  const std::string attr = "nonce=\"";
  // Each round moves past the attribute's opening quote before the next search, so the same match
  // is not found twice.
  for (auto at = doc.find(attr); at != std::string::npos; at = doc.find(attr, at)) {
    at += attr.size();
    out.push_back(doc.substr(at, doc.find('"', at) - at));
  }
  return out;
}

// One directive of a policy header, its name included.
std::string directive(const std::string& csp, const std::string& name) {
  // The space after the name keeps "script-src" from matching a longer name such as
  // "script-src-elem".
  auto at = csp.find(name + " ");
  if (at == std::string::npos) return {};
  auto end = csp.find(';', at);
  // The last directive has no semicolon after it; npos as the length then takes the rest of the
  // header.
  return csp.substr(at, end == std::string::npos ? end : end - at);
}

TEST(AssetServer, EachNoncePlaceholderOfADocumentGetsANonceOfItsOwnInThePolicy) {
  // The style stands between the two scripts, so in document order nonces 0 and 2 belong to
  // script-src and nonce 1 to style-src. A mix-up of the two placeholders would show in the policy
  // comparison.
  const std::string page = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) +
                           "\">a()</script><style nonce=\"" + std::string(kStyleNoncePlaceholder) +
                           "\">p{}</style><script nonce=\"" + std::string(kScriptNoncePlaceholder) + "\">b()</script>";
  // A script that contains the placeholder as ordinary text, to prove that files other than
  // documents are not rewritten.
  const std::string script = "const p = \"" + std::string(kScriptNoncePlaceholder) + "\";";
  TestBundle b(TestBundle::Files{{"/index.html", "<p>plain</p>"}, {"/page.html", page}, {"/a.js", script}});
  Csp c = production_like();
  AssetServer server(b.bundle(), c);

  auto first = server.serve("/page.html");
  std::string doc(first.body.begin(), first.body.end());
  EXPECT_EQ(doc.find("__NUVRA_"), std::string::npos) << doc;
  auto nonces = nonces_in(doc);
  ASSERT_EQ(nonces.size(), 3u) << doc;
  // A set drops duplicates, so three remaining values mean that the two scripts did not share a
  // nonce.
  EXPECT_EQ(std::set<std::string>(nonces.begin(), nonces.end()).size(), 3u) << "each placeholder its own nonce";
  for (const auto& n : nonces) EXPECT_EQ(n.size(), 24u) << n;  // 128 bits in Base64
  std::string script_src = "script-src 'self' 'wasm-unsafe-eval'";
  for (auto h : b.script_hashes()) script_src += " " + std::string(h);
  EXPECT_EQ(directive(first.csp, "script-src"), script_src + " 'nonce-" + nonces[0] + "' 'nonce-" + nonces[2] + "'");
  EXPECT_EQ(directive(first.csp, "style-src"), "style-src 'self' 'sha256-abc' 'nonce-" + nonces[1] + "'");

  // Another copy of the document, other nonces.
  auto second = server.serve("/page.html");
  auto again = nonces_in(std::string(second.body.begin(), second.body.end()));
  ASSERT_EQ(again.size(), 3u);
  // No nonce of the second copy may occur in the first, whichever element it belongs to.
  for (const auto& n : again) EXPECT_EQ(std::count(nonces.begin(), nonces.end(), n), 0) << n;
  EXPECT_EQ(second.csp.find(nonces[0]), std::string::npos);

  // Only documents: a script's text is served as it is, and a document
  // without placeholders keeps the plain policy.
  auto js = server.serve("/a.js");
  EXPECT_EQ(std::string(js.body.begin(), js.body.end()), script);
  auto plain = server.serve("/");
  EXPECT_EQ(std::string(plain.body.begin(), plain.body.end()), "<p>plain</p>");
  EXPECT_EQ(plain.csp, server.policy_for("/index.html"));
  EXPECT_EQ(plain.csp.find("'nonce-"), std::string::npos);
}

// Without "/index.html" the last candidate fails as well, the one case where the lookup itself
// comes up empty.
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
  // One byte too few leaves the decoder without room; one byte too many decodes, but to a length
  // other than the stated one.
  EXPECT_FALSE(brotli_decompress(e.data, e.size, e.raw_size - 1));
  EXPECT_FALSE(brotli_decompress(e.data, e.size, e.raw_size + 1));
  std::vector<std::uint8_t> junk(e.data, e.data + e.size);
  junk[junk.size() / 2] ^= 0xff;
  auto r = brotli_decompress(junk.data(), junk.size(), e.raw_size);
  // Brotli data carries no checksum, so a flipped byte may still decode to the right length. The
  // test therefore accepts success, provided that the text differs.
  if (r) {
    EXPECT_NE(std::string(r->begin(), r->end()), "hello hello hello");
  }
}

}  // namespace
}  // namespace nuvra::fw
