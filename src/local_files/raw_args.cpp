/*
 * Turns the bodies of two save commands into a file name and its bytes. save_bytes_args takes raw
 * bytes only and falls back to a default name; save_export_args takes raw bytes with a required
 * name header, or JSON that carries both. Raw and binary bytes are pointed to through `raw`, so
 * the request body must outlive the result, while JSON number arrays are decoded into `owned`.
 */
#include "local_files/raw_args.h"

#include "framework/command_args.h"
#include "local_files/name_rules.h"
#include "local_files/sanitize.h"
#include "runtime/headers.h"
#include "runtime/text.h"

namespace nuvra::local_files {

namespace {

// The name of a usable header, or nullopt when it is absent or unusable.
std::optional<std::string> header_name(const fw::Headers& headers) {
  const std::string* v = rt::find_header(headers, kFileNameHeader);
  if (!v || !rt::is_ascii_field_value(*v)) return std::nullopt;
  // A malformed escape still yields the fallback name, so an export named "%zz" goes ahead while
  // one without the header is refused.
  return percent_decode(*v);
}

Expected<fw::Bytes, std::string> byte_values(const fw::Json& v) {
  if (!v.is_array()) return make_unexpected(fw::invalid_type_text(v, "a sequence"));
  fw::Bytes out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // The first element that is not a whole number from 0 to 255 fails the whole list: [1, 256]
    // gives an error, not one byte.
    auto u = fw::read_unsigned(e, 255, "u8");
    if (!u) return make_unexpected(u.error());
    out.push_back(std::uint8_t(*u));
  }
  return out;
}

Expected<FileBody, std::string> legacy_export(const fw::Json& j) {
  const fw::Json* name = nullptr;
  const fw::Json* bytes = nullptr;
  // An array is read by position, name then bytes, and must have exactly two elements; an object
  // is read by key, and its other keys are ignored.
  if (j.is_array()) {
    if (j.size() != 2) {
      return make_unexpected("invalid length " + std::to_string(j.size()) +
                             ", expected struct LegacyExport with 2 elements");
    }
    name = &j[0];
    bytes = &j[1];
  } else if (j.is_object()) {
    if (auto it = j.find("fileName"); it != j.end()) name = &*it;
    if (auto it = j.find("bytes"); it != j.end()) bytes = &*it;
    if (!name) return make_unexpected(std::string("missing field `fileName`"));
    if (!bytes) return make_unexpected(std::string("missing field `bytes`"));
  } else {
    return make_unexpected(fw::invalid_type_text(j, "struct LegacyExport"));
  }
  if (!name->is_string()) return make_unexpected(fw::invalid_type_text(*name, "a string"));
  if (bytes->is_binary()) {
    // Read as bytes by the bridge: used in place.
    FileBody out;
    out.name = name->get<std::string>();
    // The cast to a const reference makes no copy, so the pointer leads into `j` and is valid only
    // as long as it.
    out.raw = &static_cast<const fw::Bytes&>(bytes->get_binary());
    return out;
  }
  auto b = byte_values(*bytes);
  if (!b) return make_unexpected(b.error());
  FileBody out;
  out.name = name->get<std::string>();
  out.owned = std::move(*b);
  return out;
}

}  // namespace

Expected<FileBody, fw::CommandError> save_bytes_args(const fw::InvokeBody& body, const fw::Headers& headers) {
  const fw::Bytes* raw = std::get_if<fw::Bytes>(&body);
  if (!raw) return make_unexpected(fw::CommandError::make("invalid_argument", "save_bytes takes raw bytes"));
  FileBody out;
  out.name = header_name(headers).value_or(kFallbackName);
  out.raw = raw;
  return out;
}

Expected<FileBody, std::string> save_export_args(const fw::InvokeBody& body, const fw::Headers& headers) {
  if (const fw::Json* j = std::get_if<fw::Json>(&body)) {
    return legacy_export(*j);
  }
  auto name = header_name(headers);
  if (!name) return make_unexpected(std::string(kInvalidExportName));
  FileBody out;
  out.name = std::move(*name);
  // JSON bodies have returned above; std::get would throw if the body held anything but bytes.
  out.raw = &std::get<fw::Bytes>(body);
  return out;
}

}  // namespace nuvra::local_files
