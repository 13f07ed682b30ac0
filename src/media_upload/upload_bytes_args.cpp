/*
 * Turns an upload_bytes call into UploadBytesArgs by one of two routes: a raw body with its
 * metadata as percent-encoded JSON in a header, or a JSON object that holds the bytes beside the
 * metadata. Both routes read the metadata through read_meta and end in finish(). On the raw and
 * binary routes the resulting view points into the call itself, so the call must stay alive until
 * the bytes are used or take_bytes() has copied them.
 */
#include "media_upload/upload_bytes_args.h"

#include <array>
#include <string_view>

#include "local_files/name_rules.h"
#include "runtime/headers.h"
#include "runtime/json_reader.h"
#include "runtime/text.h"

namespace nuvra::media_upload {

namespace {

using fw::Json;

// The order matters: read_meta addresses these by index, and the array form of the metadata
// follows the same positions. Moving an entry means changing both.
constexpr std::array<std::string_view, 7> kMetaKeys = {"apiBase",     "bearer",   "apiKey",  "fileName",
                                                       "contentType", "maxBytes", "uploadId"};

bool is_meta_key(std::string_view k) {
  for (auto m : kMetaKeys) {
    if (m == k) return true;
  }
  return false;
}

// Parses JSON text, refusing a known top-level key that occurs twice.
std::optional<Json> parse_refusing_duplicates(const std::string& text) {
  std::vector<std::string> repeated;
  rt::JsonReadOptions o;
  o.repeated_top_level = &repeated;
  auto j = rt::read_json(text, o);
  if (!j) return std::nullopt;
  // Two "bearer" keys make the text invalid, while a repeated key outside the list is let through.
  for (const auto& k : repeated) {
    if (is_meta_key(k)) return std::nullopt;
  }
  return std::move(*j);
}

bool read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_opt_text(const Json* v, std::optional<std::string>& out) {
  // Absent and null mean the same: success, with `out` left empty.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool read_opt_count(const Json* v, std::optional<std::uint64_t>& out) {
  if (!v || v->is_null()) return true;
  // Negative numbers, fractions and numbers written as strings are refused, not converted.
  if (!v->is_number_unsigned()) return false;
  out = v->get<std::uint64_t>();
  return true;
}

// Reads the seven metadata values; `at(i)` gives the value for kMetaKeys[i]
// (nullptr when absent).
template <class At>
std::optional<UploadBytesMeta> read_meta(At at) {
  UploadBytesMeta m;
  // The address, file name and content type are required, so null fails for them as well as
  // absence; the other four may be either.
  if (!at(0) || !read_text(*at(0), m.api_base)) return std::nullopt;
  if (!read_opt_text(at(1), m.bearer) || !read_opt_text(at(2), m.api_key)) return std::nullopt;
  if (!at(3) || !read_text(*at(3), m.file_name)) return std::nullopt;
  if (!at(4) || !read_text(*at(4), m.content_type)) return std::nullopt;
  if (!read_opt_count(at(5), m.max_bytes) || !read_opt_text(at(6), m.upload_id)) return std::nullopt;
  return m;
}

std::optional<UploadBytesMeta> meta_from_object(const Json& obj) {
  return read_meta([&](std::size_t i) -> const Json* {
    auto it = obj.find(kMetaKeys[i]);
    return it == obj.end() ? nullptr : &*it;
  });
}

Expected<UploadBytesArgs, std::string> finish(std::span<const std::uint8_t> view,
                                              std::shared_ptr<const std::vector<std::uint8_t>> owned,
                                              UploadBytesMeta meta) {
  // Moving `owned` hands over the pointer and leaves the buffer where it is, so `view` stays
  // valid.
  UploadBytesArgs args{view, std::move(owned), std::move(meta), std::nullopt};
  // A content type that cannot stand in a header does not fail the parse. The arguments are
  // returned complete, with the error stored for the caller to act on.
  if (!rt::is_ascii_field_value(args.meta.content_type)) {
    args.deferred_error = "invalid_argument: contentType is not valid";
  }
  return args;
}

}  // namespace

std::shared_ptr<const std::vector<std::uint8_t>> take_bytes(UploadBytesArgs& args) {
  // Owned bytes are shared without copying. A borrowed view is copied in full here, so a size
  // limit has to be checked before this call.
  if (args.owned) return args.owned;
  return std::make_shared<const std::vector<std::uint8_t>>(args.bytes.begin(), args.bytes.end());
}

std::optional<UploadBytesMeta> parse_upload_bytes_meta(const std::string& text) {
  auto j = parse_refusing_duplicates(text);
  if (!j) return std::nullopt;
  if (j->is_object()) return meta_from_object(*j);
  // The array form has no names to go by, so it must have exactly seven entries, with null
  // standing for an optional value that is not given.
  if (j->is_array() && j->size() == kMetaKeys.size()) {
    return read_meta([&](std::size_t i) -> const Json* { return &(*j)[i]; });
  }
  return std::nullopt;
}

Expected<UploadBytesArgs, std::string> parse_upload_bytes_args(const fw::Invoke& call) {
  if (const auto* raw = call.raw_body()) {
    const std::string* header = rt::find_header(call.headers, kUploadHeader);
    // Checked while still encoded; the decoded text may hold characters that a header value
    // cannot.
    if (!header || !rt::is_ascii_field_value(*header)) {
      return make_unexpected(std::string("invalid_argument: upload_bytes needs x-nuvra-upload"));
    }
    auto meta = parse_upload_bytes_meta(local_files::percent_decode(*header));
    if (!meta) return make_unexpected(std::string("invalid_argument: x-nuvra-upload is not valid"));
    return finish(std::span<const std::uint8_t>(raw->data(), raw->size()), nullptr, std::move(*meta));
  }
  const std::string refused = "invalid_argument: upload_bytes arguments are not valid";
  const Json& body = *call.json_body();
  if (!body.is_object()) return make_unexpected(refused);
  auto bytes_it = body.find("bytes");
  if (bytes_it != body.end() && bytes_it->is_binary()) {
    // Read as bytes by the bridge: used in place, copied only within the limit.
    auto meta = meta_from_object(body);
    if (!meta) return make_unexpected(refused);
    const auto& b = bytes_it->get_binary();
    return finish(std::span<const std::uint8_t>(b.data(), b.size()), nullptr, std::move(*meta));
  }
  if (bytes_it == body.end() || !bytes_it->is_array()) return make_unexpected(refused);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  bytes->reserve(bytes_it->size());
  for (const auto& b : *bytes_it) {
    // The range is tested on the 64-bit value before narrowing, as 256 would otherwise turn into
    // 0. One bad element refuses the whole call.
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return make_unexpected(refused);
    bytes->push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  auto meta = meta_from_object(body);
  if (!meta) return make_unexpected(refused);
  // Taken before `bytes` is moved from, since the pointer is null afterwards.
  std::span<const std::uint8_t> view(bytes->data(), bytes->size());
  return finish(view, std::move(bytes), std::move(*meta));
}

}  // namespace nuvra::media_upload
