#include "media_upload/commands.h"

#include "framework/app.h"
#include "framework/unavailable.h"
#include "media_upload/registry.h"

namespace nuvra::media_upload {

namespace {

std::shared_ptr<UploadState> upload_state(fw::CommandCall& call) { return call.app().state().get<UploadState>(); }

}  // namespace

void upload_file(fw::CommandCall& call) { fw::reject_unavailable(call); }
void upload_path(fw::CommandCall& call) { fw::reject_unavailable(call); }
void upload_path_stream(fw::CommandCall& call) { fw::reject_unavailable(call); }
void upload_media_file(fw::CommandCall& call) { fw::reject_unavailable(call); }
void upload_media_file_stream(fw::CommandCall& call) { fw::reject_unavailable(call); }
void upload_bytes(fw::CommandCall& call) { fw::reject_unavailable(call); }

void upload_cancel(fw::CommandCall& call) {
  auto uploads = upload_state(call);
  call.resolve(uploads && cancel_upload(*uploads->registry, call.text("uploadId")));
}

void upload_provide_bearer(fw::CommandCall& call) {
  auto uploads = upload_state(call);
  call.resolve(uploads && provide_bearer(*uploads->registry, call.text("uploadId"), call.text("bearer")));
}

}  // namespace nuvra::media_upload
