// Where an upload's bytes come from and the checks before it may start: the
// size caps and their limit texts, the token of the call's credentials, a
// local file (chosen in this run, or picked in a dialog now) and bytes sent
// with the call.
#pragma once

#ifndef NUVRA_BUILDING_MEDIA_UPLOAD
#error "media_upload/sources.h is private to nuvra_media_upload"
#endif

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "local_files/state.h"
#include "media_upload/upload_body.h"
#include "runtime/expected.h"

namespace nuvra::media_upload {

inline constexpr std::uint64_t kFileCap = 536870912;  // 512 MiB
inline constexpr std::uint64_t kBytesCap = 10485760;  // 10 MiB
inline constexpr const char* kNoCredential = "No credential configured";

// The smaller of the caller's limit and the command's cap.
std::uint64_t effective_cap(std::optional<std::uint64_t> max_bytes, std::uint64_t cap);

// "512 MB" for whole MiB multiples of at least 1 MiB, else "1000 bytes".
std::string limit_text(std::uint64_t cap);

// "bearer" when present (even blank), else "apiKey", else the empty text.
std::string build_token(const std::optional<std::string>& bearer, const std::optional<std::string>& api_key);

// A file on disk, opened once here and checked on its descriptor, which the
// transfer then reads: "Could not read file metadata" (missing), "Choose a
// file" (not a regular file), "Choose a file smaller than {limit}", or
// "Could not read the file" (it cannot be opened, or through a link where
// `links` refuses them). Links are followed for a file picked in a dialog.
Expected<ResolvedUpload, std::string> resolve_upload_file(const std::filesystem::path& path, std::uint64_t cap,
                                                          rt::Links links = rt::Links::follow);

// A file chosen in this run: the gate first ("busy: Nuvra is busy, try
// again"; "not_registered: that file was not chosen in this session"), then
// resolve_upload_file of its canonical path, after the lock is released. The
// path was canonical when chosen, so a link met on it now was swapped in
// since and is refused.
Expected<ResolvedUpload, std::string> resolve_upload_path(local_files::LocalFiles& files, const std::string& path,
                                                          std::uint64_t cap);

}  // namespace nuvra::media_upload
