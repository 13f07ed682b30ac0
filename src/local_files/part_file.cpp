/*
 * Replaces files atomically: data goes into an exclusively created, randomly named file beside the
 * target, and a rename puts it in place. The order is create_temp_part_file, write, then commit;
 * write_file_atomically runs all three. A PartFile owns its descriptor and its name on disk: -1
 * means nothing is left to close, an empty name that nothing is left to unlink. Creation, rename
 * and removal go through the open folder's descriptor, so they stay in that folder even if its
 * path changes meanwhile.
 */
#include "local_files/part_file.h"

#include <fcntl.h>
#include <highwayhash/sip_hash.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "local_files/paths.h"
#include "local_files/utf8.h"

namespace nuvra::local_files {

namespace {

// Shared by the whole process, so two attempts at the same clock reading still hash different
// messages.
std::atomic<std::uint64_t> g_attempts{0};

void fill_random(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop continues after those already filled.
  while (got < size) {
    auto n = getrandom(p + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the key then holds whatever is left; names stay unique through the counter
    }
    got += std::size_t(n);
  }
}

// Least significant byte first, whatever the machine's own order: 0x0102 in two bytes gives 02 01.
void put_le(char* out, unsigned __int128 v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = char(std::uint8_t(v >> (8 * i)));
}

// Appends exactly 16 digits, leading zeros included, so two calls give the 32 of a part-file name;
// 255 becomes fourteen zeros and "ff".
void hex16(std::string& out, std::uint64_t v) {
  static const char* hex = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 15]);
}

unsigned __int128 now_nanos() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // A clock set before 1970 counts as 0, since a negative value would turn into a huge unsigned
  // one.
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

}  // namespace

std::uint64_t random_u64(std::uint64_t counter, unsigned __int128 nanos, std::uint64_t selector) {
  highwayhash::SipHash13State::Key key = {0, 0};
  fill_random(key, sizeof key);
  // Bytes 0 to 7 hold the selector, 8 to 15 the counter and 16 to 31 the time, so no byte is left
  // unset.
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

PartFile::PartFile(int fd, OpenFolder folder, std::string name, std::string target)
    : fd_(fd), folder_(std::move(folder)), name_(std::move(name)), target_(std::move(target)) {
  path_ = folder_.path() / name_;
}

PartFile::PartFile(PartFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      folder_(std::move(o.folder_)),
      name_(std::move(o.name_)),
      target_(std::move(o.target_)),
      path_(std::move(o.path_)) {
  // A moved-from string may keep its text. Without the clearing, the source's destructor could
  // unlink the file that now belongs to this object.
  o.name_.clear();
  o.path_.clear();
}

PartFile& PartFile::operator=(PartFile&& o) noexcept {
  if (this != &o) {
    // The file held so far goes first; otherwise its descriptor would leak and its part file stay
    // on disk.
    discard();
    fd_ = std::exchange(o.fd_, -1);
    folder_ = std::move(o.folder_);
    name_ = std::move(o.name_);
    target_ = std::move(o.target_);
    path_ = std::move(o.path_);
    o.name_.clear();
    o.path_.clear();
  }
  return *this;
}

PartFile::~PartFile() { discard(); }

// Can be repeated: both the descriptor and the name are reset, so the destructor does nothing
// after a failed write or a successful commit.
void PartFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!name_.empty()) ::unlinkat(folder_.fd(), name_.c_str(), 0);
  name_.clear();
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
      // Kept before discard(), whose close and unlinkat can overwrite errno.
      auto e = errno;
      discard();
      return make_unexpected(system_error_text(e));
    }
    // A short write is no error; the loop goes on with the rest.
    p += n;
    left -= std::size_t(n);
  }
  return {};
}

namespace {

// The replaced file's owner where the process may (its group alone when the
// owner is ours), then its permission bits; set-id bits only with the owner.
int take_over(int fd, const struct stat& old) {
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) return errno;
  bool owner_kept = mine.st_uid == old.st_uid && mine.st_gid == old.st_gid;
  if (!owner_kept) {
    if (::fchown(fd, old.st_uid, old.st_gid) == 0) {
      owner_kept = true;
    } else if (mine.st_uid == old.st_uid && ::fchown(fd, uid_t(-1), old.st_gid) == 0) {
      owner_kept = true;
    }
  }
  ::mode_t mode = old.st_mode & 07777;
  // Without the old owner, set-id bits would lend the wrong identity: 04755 becomes 0755.
  if (!owner_kept) mode &= ~::mode_t(S_ISUID | S_ISGID);
  // The mode comes after the owner because fchown can clear set-id bits.
  return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

}  // namespace

Expected<void, std::string> PartFile::commit() {
  // The error arrives as an argument, so errno is read before discard() can change it.
  auto fail = [this](int e) -> Expected<void, std::string> {
    discard();
    return make_unexpected(system_error_text(e));
  };
  if (fd_ < 0) return fail(EBADF);
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd_) != 0) return fail(errno);
  struct stat old {};
  // Only a regular file passes on its owner and mode. A link at the target is not followed here;
  // the rename replaces the link itself.
  if (::fstatat(folder_.fd(), target_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    if (int e = take_over(fd_, old)) return fail(e);
  }
  // Given up before closing: Linux frees the descriptor even when close fails, and a second close
  // in discard() could hit a number reused by another thread.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(errno);
  if (::renameat(folder_.fd(), name_.c_str(), folder_.fd(), target_.c_str()) != 0) return fail(errno);
  name_.clear();
  path_.clear();
  ::fsync(folder_.fd());
  return {};
}

namespace {

std::string next_part_name(const std::string& target) {
  // Both halves share one counter value and one time; selectors 0 and 1 make their messages
  // differ.
  std::uint64_t counter = g_attempts.fetch_add(1);
  auto nanos = now_nanos();
  return part_file_name(target, random_u64(counter, nanos, 0), random_u64(counter, nanos, 1));
}

std::string target_name_of(const fs::path& target) { return target.filename().native(); }

}  // namespace

Expected<PartFile, std::string> create_temp_part_file(const fs::path& target) {
  auto name = target_name_of(target);
  return create_temp_part_file(target, [name] { return next_part_name(name); });
}

Expected<PartFile, std::string> create_temp_part_file(const OpenFolder& folder, const std::string& target_name) {
  return create_temp_part_file(folder, target_name, [&] { return next_part_name(target_name); });
}

Expected<PartFile, std::string> create_temp_part_file(const fs::path& target,
                                                      const std::function<std::string()>& next_name) {
  auto folder = OpenFolder::open(target.parent_path());
  if (!folder) return make_unexpected(system_error_text(folder.error()));
  return create_temp_part_file(*folder, target_name_of(target), next_name);
}

Expected<PartFile, std::string> create_temp_part_file(const OpenFolder& folder, const std::string& target_name,
                                                      const std::function<std::string()>& next_name) {
  // Never more open than the file it is going to replace.
  ::mode_t mode = 0666;
  struct stat old {};
  if (::fstatat(folder.fd(), target_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    // An old mode of 0640 stays 0640, and 0755 gives 0644; the umask may take away more. commit()
    // sets the final bits.
    mode &= old.st_mode;
  }
  for (int attempt = 0; attempt < kPartAttempts; ++attempt) {
    std::string name = next_name();
    int fd = ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return PartFile(fd, folder, std::move(name), target_name);
    // Only a taken name is worth another draw; other errors would most likely meet the next name
    // too.
    if (errno == EEXIST) continue;
    return make_unexpected(system_error_text(errno));
  }
  return make_unexpected(std::string(kNoFreePartName));
}

Expected<void, std::string> write_file_atomically(const fs::path& target, std::span<const std::uint8_t> data) {
  fs::path real = target;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Following the link keeps it in place and replaces the file it leads to.
    if (auto c = canonical_path(target)) real = *c;  // a dangling link is replaced itself
  }
  auto part = create_temp_part_file(real);
  if (!part) return make_unexpected(part.error());
  // A failed write has already removed the part file, so its error is passed on as it is.
  if (auto w = part->write(data); !w) return w;
  return part->commit();
}

}  // namespace nuvra::local_files
