// The upload_bytes metadata reader fed any text: it never fails badly, and
// whatever it accepts reads back the same after writing it out again as an
// object and as the seven-value array.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/json.h"
#include "media_upload/upload_bytes_args.h"

using nuvra::fw::Json;
using nuvra::media_upload::parse_upload_bytes_meta;
using nuvra::media_upload::UploadBytesMeta;

namespace {

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

bool same(const UploadBytesMeta& a, const UploadBytesMeta& b) {
  return a.api_base == b.api_base && a.bearer == b.bearer && a.api_key == b.api_key && a.file_name == b.file_name &&
         a.content_type == b.content_type && a.max_bytes == b.max_bytes && a.upload_id == b.upload_id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto meta = parse_upload_bytes_meta(text);
  if (!meta) return 0;
  const Json max = meta->max_bytes ? Json(*meta->max_bytes) : Json();
  Json object = {{"apiBase", meta->api_base},       {"bearer", opt(meta->bearer)},       {"apiKey", opt(meta->api_key)},
                 {"fileName", meta->file_name},     {"contentType", meta->content_type}, {"maxBytes", max},
                 {"uploadId", opt(meta->upload_id)}};
  Json array = {meta->api_base,      opt(meta->bearer), opt(meta->api_key), meta->file_name, meta->content_type, max,
                opt(meta->upload_id)};
  for (const Json& j : {object, array}) {
    auto again = parse_upload_bytes_meta(j.dump(-1, ' ', false, Json::error_handler_t::strict));
    if (!again || !same(*meta, *again)) std::abort();
  }
  return 0;
}
