// Arguments of the raw-body commands `save_bytes` and `save_export_file`: the
// bytes come as the raw request body (used in place, never copied) with the
// file name percent-encoded in "x-nuvra-file-name"; `save_export_file` also
// takes the older JSON form {fileName, bytes}.
#pragma once

#ifndef NUVRA_BUILDING_LOCAL_FILES
#error "local_files/raw_args.h is private to nuvra_local_files"
#endif

#include <cstdint>
#include <span>
#include <string>

#include "framework/command_error.h"
#include "framework/invoke.h"
#include "runtime/expected.h"

namespace nuvra::local_files {

inline constexpr const char* kFileNameHeader = "x-nuvra-file-name";
inline constexpr const char* kInvalidExportName = "Invalid export filename";

struct FileBody {
  std::string name;                // percent-decoded, not sanitised
  const fw::Bytes* raw = nullptr;  // bytes in the call: a raw body, or the JSON form's as the bridge read them
  fw::Bytes owned;                 // the bytes of the JSON form

  std::span<const std::uint8_t> bytes() const { return raw ? std::span<const std::uint8_t>(*raw) : owned; }
};

// Raw body only (invalid_argument "save_bytes takes raw bytes"); an absent,
// unusable or undecodable header gives the name "nuvra".
Expected<FileBody, fw::CommandError> save_bytes_args(const fw::InvokeBody& body, const fw::Headers& headers);

// Raw body with a usable header ("Invalid export filename" otherwise), or
// the JSON {fileName, bytes} (the reader's description of what is wrong).
Expected<FileBody, std::string> save_export_args(const fw::InvokeBody& body, const fw::Headers& headers);

}  // namespace nuvra::local_files
