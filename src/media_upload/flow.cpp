/*
 * Runs an upload in three steps: ask the API for a grant, PUT the bytes to the granted URL, then
 * record the result with the API. run_upload prepares this by fixing the origins and media policy,
 * registering the upload so that it can be cancelled, and waiting for a permit that limits how
 * many run at once. Failures take two forms: an error text, or an answer with an error status,
 * either the service's own or one made here.
 */
#include "media_upload/flow.h"

#include "gateway/api/api_origins.h"
#include "media_upload/registry.h"
#include "runtime/json_reader.h"
#include "runtime/text.h"

namespace nuvra::media_upload {

namespace {

using fw::Json;

// Invalid UTF-8 is replaced, because the default handler would throw on it.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A JSON object from a body text; null when it is not JSON or not an object.
Json parse_object(const std::string& text) {
  auto j = rt::read_json(text);
  return j && j->is_object() ? std::move(*j) : Json();
}

// The result points into obj and is valid only while obj lives unchanged; null covers a missing
// key and a value that is not a string.
const std::string* text_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

// Made to look like a service answer, so the caller resolves with it where an error text would
// reject.
UploadAnswer json_error_object(const std::string& message) {
  UploadAnswer a;
  a.status = 502;
  a.body = compact(Json{{"error", message}});
  return a;
}

rt::Task<Expected<UploadAnswer, std::string>> upload_via_presign(const ResolvedUpload& upload,
                                                                 const gateway::api::ApiOriginsRecord& snapshot,
                                                                 const gateway::download::UrlPolicy& media_policy,
                                                                 const std::string& api_base, const std::string& token,
                                                                 const UploadHooks& hooks,
                                                                 const rt::CancelToken& cancel) {
  const auto cancelled = [] { return make_unexpected(std::string(kCancelledText)); };
  if (rt::is_blank(token)) co_return make_unexpected(std::string(kNoCredential));
  if (cancel.is_cancelled()) co_return cancelled();
  const std::string base(rt::trim_trailing_slashes(api_base));

  // Presign.
  hooks.emit(UploadEvent::make_phase("presign"));
  // Asked for here and again before the record request, so the two requests may carry different
  // bearers.
  auto t1 = co_await await_bearer_or_cancel(hooks, cancel, token);
  if (!t1) co_return make_unexpected(t1.error());
  Json presign_body = {{"contentType", upload.content_type}, {"fileName", upload.name}, {"size", upload.size}};
  auto presign = co_await read_api_response(snapshot, base + kPresignPath, *t1, presign_body, &cancel);
  if (!presign) co_return make_unexpected(presign.error());
  // The service's refusal is passed on whole, as a value and not as an error, before any bytes are
  // transferred.
  if (presign->status >= 400) co_return std::move(*presign);
  Json grant = parse_object(presign->body);
  // Both pointers look into grant, which must stay untouched until the record step has used them.
  const std::string* upload_url = text_member(grant, "uploadUrl");
  const std::string* asset_url = text_member(grant, "assetUrl");
  if (!upload_url || !asset_url) co_return json_error_object(kIncompletePresign);
  // The URL comes from a response, so it has to pass the media policy before the bytes go to it.
  auto target = gateway::download::check_url_policy(media_policy, *upload_url);
  if (!target) co_return make_unexpected(target.error().code_message());

  // Transfer.
  auto body = UploadBody::open(upload, hooks.sink());
  if (!body) co_return make_unexpected(body.error());
  hooks.emit(UploadEvent::make_phase("upload"));
  hooks.emit(UploadEvent::progress(0, upload.size));
  if (cancel.is_cancelled()) co_return cancelled();
  auto put = co_await put_upload(*target, upload.content_type, std::move(*body), cancel);
  if (!put) {
    if (put.error() == PutFailure::Cancelled) co_return cancelled();
    co_return make_unexpected(std::string(kPutFailed));
  }
  // Redirects are not followed, so a 302 ends here as well, as a 502 answer with the text "Upload
  // failed: HTTP 302".
  if (*put < 200 || *put > 299) co_return json_error_object("Upload failed: HTTP " + std::to_string(*put));

  // Record: once sent it is not raced against a cancel, so the service
  // never sees a record request abandoned half-way.
  hooks.emit(UploadEvent::make_phase("record"));
  auto t2 = co_await await_bearer_or_cancel(hooks, cancel, token);
  if (!t2) co_return make_unexpected(t2.error());
  // The last point where a cancel stops the upload; the record request below gets no token, and
  // its outcome is returned even if a cancel arrives meanwhile.
  if (cancel.is_cancelled()) co_return cancelled();
  Json record_body = {
      {"contentType", upload.content_type}, {"fileName", upload.name}, {"filePath", *asset_url}, {"size", upload.size}};
  auto record = co_await read_api_response(snapshot, base + kRecordPath, *t2, record_body, nullptr);
  if (!record) co_return make_unexpected(record.error());
  if (record->status >= 400) co_return std::move(*record);
  Json recorded = parse_object(record->body);
  const std::string* url = text_member(recorded, "url");
  // The record's own url is preferred, then the grant's readUrl. A record reply that is not JSON
  // can therefore still end in success.
  if (!url) url = text_member(grant, "readUrl");
  if (!url) co_return json_error_object(kNoUrl);
  UploadAnswer done;
  // Success has one shape, 201 with only the url, whatever status below 400 the record request
  // had.
  done.status = 201;
  done.body = compact(Json{{"url", *url}});
  co_return done;
}

rt::Task<Expected<UploadAnswer, std::string>> run_upload(gateway::api::ApiOrigins& origins, UploadState& uploads,
                                                         UploadRequest req) {
  // Both are taken once, before registration, and serve the whole upload.
  auto snapshot = gateway::api::snapshot_api_origins(origins);
  if (!snapshot) co_return make_unexpected(snapshot.error());
  auto policy = gateway::api::effective_media_hosts(origins);
  if (!policy) co_return make_unexpected(policy.error());

  auto reg = register_upload(uploads.registry, std::move(req.upload_id));
  if (!reg) co_return make_unexpected(reg.error());
  UploadHooks hooks{reg->id, uploads.registry, std::move(req.channel)};
  const rt::CancelToken& cancel = reg->cancel;
  // A page that goes away cancels the upload that reports to it.
  rt::CancelRegistration page_gone;
  // The callback holds its own copy of the token. Without a channel there is no page to follow,
  // and the upload runs on.
  if (hooks.channel) page_gone = hooks.channel->on_closed([cancel] { cancel.cancel(); });
  if (cancel.is_cancelled()) co_return make_unexpected(std::string(kCancelledText));

  // A free permit is taken before the cancel signal is looked at again.
  rt::Semaphore::Permit permit;
  if (auto now = uploads.permits->try_acquire()) {
    permit = std::move(*now);
  } else {
    // The wait takes the token too, so an upload cancelled while queued ends without ever holding
    // a permit.
    auto waited = co_await uploads.permits->acquire(&cancel);
    if (!waited) co_return make_unexpected(std::string(kCancelledText));
    permit = std::move(*waited);
  }
  auto outcome = co_await upload_via_presign(req.upload, *snapshot, *policy, req.api_base, req.token, hooks, cancel);
  // The permit, the hooks and the registration go in this order.
  permit.release();
  page_gone.reset();
  hooks.channel.reset();
  reg->registration.release();
  co_return std::move(outcome);
}

}  // namespace nuvra::media_upload
