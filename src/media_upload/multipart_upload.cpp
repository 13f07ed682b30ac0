/*
 * Posts one file chosen in the open dialog to an API URL as a multipart form. The origins, the
 * token and the request are checked before the dialog opens, so the user is not asked to pick a
 * file for a request that cannot be made. Then the path is resolved under the size cap, opened,
 * wrapped in a multipart body and sent. A failure at any step ends the task with that step's text,
 * and a dismissed dialog ends it with an empty answer.
 */
#include "media_upload/multipart_upload.h"

#include "gateway/api/api_origins.h"
#include "media_upload/multipart.h"
#include "media_upload/sources.h"
#include "platform/dialog.h"
#include "runtime/runtime.h"
#include "runtime/text.h"

namespace nuvra::media_upload {

rt::Task<Expected<std::optional<std::filesystem::path>, std::string>> pick_one_file(const fw::CommandCall& call) {
  platform::DialogRequest req;
  req.kind = platform::DialogRequest::Kind::OpenFile;
  auto answer = co_await call.show_dialog(req);
  if (!answer) co_return std::optional<std::filesystem::path>{};
  // Exactly one absolute path is accepted. An embedded NUL is refused because system calls would
  // end the path there and open a different file.
  if (answer->size() != 1 || answer->front().empty() || answer->front().front() != '/' ||
      answer->front().find('\0') != std::string::npos) {
    co_return make_unexpected(std::string("Could not open that file"));
  }
  co_return std::optional<std::filesystem::path>(answer->front());
}

rt::Task<Expected<std::optional<UploadAnswer>, std::string>> upload_file_multipart(const fw::CommandCall& call,
                                                                                   gateway::api::ApiOrigins& origins,
                                                                                   MultipartUpload req) {
  auto snapshot = gateway::api::snapshot_api_origins(origins);
  if (!snapshot) co_return make_unexpected(snapshot.error());
  if (rt::is_blank(req.token)) co_return make_unexpected(std::string(kNoCredential));
  auto request = prepare_api_request(*snapshot, "POST", req.url, req.token);
  if (!request) co_return make_unexpected(request.error());
  auto path = co_await pick_one_file(call);
  if (!path) co_return make_unexpected(path.error());
  if (!*path) co_return std::optional<UploadAnswer>{};
  // File system work may block, so it runs through rt::blocking. The lambda may capture by
  // reference because this task is suspended until it finishes, which keeps path and req alive.
  auto upload = co_await rt::blocking([&] { return resolve_upload_file(**path, req.cap); });
  if (!upload) co_return make_unexpected(upload.error());
  auto file = UploadBody::open(*upload, {});
  if (!file) co_return make_unexpected(file.error());
  MultipartBody body("file", upload->name, upload->content_type, std::move(*file));
  auto answer = co_await send_multipart(std::move(*request), std::move(body));
  if (!answer) co_return make_unexpected(answer.error());
  co_return std::optional<UploadAnswer>(std::move(*answer));
}

}  // namespace nuvra::media_upload
