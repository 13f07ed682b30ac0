// The compiled-in table of MIME types by file extension for uploads, matched
// without regard to ASCII case. Our own table rather than the system's
// mime.types, whose choices differ from what the service expects.
#pragma once

#ifndef NUVRA_BUILDING_MEDIA_UPLOAD
#error "media_upload/mime_types.h is private to nuvra_media_upload"
#endif

#include <optional>
#include <string>
#include <string_view>

namespace nuvra::media_upload {

inline constexpr const char* kOctetStream = "application/octet-stream";

// The MIME type for an extension (without the dot), or none.
std::optional<std::string_view> mime_type_for_extension(std::string_view extension);

// The content type of a file name: the table's type for its extension (the
// text after the last "." that is not the first character), or
// "application/octet-stream" without an extension, for one that is not
// UTF-8 or one the table does not know.
std::string content_type_for_name(std::string_view file_name);

}  // namespace nuvra::media_upload
