// The upload's HTTP exchanges: JSON requests to the service's API through
// the shared API client (client-context headers and the bearer, only to a
// declared API origin), the streamed PUT of the bytes to the presigned
// storage URL (no credentials, no redirects followed), and the multipart
// POST of upload_file.
#pragma once

#ifndef NUVRA_BUILDING_MEDIA_UPLOAD
#error "media_upload/api_calls.h is private to nuvra_media_upload"
#endif

#include <cstdint>
#include <string>

#include "base/http/http_client.h"
#include "base/url/url.h"
#include "framework/json.h"
#include "gateway/api/api_request.h"
#include "gateway/api/api_response.h"
#include "gateway/api/state.h"
#include "media_upload/multipart.h"
#include "media_upload/upload_body.h"
#include "runtime/cancel.h"
#include "runtime/expected.h"
#include "runtime/task.h"

namespace nuvra::media_upload {

using UploadAnswer = gateway::api::ApiResponse;

// POST `url` with the compact JSON `body`; the whole answer, whatever its
// status. With a cancel token the wait races it (an answer that is ready
// wins) and a cancel gives kCancelledText. Other failures: the request
// builder's refusal ("host not allowed") or the HTTP client's error text.
rt::Task<Expected<UploadAnswer, std::string>> read_api_response(const gateway::api::ApiOriginsRecord& snapshot,
                                                                std::string url, std::string token, fw::Json body,
                                                                const rt::CancelToken* cancel);

enum class PutFailure { Cancelled, Failed };

// PUT the body to `target` with Content-Type and Content-Length only, and
// answer the status once the response head is in (its body is not read).
rt::Task<Expected<std::uint16_t, PutFailure>> put_upload(url::Url target, std::string content_type, UploadBody body,
                                                         const rt::CancelToken& cancel);

// A request to the API, not yet sent: the API-origin test ("host not
// allowed"), the client-context headers and, for a token that is not blank,
// "Authorization: Bearer {token}".
Expected<gateway::api::ApiRequest, std::string> prepare_api_request(const gateway::api::ApiOriginsRecord& snapshot,
                                                                    const std::string& method, const std::string& url,
                                                                    const std::string& token);

// Sends `req` with the multipart body streamed and answers the whole
// response, whatever its status; the HTTP client's error text otherwise.
rt::Task<Expected<UploadAnswer, std::string>> send_multipart(gateway::api::ApiRequest req, MultipartBody body);

}  // namespace nuvra::media_upload
