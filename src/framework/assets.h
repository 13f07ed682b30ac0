// The embedded web interface: a read-only table of Brotli-compressed files
// compiled into the executable, and the asset server that answers the
// application scheme's requests from it (lookup, content type, policy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/config.h"
#include "platform/uri_scheme.h"
#include "runtime/expected.h"

namespace nuvra::fw {

struct AssetEntry {
  std::string_view path;  // "/index.html"
  const std::uint8_t* data;
  std::size_t size;      // compressed
  std::size_t raw_size;  // uncompressed
};

struct DocumentHashes {
  std::string_view path;
  std::span<const std::string_view> script_hashes;
  std::span<const std::string_view> style_hashes;
};

struct EmbeddedBundle {
  std::span<const AssetEntry> assets;               // sorted by path
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every .js/.mjs
  std::span<const DocumentHashes> documents;        // sorted by path

  const AssetEntry* find(std::string_view path) const;
  const DocumentHashes* find_document(std::string_view path) const;
};

Expected<std::vector<std::uint8_t>, std::string> brotli_decompress(const std::uint8_t* data, std::size_t size,
                                                                   std::size_t expected_size);

// Content type by the file's extension; "application/octet-stream" otherwise.
std::string_view content_type_for(std::string_view path);

// Placeholders that a document of the bundle writes where a nonce goes
// (`<script nonce="__NUVRA_SCRIPT_NONCE__">`): each one served is replaced
// by a nonce of its own, which the document's policy admits.
inline constexpr std::string_view kScriptNoncePlaceholder = "__NUVRA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__NUVRA_STYLE_NONCE__";

class AssetServer {
 public:
  AssetServer(const EmbeddedBundle& bundle, const Csp& policy) : bundle_(bundle), policy_(policy) {}

  // The four-step lookup: the path, path + ".html", path + "/index.html",
  // then "index.html"; `found` is false only when all four fail.
  platform::AssetResponse serve(std::string_view request_path) const;

  // The policy header value for an HTML document of the bundle, with the
  // sources of the nonces its copy was served with.
  std::string policy_for(std::string_view document_path, const std::vector<std::string>& script_nonces = {},
                         const std::vector<std::string>& style_nonces = {}) const;

  // Which bundle path a request resolves to (empty when none).
  std::string resolve(std::string_view request_path) const;

 private:
  const EmbeddedBundle& bundle_;
  const Csp& policy_;
};

}  // namespace nuvra::fw
