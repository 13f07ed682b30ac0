/*
 * Creates the registry here, where the complete UploadRegistry type is included.
 */
#include "media_upload/state.h"

#include "media_upload/registry.h"

namespace nuvra::media_upload {

UploadState::UploadState() : registry(std::make_shared<UploadRegistry>()) {}

}  // namespace nuvra::media_upload
