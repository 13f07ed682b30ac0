/*
 * Replaces files through part files: data goes to another name in the target's folder, is flushed,
 * and is renamed onto the target. Each part file or reserved name has an entry in one table, and
 * PartFile and ReservedName carry that entry's id. A PartFile takes any number of writes and then
 * one commit; a failed step or the destructor goes through discard, which closes the descriptor
 * and unlinks the name. end_unfinished_writes shuts the table and empties it, after which an id
 * that is still carried finds no entry and its commit returns ECANCELED.
 */
#include "base/files/part_file.h"

#include <fcntl.h>
#include <highwayhash/sip_hash.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "base/files/part_file_testing.h"
#include "base/files/paths.h"
#include "runtime/fd.h"
#include "runtime/random.h"
#include "runtime/text.h"

namespace nuvra::files {

namespace fs = std::filesystem;

namespace {

// Counts name attempts across the whole process, so two names made in the same clock tick still
// hash different input.
std::atomic<std::uint64_t> g_attempts{0};

// Lowest byte first: 0x0102 over 8 bytes becomes 02 01 and six zero bytes. The caller provides
// room for `bytes` bytes.
void put_le(char* out, unsigned __int128 v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = char(std::uint8_t(v >> (8 * i)));
}

// Starts at the top four bits and keeps leading zeros, so 0x1f gives fourteen zeros and then "1f".
// part_file_name counts on exactly 16 digits per value.
void hex16(std::string& out, std::uint64_t v) {
  static const char* hex = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 15]);
}

unsigned __int128 now_nanos() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // A clock set before 1970 gives a negative count, which the unsigned type would turn into a huge
  // number; it becomes 0 instead.
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

// The unfinished writes: part files not yet committed and reserved names
// still held. Creating, committing and the end all happen under one lock,
// so the end either removes a part file or finds its target finished.
struct Unfinished {
  // This copy shares the folder's descriptor and keeps it open, so the end can still unlink the
  // name after the caller has dropped its own OpenFolder.
  OpenFolder folder;
  std::string name;
  bool reserved = false;  // a reserved name, not a part file
};

// `mu` guards the other three fields. Ids start at 1 and are not reused, which leaves 0 free to
// mean "no hold".
struct UnfinishedWrites {
  std::mutex mu;
  std::map<std::uint64_t, Unfinished> held;
  std::uint64_t next = 1;
  bool ended = false;
};

UnfinishedWrites& unfinished() {
  static auto* u = new UnfinishedWrites;  // never destroyed: writes may still run while the process exits
  return *u;
}

// Mirrors `ended` so that PartFile::write can check it without taking the lock for each piece of
// data.
std::atomic<bool> g_writes_ended{false};

struct Held {
  rt::Fd fd;
  std::uint64_t hold;
};

// Opens `name` in `folder` with `flags` and holds it; O_CREAT makes it.
Expected<Held, int> open_held(const OpenFolder& folder, const std::string& name, int flags, ::mode_t mode,
                              bool reserved) {
  auto& u = unfinished();
  std::lock_guard lk(u.mu);
  // Checked under the same lock that covers the open and the new entry. If the lock were released
  // in between, the end could run after the file was made but before it was listed, and the file
  // would stay behind.
  if (u.ended) return make_unexpected(ECANCELED);
  rt::Fd fd(::openat(folder.fd(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return make_unexpected(errno);
  const std::uint64_t id = u.next++;
  u.held.emplace(id, Unfinished{folder, name, reserved});
  return Held{std::move(fd), id};
}

Expected<Held, int> create_held(const OpenFolder& folder, const std::string& name, ::mode_t mode, bool reserved) {
  return open_held(folder, name, O_WRONLY | O_CREAT | O_EXCL, mode, reserved);
}

// Forgets the entry, removing its file first when asked; nothing when the
// end or a commit already took it.
void drop_held(std::uint64_t id, bool remove_file) {
  if (id == 0) return;
  auto& u = unfinished();
  std::lock_guard lk(u.mu);
  // The lookup decides who finishes a file: whoever erases the entry first wins, and a later
  // caller must not unlink the name, which may belong to another file by then.
  auto it = u.held.find(id);
  if (it == u.held.end()) return;
  if (remove_file) ::unlinkat(it->second.folder.fd(), it->second.name.c_str(), 0);
  u.held.erase(it);
}

// Renames the part file onto `target`; a name reserved for that target in
// the same open folder is finished with it. 0 or the error number.
int commit_held(std::uint64_t id, const std::string& target) {
  auto& u = unfinished();
  std::lock_guard lk(u.mu);
  auto it = u.held.find(id);
  if (u.ended || it == u.held.end()) return ECANCELED;
  const int dir = it->second.folder.fd();
  // Both names are relative to one folder, so the rename stays within a file system and readers
  // see either the old file or the new one.
  if (::renameat(dir, it->second.name.c_str(), dir, target.c_str()) != 0) return errno;
  u.held.erase(it);
  // The reserved name is now the finished file. Were its entry left, the end or
  // ReservedName::remove would delete what was just committed. Comparing descriptor numbers works
  // because each entry keeps its folder open, so a number cannot pass to another folder meanwhile.
  std::erase_if(u.held, [&](const auto& e) {
    return e.second.reserved && e.second.folder.fd() == dir && e.second.name == target;
  });
  return 0;
}

}  // namespace

std::uint64_t random_u64(std::uint64_t counter, unsigned __int128 nanos, std::uint64_t selector) {
  highwayhash::SipHash13State::Key key = {0, 0};
  // Without the random source the key holds what it gave; names stay unique through the counter.
  (void)rt::fill_random(key, sizeof key);
  char msg[32];
  // The three fields fill bytes 0-7, 8-15 and 16-31, so all 32 bytes hashed are set.
  put_le(msg, selector, 8);
  put_le(msg + 8, counter, 8);
  put_le(msg + 16, nanos, 16);
  return highwayhash::SipHash13(key, msg, sizeof msg);
}

std::string part_file_name(const fs::path& target, std::uint64_t a, std::uint64_t b) {
  std::string name = rt::utf8_lossy(target.filename().native());
  if (name.empty() || name == "." || name == "..") name = "nuvra";
  // A dot, a dot, 32 digits and the suffix around it.
  const std::size_t fixed = 2 + 32 + std::strlen(kPartSuffix);
  // The suffix has 11 bytes, so `fixed` is 2 + 32 + 11 = 45 and the name keeps at most 255 - 45 =
  // 210 bytes. A 250-byte target name loses at least its last 40 bytes here; the target itself
  // keeps its full name.
  name = std::string(rt::utf8_prefix(name, kFileSystemNameBytes - fixed));
  std::string out = "." + name + ".";
  hex16(out, a);
  hex16(out, b);
  return out + kPartSuffix;
}

// Takes ownership of `fd` and of the table entry `hold`; both must belong to `name` in `folder`.
PartFile::PartFile(int fd, OpenFolder folder, std::string name, std::string target, std::uint64_t hold)
    : hold_(hold), fd_(fd), folder_(std::move(folder)), name_(std::move(name)), target_(std::move(target)) {
  path_ = folder_.path() / name_;
}

// The source's hold becomes 0, so its destructor cannot remove the file that now belongs to this
// object. The strings are cleared because a moved-from string has no defined content.
PartFile::PartFile(PartFile&& o) noexcept
    : hold_(std::exchange(o.hold_, 0)),
      fd_(std::move(o.fd_)),
      folder_(std::move(o.folder_)),
      name_(std::move(o.name_)),
      target_(std::move(o.target_)),
      path_(std::move(o.path_)),
      failed_(o.failed_) {
  o.name_.clear();
  o.path_.clear();
}

PartFile& PartFile::operator=(PartFile&& o) noexcept {
  if (this != &o) {
    // The file this object still held is closed and removed before the other one is taken over.
    discard();
    hold_ = std::exchange(o.hold_, 0);
    fd_ = std::move(o.fd_);
    folder_ = std::move(o.folder_);
    name_ = std::move(o.name_);
    target_ = std::move(o.target_);
    path_ = std::move(o.path_);
    failed_ = o.failed_;
    o.name_.clear();
    o.path_.clear();
  }
  return *this;
}

PartFile::~PartFile() { discard(); }

// Can be called repeatedly: the exchange leaves 0 behind, and drop_held does nothing with 0.
// failed_ is kept so that failed_step still answers afterwards.
void PartFile::discard() {
  fd_.reset();
  drop_held(std::exchange(hold_, 0), /*remove_file=*/true);
  name_.clear();
  path_.clear();
}

void PartFile::leave() {
  fd_.reset();
  drop_held(std::exchange(hold_, 0), /*remove_file=*/false);
  name_.clear();
  path_.clear();
}

// The error number arrives by value, before discard makes system calls that may change errno.
Expected<void, std::string> PartFile::fail(Step step, int error) {
  failed_ = step;
  discard();
  return make_unexpected(system_error_text(error));
}

Expected<void, std::string> PartFile::write(std::span<const std::uint8_t> data) {
  // Reached after a discard, leave, commit or move; there is no file left to remove, so only the
  // step is recorded.
  if (!fd_) {
    failed_ = Step::write;
    return make_unexpected(system_error_text(EBADF));
  }
  if (g_writes_ended.load()) return fail(Step::write, ECANCELED);
  if (auto w = rt::write_all(fd_.get(), data); !w) return fail(Step::write, w.error());
  return {};
}

namespace {

// The replaced file's owner where the process may (its group alone when the
// owner is ours), then its permission bits; set-id bits only with the owner.
int take_over(int fd, const struct stat& old) {
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) return errno;
  // Setting both owner and group usually needs privileges. When the user already matches, changing
  // the group alone is tried next, which works for a group the process belongs to.
  bool owner_kept = mine.st_uid == old.st_uid && mine.st_gid == old.st_gid;
  if (!owner_kept) {
    if (::fchown(fd, old.st_uid, old.st_gid) == 0) {
      owner_kept = true;
    } else if (mine.st_uid == old.st_uid && ::fchown(fd, uid_t(-1), old.st_gid) == 0) {
      owner_kept = true;
    }
  }
  ::mode_t mode = old.st_mode & 07777;
  if (!owner_kept) mode &= ~::mode_t(S_ISUID | S_ISGID);
  // The mode comes after fchown because a change of owner can clear the set-id bits. If the owner
  // could not be kept, 04755 becomes 0755, so the file does not run with the rights of a different
  // user.
  return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

}  // namespace

// The order matters: data reaches the disk before the rename makes it visible, and owner and mode
// are set while the descriptor is still open, so the target never appears with the temporary mode.
Expected<void, std::string> PartFile::commit() {
  if (!fd_) return fail(Step::flush, EBADF);
  if (rt::retry_on_eintr([&] { return ::fsync(fd_.get()); }) != 0) return fail(Step::flush, errno);
  struct stat old {};
  // A missing target, a link or a folder has nothing to take over, and the part file keeps its own
  // mode. The rename then replaces a link itself, and fails on a folder.
  if (::fstatat(folder_.fd(), target_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    if (int e = take_over(fd_.get(), old)) return fail(Step::mode, e);
  }
  if (auto c = fd_.close(); !c) return fail(Step::close, c.error());
  if (int e = commit_held(hold_, target_)) return fail(Step::rename, e);
  hold_ = 0;
  name_.clear();
  path_.clear();
  ::fsync(folder_.fd());
  return {};
}

namespace {

// Both halves share the counter and time and differ by selector, giving 2 x 16 = 32 digits.
std::string next_part_name(const std::string& target) {
  std::uint64_t counter = g_attempts.fetch_add(1);
  auto nanos = now_nanos();
  return part_file_name(target, random_u64(counter, nanos, 0), random_u64(counter, nanos, 1));
}

std::string target_name_of(const fs::path& target) { return target.filename().native(); }

// The folder of `target`, opened; a NUL would cut the path short at the
// system call.
Expected<OpenFolder, std::string> target_folder(const fs::path& target) {
  if (target.native().find('\0') != std::string::npos) return make_unexpected(system_error_text(EINVAL));
  // A bare file name has an empty parent path, which OpenFolder::open takes as the working folder.
  auto folder = OpenFolder::open(target.parent_path());
  if (!folder) return make_unexpected(system_error_text(folder.error()));
  return std::move(*folder);
}

bool is_plain_name(const std::string& name) {
  // The explicit length 2 puts the NUL into the searched set; without it the view would end after
  // the slash.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == name.npos;
}

// Never more open than the file it is going to replace.
::mode_t part_mode(const OpenFolder& folder, const std::string& target_name, ::mode_t mode) {
  struct stat old {};
  if (::fstatat(folder.fd(), target_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    // Asking for 0666 over a 0755 file gives 0644, and 0600 over 0400 gives 0400. The
    // file-creation mask may clear more bits on top.
    mode &= old.st_mode;
  }
  return mode;
}

Expected<PartFile, int> make_part(const OpenFolder& folder, std::string name, const std::string& target_name,
                                  ::mode_t mode) {
  auto held = create_held(folder, name, part_mode(folder, target_name, mode), /*reserved=*/false);
  if (!held) return make_unexpected(held.error());
  return PartFile(held->fd.release(), folder, std::move(name), target_name, held->hold);
}

}  // namespace

Expected<PartFile, std::string> create_temp_part_file(const fs::path& target, const PartOptions& options) {
  auto folder = target_folder(target);
  if (!folder) return make_unexpected(folder.error());
  return create_temp_part_file(*folder, target_name_of(target), options);
}

Expected<PartFile, std::string> create_temp_part_file(const OpenFolder& folder, const std::string& target_name,
                                                      const PartOptions& options) {
  if (target_name.find('\0') != std::string::npos) return make_unexpected(system_error_text(EINVAL));
  for (int attempt = 0; attempt < kPartAttempts; ++attempt) {
    std::string name = options.next_name ? options.next_name() : next_part_name(target_name);
    auto part = make_part(folder, std::move(name), target_name, options.mode);
    if (part) return std::move(*part);
    // Only a taken name is worth another try; other errors, such as a missing permission, would
    // meet the next name as well.
    if (part.error() == EEXIST) continue;
    return make_unexpected(system_error_text(part.error()));
  }
  return make_unexpected(std::string(kNoFreePartName));
}

Expected<PartFile, std::string> create_named_part_file(const fs::path& target, const std::string& part_name) {
  if (!is_plain_name(part_name)) return make_unexpected(system_error_text(EINVAL));
  auto folder = target_folder(target);
  if (!folder) return make_unexpected(folder.error());
  // An empty folder goes too; a full one stays, and the create fails.
  if (::unlinkat(folder->fd(), part_name.c_str(), 0) != 0 && errno == EISDIR) {
    ::unlinkat(folder->fd(), part_name.c_str(), AT_REMOVEDIR);
  }
  // The removal's result is not checked, since the name is often free already. Anything still
  // there makes the exclusive create fail with EEXIST.
  auto part = make_part(*folder, part_name, target_name_of(target), 0666);
  if (!part) return make_unexpected(system_error_text(part.error()));
  return std::move(*part);
}

Expected<PartFile, std::string> adopt_part_file(const fs::path& target, const std::string& part_name) {
  if (!is_plain_name(part_name)) return make_unexpected(system_error_text(EINVAL));
  auto folder = target_folder(target);
  if (!folder) return make_unexpected(folder.error());
  // Never waiting on a FIFO put there.
  auto held = open_held(*folder, part_name, O_RDONLY | O_NONBLOCK, 0, /*reserved=*/false);
  if (!held) return make_unexpected(system_error_text(held.error()));
  struct stat st {};
  // The check is on the open descriptor, so it judges the very file that will be committed. A
  // refused file is dropped without removal and stays where it was.
  if (::fstat(held->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    drop_held(held->hold, /*remove_file=*/false);
    return make_unexpected(std::string("not a regular file"));
  }
  return PartFile(held->fd.release(), *folder, part_name, target_name_of(target), held->hold);
}

ReservedName::ReservedName(ReservedName&& o) noexcept : hold_(std::exchange(o.hold_, 0)), name_(std::move(o.name_)) {}

ReservedName& ReservedName::operator=(ReservedName&& o) noexcept {
  if (this != &o) {
    drop_held(std::exchange(hold_, 0), false);
    hold_ = std::exchange(o.hold_, 0);
    name_ = std::move(o.name_);
  }
  return *this;
}

// Unlike a PartFile, dropping a reservation leaves the file in place; only the entry goes.
ReservedName::~ReservedName() { drop_held(std::exchange(hold_, 0), false); }

void ReservedName::remove() { drop_held(std::exchange(hold_, 0), true); }

Expected<ReservedName, int> create_reserved_name(const OpenFolder& folder, const std::string& name) {
  if (name.find('\0') != std::string::npos) return make_unexpected(EINVAL);
  auto held = create_held(folder, name, 0666, /*reserved=*/true);
  if (!held) return make_unexpected(held.error());
  // Only the name is held, not the descriptor: the content comes later from a part file renamed
  // onto it.
  held->fd.reset();
  ReservedName out;
  out.hold_ = held->hold;
  out.name_ = name;
  return out;
}

void end_unfinished_writes() {
  auto& u = unfinished();
  std::lock_guard lk(u.mu);
  // Set before the files are removed and under the lock: a create or commit that was waiting sees
  // it as soon as it gets in. A write already running is not stopped, but its file is unlinked and
  // its commit is refused.
  u.ended = true;
  g_writes_ended.store(true);
  for (const auto& [id, entry] : u.held) ::unlinkat(entry.folder.fd(), entry.name.c_str(), 0);
  u.held.clear();
}

void allow_writes_again_for_tests() {
  auto& u = unfinished();
  std::lock_guard lk(u.mu);
  // The id counter is not reset, so a PartFile from before the end cannot match a newer entry and
  // its commit stays cancelled.
  u.ended = false;
  g_writes_ended.store(false);
}

Expected<void, std::string> write_file_atomically(const fs::path& target, std::span<const std::uint8_t> data) {
  fs::path real = target;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Resolving the link puts the part file beside the real file, so the rename replaces that file
    // and the link stays.
    if (auto c = canonical_path(target)) real = *c;  // a dangling link is replaced itself
  }
  auto part = create_temp_part_file(real);
  if (!part) return make_unexpected(part.error());
  if (auto w = part->write(data); !w) return w;
  return part->commit();
}

}  // namespace nuvra::files
