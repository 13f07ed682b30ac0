/*
 * Streams an upload's bytes in bounded chunks from either a descriptor or a shared byte vector.
 * open() fixes the total and picks the source; next_chunk() then advances `sent_`, which serves as
 * the read position for both sources, so rewind() needs no seek.
 */
#include "media_upload/upload_body.h"

#include <fcntl.h>

#include <cstring>

namespace nuvra::media_upload {

Expected<UploadBody, std::string> UploadBody::open(const ResolvedUpload& upload, EventSink progress) {
  UploadBody body;
  body.total_ = upload.size;
  body.progress_ = std::move(progress);
  if (const auto* file = std::get_if<std::shared_ptr<const rt::Fd>>(&upload.source.value)) {
    // Covers both an empty pointer and a descriptor that is not open.
    if (!*file || !**file) return make_unexpected(std::string(kCouldNotReadFile));
    body.file_ = *file;
#ifdef POSIX_FADV_SEQUENTIAL
    (void)::posix_fadvise(body.file_->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  } else {
    body.bytes_ = std::get<std::shared_ptr<const std::vector<std::uint8_t>>>(upload.source.value);
    if (!body.bytes_) return make_unexpected(std::string(kCouldNotReadFile));
  }
  return body;
}

bool UploadBody::rewind() {
  sent_ = 0;
  return true;
}

Expected<std::span<const std::uint8_t>, std::string> UploadBody::next_chunk() {
  if (sent_ >= total_) return std::span<const std::uint8_t>{};
  const std::uint64_t len = std::min(total_ - sent_, kChunkSize);
  std::span<const std::uint8_t> chunk;
  if (file_) {
    buffer_.resize(kChunkSize);
    auto got = rt::pread_full(file_->get(), {buffer_.data(), std::size_t(len)}, sent_);
    if (!got) return make_unexpected(std::string(std::strerror(got.error())));
    // A short read fails outright, before `sent_` moves or progress is reported.
    if (*got < len) return make_unexpected(std::string(kEarlyEof));
    chunk = {buffer_.data(), std::size_t(len)};
  } else {
    // The shared bytes may be shorter than announced if a caller lied.
    if (bytes_->size() < sent_ + len) return make_unexpected(std::string(kEarlyEof));
    chunk = {bytes_->data() + sent_, std::size_t(len)};
  }
  sent_ += len;
  // After a rewind `sent_` can be below `last_reported_`; the first test stops the unsigned
  // subtraction from wrapping round and reporting progress again.
  if (sent_ > last_reported_ && (sent_ == total_ || sent_ - last_reported_ >= kProgressStep)) {
    last_reported_ = sent_;
    if (progress_) progress_(UploadEvent::progress(sent_, total_));
  }
  return chunk;
}

}  // namespace nuvra::media_upload
