// A small embedded bundle made in the test itself: files compressed with
// Brotli as the build's embedder does, sorted tables, script hashes of the
// .js and .mjs files. Header-only; the binary links Brotli and OpenSSL.
#pragma once

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/assets.h"

namespace nuvra::test {

// The 32 digest bytes become 44 Base64 characters; EVP_EncodeBlock also writes a final NUL, which
// n leaves out.
inline std::string sha256_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), std::size_t(n)) + "'";
}

// Owns the strings that its tables point into, so whatever bundle() hands out is usable only while
// this object lives.
class TestBundle {
 public:
  // path ("/index.html") -> uncompressed bytes
  using Files = std::map<std::string, std::string>;
  explicit TestBundle(const Files& files) {
    for (const auto& file : files) {
      const std::string& path = file.first;
      const std::string& raw = file.second;
      std::size_t cap = BrotliEncoderMaxCompressedSize(raw.size());
      // Brotli returns 0 when the bound does not fit in size_t; an empty file still gets a nonzero
      // bound.
      if (cap == 0) cap = raw.size() + 1024;
      std::string packed(cap, '\0');
      // Goes in as the room available and comes out as the bytes written, hence the resize below.
      std::size_t size = cap;
      if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                 reinterpret_cast<const uint8_t*>(raw.data()), &size,
                                 reinterpret_cast<uint8_t*>(packed.data()))) {
        throw std::runtime_error("brotli failed");
      }
      packed.resize(size);
      paths_.push_back(path);
      blobs_.push_back(std::move(packed));
      // The entry points at the stored copies, not at the locals. A deque's push_back leaves
      // earlier elements where they are, so these pointers hold as more files are added; in a
      // vector, growth would move them.
      entries_.push_back({paths_.back(), reinterpret_cast<const std::uint8_t*>(blobs_.back().data()),
                          blobs_.back().size(), raw.size()});
      auto ends = [&](const std::string& s) {
        // The length test comes first because the subtraction would wrap for a path shorter than
        // the suffix.
        return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
      };
      // Both suffixes are needed: the last three characters of "/a.mjs" are "mjs", which is not
      // ".js".
      if (ends(".js") || ends(".mjs")) {
        // Hashes the uncompressed bytes, since a script hash covers the source as the browser runs
        // it.
        hash_texts_.push_back(sha256_source(raw));
      }
      if (ends(".html")) doc_paths_.push_back(path);
    }
    // std::map iteration already gives sorted paths.
    for (const auto& h : hash_texts_) hashes_.push_back(h);
    for (const auto& d : doc_paths_) docs_.push_back({d, {}, {}});
    // Set once the vectors have stopped growing, as a reallocation would leave a span over them
    // dangling.
    bundle_.assets = entries_;
    bundle_.script_hashes = hashes_;
    bundle_.documents = docs_;
  }

  const fw::EmbeddedBundle& bundle() const { return bundle_; }
  std::size_t script_hash_count() const { return hashes_.size(); }
  const std::vector<std::string_view>& script_hashes() const { return hashes_; }

 private:
  std::deque<std::string> paths_, blobs_, hash_texts_, doc_paths_;
  std::vector<fw::AssetEntry> entries_;
  std::vector<std::string_view> hashes_;
  std::vector<fw::DocumentHashes> docs_;
  fw::EmbeddedBundle bundle_;
};

// The smallest bundle an App accepts.
inline const TestBundle& minimal_bundle() {
  // Built on the first call and then shared; it has one document and no script hashes.
  static const TestBundle b(TestBundle::Files{{"/index.html", "<!doctype html><title>Nuvra</title>"}});
  return b;
}

}  // namespace nuvra::test
