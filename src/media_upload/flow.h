// The upload flow every upload command ends in: register the id, wait for
// one of three transfer slots, ask the API for a presigned URL, stream the
// bytes there with a PUT, record the asset and answer its URL. Uploads past
// the three slots wait in arrival order. Failures the
// service causes resolve with status 502 {"error": …}; failures of the
// request itself reject with a fixed text. Cancellation is honoured at every
// wait up to the record request, which then runs to its end.
#pragma once

#ifndef NUVRA_BUILDING_MEDIA_UPLOAD
#error "media_upload/flow.h is private to nuvra_media_upload"
#endif

#include <optional>
#include <string>

#include "framework/invoke.h"
#include "gateway/api/state.h"
#include "gateway/download/url_policy.h"
#include "media_upload/api_calls.h"
#include "media_upload/hooks.h"
#include "media_upload/sources.h"
#include "media_upload/state.h"
#include "media_upload/upload_body.h"
#include "runtime/expected.h"
#include "runtime/task.h"

namespace nuvra::media_upload {

inline constexpr const char* kPresignPath = "/v1/assets/uploads/presign";
inline constexpr const char* kRecordPath = "/v1/assets/uploads/record";
inline constexpr const char* kIncompletePresign = "Upload authorization was incomplete";
inline constexpr const char* kNoUrl = "Upload returned no URL";
inline constexpr const char* kPutFailed = "Could not upload the file";

struct UploadRequest {
  ResolvedUpload upload;
  std::optional<std::string> upload_id;
  std::string api_base;
  std::string token;
  std::optional<fw::Channel> channel;
};

// The whole flow for one upload (run_upload): a task that holds no thread
// while it waits for its slot, a bearer or the network. The states outlive it.
rt::Task<Expected<UploadAnswer, std::string>> run_upload(gateway::api::ApiOrigins& origins, UploadState& uploads,
                                                         UploadRequest req);

// Presign, transfer and record, once the upload holds a slot. What it is
// given by reference outlives the task.
rt::Task<Expected<UploadAnswer, std::string>> upload_via_presign(const ResolvedUpload& upload,
                                                                 const gateway::api::ApiOriginsRecord& snapshot,
                                                                 const gateway::download::UrlPolicy& media_policy,
                                                                 const std::string& api_base, const std::string& token,
                                                                 const UploadHooks& hooks,
                                                                 const rt::CancelToken& cancel);

// {502, {"error": message}, no headers}
UploadAnswer json_error_object(const std::string& message);

}  // namespace nuvra::media_upload
