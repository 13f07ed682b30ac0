// upload_file: the user picks a file and it is posted as a one-part
// multipart form to an API URL, answering the service's response unchanged.
// No upload id, no slot, no cancellation, no presign.
#pragma once

#ifndef NUVRA_BUILDING_MEDIA_UPLOAD
#error "media_upload/multipart_upload.h is private to nuvra_media_upload"
#endif

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "framework/command_args.h"
#include "gateway/api/state.h"
#include "media_upload/api_calls.h"
#include "runtime/expected.h"
#include "runtime/task.h"

namespace nuvra::media_upload {

struct MultipartUpload {
  std::string url;
  std::string token;
  std::uint64_t cap;
};

// The answer, none when the dialog was dismissed, or a failure text.
rt::Task<Expected<std::optional<UploadAnswer>, std::string>> upload_file_multipart(const fw::CommandCall& call,
                                                                                   gateway::api::ApiOrigins& origins,
                                                                                   MultipartUpload req);

// Shows the call's open dialog for one file (no title, filters or folder):
// the local path, none when dismissed, "Could not open that file" for an
// answer that is not a local path.
rt::Task<Expected<std::optional<std::filesystem::path>, std::string>> pick_one_file(const fw::CommandCall& call);

}  // namespace nuvra::media_upload
