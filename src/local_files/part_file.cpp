#include "local_files/part_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <highwayhash/sip_hash.h>

#include "local_files/paths.h"
#include "local_files/utf8.h"

namespace nuvra::local_files {

namespace {

std::atomic<std::uint64_t> g_attempts{0};

void fill_random(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < size) {
    auto n = getrandom(p + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the key then holds whatever is left; names stay unique through the counter
    }
    got += std::size_t(n);
  }
}

void put_le(char* out, unsigned __int128 v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = char(std::uint8_t(v >> (8 * i)));
}

void hex16(std::string& out, std::uint64_t v) {
  static const char* hex = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 15]);
}

unsigned __int128 now_nanos() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

void fsync_dir(const fs::path& dir) {
  int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

}  // namespace

std::uint64_t random_u64(std::uint64_t counter, unsigned __int128 nanos, std::uint64_t selector) {
  highwayhash::SipHash13State::Key key = {0, 0};
  fill_random(key, sizeof key);
  char msg[32];
  put_le(msg, selector, 8);
  put_le(msg + 8, counter, 8);
  put_le(msg + 16, nanos, 16);
  return highwayhash::SipHash13(key, msg, sizeof msg);
}

std::string part_file_name(const fs::path& target, std::uint64_t a, std::uint64_t b) {
  std::string name = utf8::lossy(target.filename().native());
  if (name.empty() || name == "." || name == "..") name = "nuvra";
  std::string out = "." + name + ".";
  hex16(out, a);
  hex16(out, b);
  return out + kPartSuffix;
}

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
  if (fd_ < 0) return make_unexpected(system_error_text(EBADF));
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // Large bodies go in slices so that one call never exceeds what the
    // kernel writes at once.
    auto n = ::write(fd_, p, std::min<std::size_t>(left, std::size_t(1) << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = errno;
      discard();
      return make_unexpected(system_error_text(e));
    }
    p += n;
    left -= std::size_t(n);
  }
  return {};
}

Expected<void, std::string> PartFile::set_mode(unsigned mode) {
  if (fd_ < 0 || ::fchmod(fd_, mode) != 0) {
    auto e = fd_ < 0 ? EBADF : errno;
    discard();
    return make_unexpected(system_error_text(e));
  }
  return {};
}

Expected<void, std::string> PartFile::commit(const fs::path& target) {
  if (fd_ < 0) {
    discard();
    return make_unexpected(system_error_text(EBADF));
  }
  if (::fsync(fd_) != 0) {
    auto e = errno;
    discard();
    return make_unexpected(system_error_text(e));
  }
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    auto e = errno;
    discard();
    return make_unexpected(system_error_text(e));
  }
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    auto e = errno;
    discard();
    return make_unexpected(system_error_text(e));
  }
  path_.clear();
  fsync_dir(target.parent_path());
  return {};
}

Expected<PartFile, std::string> create_temp_part_file(const fs::path& target) {
  return create_temp_part_file(target, [&target] {
    std::uint64_t counter = g_attempts.fetch_add(1);
    auto nanos = now_nanos();
    return part_file_name(target, random_u64(counter, nanos, 0), random_u64(counter, nanos, 1));
  });
}

Expected<PartFile, std::string> create_temp_part_file(const fs::path& target,
                                                      const std::function<std::string()>& next_name) {
  const fs::path dir = target.parent_path();
  for (int attempt = 0; attempt < kPartAttempts; ++attempt) {
    fs::path p = dir / next_name();
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return PartFile(fd, p);
    if (errno == EEXIST) continue;
    return make_unexpected(system_error_text(errno));
  }
  return make_unexpected(std::string(kNoFreePartName));
}

Expected<void, std::string> write_file_atomically(const fs::path& target, std::span<const std::uint8_t> data) {
  auto part = create_temp_part_file(target);
  if (!part) return make_unexpected(part.error());
  if (auto w = part->write(data); !w) return w;
  return part->commit(target);
}

}  // namespace nuvra::local_files
