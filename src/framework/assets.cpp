/*
 * Answers requests for the embedded interface from the table of compressed files. serve has
 * resolve choose a table key, unpacks that entry, and derives the content type from the key. An
 * entry whose key ends in ".html" also gets fresh nonces in its text and a policy that names them.
 * The server keeps no state between requests. It holds only references to the bundle and the
 * policy, so both must outlive it.
 */
#include "framework/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "runtime/base64.h"
#include "runtime/fd.h"
#include "runtime/random.h"
#include "runtime/text.h"

namespace nuvra::fw {

namespace {

// Binary search, so the table must be sorted by path in string_view order; in an unsorted one,
// existing entries could be missed. lower_bound stops at the first entry not below the path, which
// may be a different one, hence the equality test. The result points into the table and is null
// when nothing matches.
template <class T>
const T* find_sorted(std::span<const T> table, std::string_view path) {
  auto it =
      std::lower_bound(table.begin(), table.end(), path, [](const T& e, std::string_view p) { return e.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

std::string_view extension_of(std::string_view path) {
  // Only the part after the last slash counts, so the dot in "/v1.2/LICENSE" is not taken for an
  // extension. A name that merely starts with a dot has none either, while "a.tar.gz" gives "gz".
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool ends_with_html(std::string_view p) { return p.size() >= 5 && p.substr(p.size() - 5) == ".html"; }

// 128 random bits in Base64; empty when the system gives none.
std::string random_nonce() {
  std::uint8_t raw[16];
  if (!rt::fill_random(raw, sizeof raw)) return {};
  return rt::base64_encode(raw, sizeof raw);
}

// Replaces each placeholder in the document by a nonce of its own and keeps
// its "'nonce-…'" source. Without randomness a placeholder stays as it is
// and admits nothing.
void fill_nonces(std::string& doc, std::string_view placeholder, std::vector<std::string>& sources) {
  for (std::size_t at = doc.find(placeholder); at != std::string::npos; at = doc.find(placeholder, at)) {
    std::string nonce = random_nonce();
    // Nonces already written stay in the text and in sources; this placeholder and those after it
    // are left alone.
    if (nonce.empty()) return;
    doc.replace(at, placeholder.size(), nonce);
    sources.push_back("'nonce-" + nonce + "'");
    // Continues behind the inserted nonce, so the new text is not searched again.
    at += nonce.size();
  }
}

}  // namespace

const AssetEntry* EmbeddedBundle::find(std::string_view path) const { return find_sorted(assets, path); }

const DocumentHashes* EmbeddedBundle::find_document(std::string_view path) const {
  return find_sorted(documents, path);
}

// expected_size is both the room given to the decoder and the exact length required. Longer
// content fails for lack of room, shorter content fails the out_size comparison.
Expected<std::vector<std::uint8_t>, std::string> brotli_decompress(const std::uint8_t* data, std::size_t size,
                                                                   std::size_t expected_size) {
  std::vector<std::uint8_t> out(expected_size);
  std::size_t out_size = expected_size;
  if (expected_size == 0) {
    // An empty file still decodes to nothing; use the streaming decoder's check.
    std::uint8_t dummy = 0;
    out_size = 0;
    // data() of an empty vector may be null, so the decoder gets the address of a real byte, with
    // a capacity of zero.
    auto r = BrotliDecoderDecompress(size, data, &out_size, &dummy);
    if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != 0) return make_unexpected(std::string("corrupt asset"));
    return out;
  }
  auto r = BrotliDecoderDecompress(size, data, &out_size, out.data());
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != expected_size) {
    return make_unexpected(std::string("corrupt asset"));
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"cjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"wasm", "application/wasm"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"pfb", "application/x-font-type1"},
      {"icc", "application/vnd.iccprofile"},
      {"md", "text/markdown"},
      {"txt", "text/plain"},
      {"xml", "application/xml"},
      {"mp4", "video/mp4"},
      {"mp3", "audio/mpeg"},
  }};
  auto ext = extension_of(path);
  // The table holds lower-case extensions, so "LOGO.PNG" still finds "png". An empty extension
  // equals no entry and falls through to the default.
  const std::string lower = rt::ascii_lowercase(ext);
  for (const auto& [e, t] : kTypes) {
    if (e == lower) return t;
  }
  return "application/octet-stream";
}

std::string AssetServer::resolve(std::string_view request_path) const {
  std::string p(request_path);
  // Query and fragment never name a file.
  if (auto q = p.find_first_of("?#"); q != std::string::npos) p.resize(q);
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  // Reached for "", for "/" and also for "/?v=2", which is "/" after the cut and empty after
  // trimming.
  if (p.empty()) p = "index.html";
  // The order decides which file wins: "docs" tries "/docs", "/docs.html", "/docs/index.html" and
  // at last "/index.html".
  for (const std::string& candidate : {p, p + ".html", p + "/index.html", std::string("index.html")}) {
    std::string key = "/" + candidate;
    if (bundle_.find(key)) return key;
  }
  return {};
}

std::string AssetServer::policy_for(std::string_view document_path, const std::vector<std::string>& script_nonces,
                                    const std::vector<std::string>& style_nonces) const {
  // Sources are gathered in a fixed order: hashes of the whole bundle, then those of this
  // document, then the nonces. A document without a record of its own hashes still gets the other
  // two.
  std::vector<std::string> scripts(bundle_.script_hashes.begin(), bundle_.script_hashes.end());
  std::vector<std::string> styles;
  if (const auto* doc = bundle_.find_document(document_path)) {
    scripts.insert(scripts.end(), doc->script_hashes.begin(), doc->script_hashes.end());
    styles.insert(styles.end(), doc->style_hashes.begin(), doc->style_hashes.end());
  }
  scripts.insert(scripts.end(), script_nonces.begin(), script_nonces.end());
  styles.insert(styles.end(), style_nonces.begin(), style_nonces.end());
  return policy_.serialize(scripts, styles);
}

platform::AssetResponse AssetServer::serve(std::string_view request_path) const {
  platform::AssetResponse res;
  auto key = resolve(request_path);
  if (key.empty()) return res;
  // Not null, because resolve returns only keys that find has just matched.
  const auto* entry = bundle_.find(key);
  auto bytes = brotli_decompress(entry->data, entry->size, entry->raw_size);
  if (!bytes) return res;
  // Set only after decompression succeeded, so an entry that cannot be unpacked is answered like a
  // path that resolved to nothing.
  res.found = true;
  // Takes the resolved key, not the request: "/docs" has no extension, but its key "/docs.html"
  // gives "text/html".
  res.mime = std::string(content_type_for(key));
  res.body = std::move(*bytes);
  if (ends_with_html(key)) {
    std::string doc(res.body.begin(), res.body.end());
    std::vector<std::string> scripts, styles;
    fill_nonces(doc, kScriptNoncePlaceholder, scripts);
    fill_nonces(doc, kStyleNoncePlaceholder, styles);
    // With no source collected nothing was replaced, and the body already holds the same bytes.
    if (!scripts.empty() || !styles.empty()) res.body.assign(doc.begin(), doc.end());
    // These must be the very nonces written into this body, or the browser would refuse the
    // elements that carry them.
    res.csp = policy_for(key, scripts, styles);
  }
  return res;
}

}  // namespace nuvra::fw
