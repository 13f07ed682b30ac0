// The upload commands, as the dispatcher's table calls them.
#pragma once

#include "framework/command_args.h"
#include "runtime/task.h"

namespace nuvra::media_upload {

rt::Task<void> upload_file(fw::CommandCall& call);
rt::Task<void> upload_path(fw::CommandCall& call);
rt::Task<void> upload_path_stream(fw::CommandCall& call);
rt::Task<void> upload_media_file(fw::CommandCall& call);
rt::Task<void> upload_media_file_stream(fw::CommandCall& call);
rt::Task<void> upload_bytes(fw::CommandCall& call);
// These two are no tasks: they answer before returning, resolve with a boolean instead of
// rejecting, and act on another command's upload through the registry, found by its uploadId.
void upload_cancel(fw::CommandCall& call);
void upload_provide_bearer(fw::CommandCall& call);

}  // namespace nuvra::media_upload
