#include "framework/unavailable.h"
#include "media_upload/commands.h"

namespace nuvra::media_upload {

void upload_file(fw::CommandCall& call) { fw::reject_unavailable(call); }
void upload_path(fw::CommandCall& call) { fw::reject_unavailable(call); }
void upload_path_stream(fw::CommandCall& call) { fw::reject_unavailable(call); }
void upload_media_file(fw::CommandCall& call) { fw::reject_unavailable(call); }
void upload_media_file_stream(fw::CommandCall& call) { fw::reject_unavailable(call); }
void upload_bytes(fw::CommandCall& call) { fw::reject_unavailable(call); }
void upload_cancel(fw::CommandCall& call) { fw::reject_unavailable(call); }
void upload_provide_bearer(fw::CommandCall& call) { fw::reject_unavailable(call); }

}  // namespace nuvra::media_upload
