#include "local_files/media_read.h"

#include <cerrno>

#include "runtime/fd.h"

namespace nuvra::local_files {

namespace {

fw::CommandError read_failed() { return fw::CommandError::make("io", "could not read the file"); }

}  // namespace

fw::CommandError too_large(std::uint64_t limit) {
  return fw::CommandError::make("too_large", "larger than " + std::to_string(limit) + " bytes");
}

Expected<fw::Bytes, fw::CommandError> read_file_limited(const std::filesystem::path& path, std::uint64_t limit) {
  // The path was canonical when it was chosen, so a link met on it now was
  // swapped in since. Only a regular file has a size to check before
  // reading: a device or a FIFO could give bytes without end.
  auto file = rt::open_checked(path, {limit});
  if (!file) {
    if (file.error().kind == rt::OpenError::Kind::too_large) return make_unexpected(too_large(limit));
    return make_unexpected(read_failed());
  }
  // The known size, plus one byte that tells a file that grew.
  fw::Bytes out;
  if (auto r = rt::read_all(file->fd.get(), out, limit, file->size); !r) {
    return make_unexpected(r.error() == EFBIG ? too_large(limit) : read_failed());
  }
  return out;
}

}  // namespace nuvra::local_files
