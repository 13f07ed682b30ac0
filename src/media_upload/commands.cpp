/*
 * Reads each upload command's arguments, obtains a checked source and settles the call with the
 * result. Path, chosen-file and byte uploads differ in where the content comes from, then meet in
 * run, which finds the shared state and awaits run_upload. The multipart upload_file goes its own
 * way with only the API origins, and the two control commands act on the registry alone. Refusals
 * are sent as reject texts before any upload is started.
 */
#include "media_upload/commands.h"

#include "framework/app.h"
#include "gateway/api/state.h"
#include "local_files/state.h"
#include "media_upload/flow.h"
#include "media_upload/multipart_upload.h"
#include "media_upload/registry.h"
#include "media_upload/sources.h"
#include "media_upload/upload_bytes_args.h"
#include "runtime/runtime.h"
#include "runtime/text.h"

namespace nuvra::media_upload {

namespace {

template <class T>
std::shared_ptr<T> state_of(fw::CommandCall& call) {
  // The result can be null, which callers test before use.
  return call.app().state().get<T>();
}

void answer(fw::CommandCall& call, Expected<UploadAnswer, std::string> outcome) {
  // An HTTP error from the service is still an answer: a 404 resolves the call with that response,
  // and only a failure without a response rejects it.
  if (outcome) {
    call.resolve(gateway::api::api_response_json(*outcome));
  } else {
    call.reject_text(std::move(outcome.error()));
  }
}

std::string token_of(fw::CommandCall& call) { return build_token(call.opt_text("bearer"), call.opt_text("apiKey")); }

rt::Task<void> run(fw::CommandCall& call, ResolvedUpload upload, std::optional<std::string> upload_id,
                   std::string api_base, std::string token, std::optional<fw::Channel> channel) {
  auto origins = state_of<gateway::api::ApiOrigins>(call);
  auto uploads = state_of<UploadState>(call);
  // Both shared pointers stay in this coroutine's frame, which keeps the objects alive while
  // run_upload works with references to them.
  if (!origins || !uploads) co_return call.reject_text(fw::kBackgroundTaskFailed);
  UploadRequest req{std::move(upload), std::move(upload_id), std::move(api_base), std::move(token), std::move(channel)};
  answer(call, co_await run_upload(*origins, *uploads, std::move(req)));
}

rt::Task<void> path_upload(fw::CommandCall& call, bool streaming) {
  auto files = state_of<local_files::LocalFiles>(call);
  if (!files) co_return call.reject_text(fw::kBackgroundTaskFailed);
  auto cap = effective_cap(call.opt_count("maxBytes"), kFileCap);
  // Opened and checked on the blocking pool: a slow disk holds no task.
  auto resolved = co_await rt::blocking([&] { return resolve_upload_path(*files, call.text("path"), cap); });
  if (!resolved) co_return call.reject_text(std::move(resolved.error()));
  std::optional<fw::Channel> channel;
  // The channel is taken only after the file is accepted, so a refused path rejects without
  // touching it.
  if (streaming) channel = call.channel("onEvent");
  co_await run(call, std::move(*resolved), call.opt_text("uploadId"), call.text("apiBase"), token_of(call),
               std::move(channel));
}

// upload_chosen_file: the credential first (no dialog without one), then the
// open dialog; the picked file is not added to the chosen files.
rt::Task<void> chosen_file_upload(fw::CommandCall& call, bool streaming) {
  std::string token = token_of(call);
  if (rt::is_blank(token)) co_return call.reject_text(kNoCredential);
  auto cap = effective_cap(call.opt_count("maxBytes"), kFileCap);
  auto path = co_await pick_one_file(call);
  if (!path) co_return call.reject_text(std::move(path.error()));
  // The outer result is a failure and the inner one a choice: no path means nothing was picked,
  // which resolves with null and is no error.
  if (!*path) co_return call.resolve(nullptr);
  auto resolved = co_await rt::blocking([&] { return resolve_upload_file(**path, cap); });
  if (!resolved) co_return call.reject_text(std::move(resolved.error()));
  std::optional<fw::Channel> channel;
  if (streaming) channel = call.channel("onEvent");
  co_await run(call, std::move(*resolved), call.opt_text("uploadId"), call.text("apiBase"), std::move(token),
               std::move(channel));
}

}  // namespace

// Each pair below shares one body; the flag only decides whether the onEvent channel is opened for
// events.
rt::Task<void> upload_path(fw::CommandCall& call) { return path_upload(call, false); }
rt::Task<void> upload_path_stream(fw::CommandCall& call) { return path_upload(call, true); }
rt::Task<void> upload_media_file(fw::CommandCall& call) { return chosen_file_upload(call, false); }
rt::Task<void> upload_media_file_stream(fw::CommandCall& call) { return chosen_file_upload(call, true); }

rt::Task<void> upload_bytes(fw::CommandCall& call) {
  auto args = parse_upload_bytes_args(call.invoke());
  if (!args) co_return call.reject_text(std::move(args.error()));
  auto cap = effective_cap(args->meta.max_bytes, kBytesCap);
  // Empty content gets the same text as content that is too large. The cap itself is allowed: with
  // a cap of 100, 100 bytes pass and 101 are refused.
  if (args->bytes.empty() || args->bytes.size() > cap) {
    co_return call.reject_text("Choose an image smaller than " + limit_text(cap));
  }
  // Held back until the size test is done, so arguments with both faults are answered with the
  // size text.
  if (args->deferred_error) co_return call.reject_text(std::move(*args->deferred_error));
  auto bytes = take_bytes(*args);
  auto& meta = args->meta;
  ResolvedUpload upload{meta.file_name, meta.content_type, UploadSource::bytes(bytes), bytes->size()};
  // The bytes command has no streaming form, so it passes no channel and the page gets no events.
  co_await run(call, std::move(upload), std::move(meta.upload_id), std::move(meta.api_base),
               build_token(meta.bearer, meta.api_key), std::nullopt);
}

rt::Task<void> upload_file(fw::CommandCall& call) {
  auto origins = state_of<gateway::api::ApiOrigins>(call);
  if (!origins) co_return call.reject_text(fw::kBackgroundTaskFailed);
  MultipartUpload req{call.text("url"), token_of(call), effective_cap(call.opt_count("maxBytes"), kFileCap)};
  auto outcome = co_await upload_file_multipart(call, *origins, std::move(req));
  if (!outcome) co_return call.reject_text(std::move(outcome.error()));
  // As with the chosen file, an outcome without a response resolves with null.
  if (!*outcome) co_return call.resolve(nullptr);
  call.resolve(gateway::api::api_response_json(**outcome));
}

void upload_cancel(fw::CommandCall& call) {
  auto uploads = state_of<UploadState>(call);
  // Missing state gives false, as does cancel_upload when it reports false; this command does not
  // reject.
  call.resolve(uploads && cancel_upload(*uploads->registry, call.text("uploadId")));
}

void upload_provide_bearer(fw::CommandCall& call) {
  auto uploads = state_of<UploadState>(call);
  call.resolve(uploads && provide_bearer(*uploads->registry, call.text("uploadId"), call.text("bearer")));
}

}  // namespace nuvra::media_upload
