#include "media_upload/commands.h"

#include "framework/app.h"
#include "gateway/api/state.h"
#include "local_files/state.h"
#include "media_upload/flow.h"
#include "media_upload/multipart_upload.h"
#include "media_upload/registry.h"
#include "media_upload/sources.h"
#include "media_upload/upload_bytes_args.h"
#include "runtime/text.h"

namespace nuvra::media_upload {

namespace {

template <class T>
std::shared_ptr<T> state_of(fw::CommandCall& call) {
  return call.app().state().get<T>();
}

void answer(fw::CommandCall& call, Expected<UploadAnswer, std::string> outcome) {
  if (outcome) {
    call.resolve(gateway::api_response_json(*outcome));
  } else {
    call.reject_text(std::move(outcome.error()));
  }
}

std::string token_of(fw::CommandCall& call) { return build_token(call.opt_text("bearer"), call.opt_text("apiKey")); }

void run(fw::CommandCall& call, ResolvedUpload upload, std::optional<std::string> upload_id, std::string api_base,
         std::string token, std::optional<fw::Channel> channel) {
  auto origins = state_of<gateway::ApiOrigins>(call);
  auto uploads = state_of<UploadState>(call);
  if (!origins || !uploads) return call.reject_text(fw::kBackgroundTaskFailed);
  UploadRequest req{std::move(upload), std::move(upload_id), std::move(api_base), std::move(token), std::move(channel)};
  answer(call, run_upload(*origins, *uploads, std::move(req)));
}

void path_upload(fw::CommandCall& call, bool streaming) {
  auto files = state_of<local_files::LocalFiles>(call);
  if (!files) return call.reject_text(fw::kBackgroundTaskFailed);
  auto cap = effective_cap(call.opt_count("maxBytes"), kFileCap);
  auto resolved = resolve_upload_path(*files, call.text("path"), cap);
  if (!resolved) return call.reject_text(std::move(resolved.error()));
  std::optional<fw::Channel> channel;
  if (streaming) channel = call.channel("onEvent");
  run(call, std::move(*resolved), call.opt_text("uploadId"), call.text("apiBase"), token_of(call), std::move(channel));
}

// upload_chosen_file: the credential first (no dialog without one), then the
// open dialog; the picked file is not added to the chosen files.
void chosen_file_upload(fw::CommandCall& call, bool streaming) {
  std::string token = token_of(call);
  if (rt::is_blank(token)) return call.reject_text(kNoCredential);
  auto cap = effective_cap(call.opt_count("maxBytes"), kFileCap);
  auto path = pick_one_file(call);
  if (!path) return call.reject_text(std::move(path.error()));
  if (!*path) return call.resolve(nullptr);
  auto resolved = resolve_upload_file(**path, cap);
  if (!resolved) return call.reject_text(std::move(resolved.error()));
  std::optional<fw::Channel> channel;
  if (streaming) channel = call.channel("onEvent");
  run(call, std::move(*resolved), call.opt_text("uploadId"), call.text("apiBase"), std::move(token),
      std::move(channel));
}

}  // namespace

void upload_path(fw::CommandCall& call) { path_upload(call, false); }
void upload_path_stream(fw::CommandCall& call) { path_upload(call, true); }
void upload_media_file(fw::CommandCall& call) { chosen_file_upload(call, false); }
void upload_media_file_stream(fw::CommandCall& call) { chosen_file_upload(call, true); }

void upload_bytes(fw::CommandCall& call) {
  auto args = parse_upload_bytes_args(call.invoke());
  if (!args) return call.reject_text(std::move(args.error()));
  auto cap = effective_cap(args->meta.max_bytes, kBytesCap);
  if (args->bytes.empty() || args->bytes.size() > cap) {
    return call.reject_text("Choose an image smaller than " + limit_text(cap));
  }
  if (args->deferred_error) return call.reject_text(std::move(*args->deferred_error));
  auto bytes = take_bytes(*args);
  auto& meta = args->meta;
  ResolvedUpload upload{meta.file_name, meta.content_type, UploadSource::bytes(bytes), bytes->size()};
  run(call, std::move(upload), std::move(meta.upload_id), std::move(meta.api_base),
      build_token(meta.bearer, meta.api_key), std::nullopt);
}

void upload_file(fw::CommandCall& call) {
  auto origins = state_of<gateway::ApiOrigins>(call);
  if (!origins) return call.reject_text(fw::kBackgroundTaskFailed);
  MultipartUpload req{call.text("url"), token_of(call), effective_cap(call.opt_count("maxBytes"), kFileCap)};
  auto outcome = upload_file_multipart(call, *origins, req);
  if (!outcome) return call.reject_text(std::move(outcome.error()));
  if (!*outcome) return call.resolve(nullptr);
  call.resolve(gateway::api_response_json(**outcome));
}

void upload_cancel(fw::CommandCall& call) {
  auto uploads = state_of<UploadState>(call);
  call.resolve(uploads && cancel_upload(*uploads->registry, call.text("uploadId")));
}

void upload_provide_bearer(fw::CommandCall& call) {
  auto uploads = state_of<UploadState>(call);
  call.resolve(uploads && provide_bearer(*uploads->registry, call.text("uploadId"), call.text("bearer")));
}

}  // namespace nuvra::media_upload
