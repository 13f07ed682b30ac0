#include "media_upload/upload_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace nuvra::media_upload {

UploadBody::UploadBody(UploadBody&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      bytes_(std::move(o.bytes_)),
      buffer_(std::move(o.buffer_)),
      sent_(o.sent_),
      last_reported_(o.last_reported_),
      total_(o.total_),
      progress_(std::move(o.progress_)) {}

UploadBody& UploadBody::operator=(UploadBody&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    bytes_ = std::move(o.bytes_);
    buffer_ = std::move(o.buffer_);
    sent_ = o.sent_;
    last_reported_ = o.last_reported_;
    total_ = o.total_;
    progress_ = std::move(o.progress_);
  }
  return *this;
}

UploadBody::~UploadBody() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<UploadBody, std::string> UploadBody::open(const ResolvedUpload& upload, EventSink progress) {
  UploadBody body;
  body.total_ = upload.size;
  body.progress_ = std::move(progress);
  if (const auto* path = upload.source.as_path()) {
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_unexpected(std::string(kCouldNotReadFile));
    body.fd_ = fd;
#ifdef POSIX_FADV_SEQUENTIAL
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  } else {
    body.bytes_ = std::get<std::shared_ptr<const std::vector<std::uint8_t>>>(upload.source.value);
    if (!body.bytes_) return make_unexpected(std::string(kCouldNotReadFile));
  }
  return body;
}

bool UploadBody::rewind() {
  if (fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) != 0) return false;
  sent_ = 0;
  return true;
}

Expected<std::span<const std::uint8_t>, std::string> UploadBody::next_chunk() {
  if (sent_ >= total_) return std::span<const std::uint8_t>{};
  const std::uint64_t len = std::min(total_ - sent_, kChunkSize);
  std::span<const std::uint8_t> chunk;
  if (fd_ >= 0) {
    buffer_.resize(kChunkSize);
    std::size_t got = 0;
    while (got < len) {
      ssize_t n = ::read(fd_, buffer_.data() + got, len - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return make_unexpected(std::string(std::strerror(errno)));
      }
      if (n == 0) return make_unexpected(std::string(kEarlyEof));
      got += std::size_t(n);
    }
    chunk = {buffer_.data(), std::size_t(len)};
  } else {
    // The shared bytes may be shorter than announced if a caller lied.
    if (bytes_->size() < sent_ + len) return make_unexpected(std::string(kEarlyEof));
    chunk = {bytes_->data() + sent_, std::size_t(len)};
  }
  sent_ += len;
  if (sent_ > last_reported_ && (sent_ == total_ || sent_ - last_reported_ >= kProgressStep)) {
    last_reported_ = sent_;
    if (progress_) progress_(UploadEvent::progress(sent_, total_));
  }
  return chunk;
}

}  // namespace nuvra::media_upload
