#include "local_files/part_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nuvra::local_files {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

std::string random_hex32() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    auto n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += std::size_t(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

void fsync_dir(const fs::path& dir) {
  int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

}  // namespace

PartFile::PartFile(PartFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) { o.path_.clear(); }

PartFile& PartFile::operator=(PartFile&& o) noexcept {
  if (this != &o) {
    discard();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

PartFile::~PartFile() { discard(); }

void PartFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Expected<void, std::string> PartFile::write(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    auto n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(errno_text(errno));
    }
    p += n;
    left -= std::size_t(n);
  }
  return {};
}

Expected<void, std::string> PartFile::commit(const fs::path& target) {
  if (fd_ < 0) return make_unexpected(std::string("the part file is closed"));
  if (::fsync(fd_) != 0) {
    auto e = errno;
    discard();
    return make_unexpected(errno_text(e));
  }
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    auto e = errno;
    discard();
    return make_unexpected(errno_text(e));
  }
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    auto e = errno;
    discard();
    return make_unexpected(errno_text(e));
  }
  path_.clear();
  fsync_dir(target.parent_path());
  return {};
}

Expected<PartFile, std::string> create_temp_part_file(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty()) name = "nuvra";
  const fs::path dir = target.parent_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path p = dir / ("." + name + "." + random_hex32() + kPartSuffix);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return PartFile(fd, p);
    if (errno == EEXIST) continue;
    return make_unexpected(errno_text(errno));
  }
  return make_unexpected(std::string("no free temporary file name"));
}

Expected<void, std::string> write_file_atomically(const fs::path& target, std::span<const std::uint8_t> data) {
  auto part = create_temp_part_file(target);
  if (!part) return make_unexpected(part.error());
  if (auto w = part->write(data); !w) return w;
  return part->commit(target);
}

}  // namespace nuvra::local_files
