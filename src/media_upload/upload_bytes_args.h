// The arguments of upload_bytes: the raw body with the metadata as
// percent-encoded JSON in the header "x-nuvra-upload", or the older JSON form
// with the bytes under "bytes" beside the metadata keys.
#pragma once

#ifndef NUVRA_BUILDING_MEDIA_UPLOAD
#error "media_upload/upload_bytes_args.h is private to nuvra_media_upload"
#endif

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/invoke.h"
#include "runtime/expected.h"

namespace nuvra::media_upload {

inline constexpr const char* kUploadHeader = "x-nuvra-upload";

struct UploadBytesMeta {
  std::string api_base;
  std::optional<std::string> bearer;
  std::optional<std::string> api_key;
  std::string file_name;
  std::string content_type;
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::string> upload_id;
};

struct UploadBytesArgs {
  // The raw body as it arrived or the JSON form's bytes as the bridge read
  // them (views into the call), or the bytes of an array built elsewhere.
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const std::vector<std::uint8_t>> owned;
  UploadBytesMeta meta;
  // A refusal read from the arguments that applies after the size check:
  // a content type that cannot be sent as a header value.
  std::optional<std::string> deferred_error;
};

// The metadata's JSON text: an object (unknown keys ignored, a known key
// given twice refused) or an array of the seven values in order.
std::optional<UploadBytesMeta> parse_upload_bytes_meta(const std::string& text);

// parse_upload_bytes_args: the texts of the three argument failures. The
// answer may point into `call`'s body.
Expected<UploadBytesArgs, std::string> parse_upload_bytes_args(const fw::Invoke& call);

}  // namespace nuvra::media_upload

namespace nuvra::media_upload {
// The bytes to upload as a shared buffer (one copy for a raw body).
std::shared_ptr<const std::vector<std::uint8_t>> take_bytes(UploadBytesArgs& args);
}  // namespace nuvra::media_upload
