/*
 * Stores the waveform of an audio stream as minimum and maximum pairs behind a small header, all
 * in little-endian order. PeaksWriter goes through open, feed and finish: pairs collect in a block
 * that is appended when full, and the header's count is filled in last. accumulate_peaks instead
 * feeds a shared accumulator from a pipe, locking it once per chunk. The blob functions write and
 * read the same layout in memory.
 */
#include "native_media/peaks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "base/files/paths.h"
#include "runtime/fd.h"

namespace nuvra::native_media {

namespace {

// Bytes are placed one by one, so the result does not depend on the machine's byte order: 0x1234
// becomes 34 12.
void le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened before the shift; as an int, a top byte of 0x80 or more shifted by 24
  // would reach the sign bit.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_header(std::uint8_t* p, std::uint32_t count) {
  std::memcpy(p, "NVPK", 4);
  le16(p + 4, 1);
  le16(p + 6, kPeaksWindowMs);
  le32(p + 8, kPeaksSampleRate);
  le32(p + 12, count);
}

// 0 or the errno of the failure.
int write_at(int fd, const std::uint8_t* p, std::size_t n, off_t at) {
  const std::span<const std::uint8_t> bytes(p, n);
  // A negative offset appends at the current position. pwrite leaves that position alone, so the
  // header can be patched without disturbing appends.
  const auto w = at < 0 ? rt::write_all(fd, bytes) : rt::pwrite_all(fd, bytes, std::uint64_t(at));
  return w ? 0 : w.error();
}

std::string io_text(int e) { return files::system_error_text(e); }

}  // namespace

std::optional<PeakPair> PeaksAccumulator::finish() {
  std::optional<PeakPair> last;
  // A bucket that is only partly filled still gives a pair, so the end of the audio is kept. A
  // second call finds the bucket empty and returns nothing.
  if (in_bucket_ > 0) last = PeakPair{min_, max_};
  in_bucket_ = 0;
  pending_.reset();
  return last;
}

Expected<void, std::string> PeaksWriter::open(const std::filesystem::path& path) {
  // The nothrow form turns a lack of memory into an error text like the other failures here.
  block_.reset(new (std::nothrow) std::uint8_t[kPeaksWriteBytes]);
  if (!block_) return make_unexpected(io_text(ENOMEM));
  // Never through a link, never waiting for a FIFO's reader.
  fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd_) return make_unexpected(io_text(errno));
  std::uint8_t head[kPeaksHeaderBytes];
  // The count stays 0 until finish, so a file cut short by a crash decodes as holding no pairs.
  put_header(head, 0);
  if (int e = write_at(fd_.get(), head, sizeof head, -1)) return make_unexpected(io_text(e));
  return {};
}

void PeaksWriter::feed(std::span<const std::uint8_t> bytes) {
  acc_.feed(bytes, [this](PeakPair p) { put(p); });
}

void PeaksWriter::put(PeakPair p) {
  // Stops at the largest count the header can hold; one more would wrap to 0 and hide every pair.
  if (!fd_ || count_ == std::numeric_limits<std::uint32_t>::max()) return;
  le16(block_.get() + used_, static_cast<std::uint16_t>(p.min));
  le16(block_.get() + used_ + 2, static_cast<std::uint16_t>(p.max));
  used_ += 4;
  ++count_;
  // The equality test relies on the block size being a multiple of the four bytes of a pair.
  // Otherwise used_ would step over it and run past the block.
  if (used_ == kPeaksWriteBytes) write_block();
}

void PeaksWriter::write_block() {
  // After a failure the pairs are still counted, no longer written.
  if (!error_) error_ = write_at(fd_.get(), block_.get(), used_, -1);
  // Reset after a failure too, since put goes on filling the block.
  used_ = 0;
}

Expected<std::uint32_t, std::string> PeaksWriter::finish() {
  // The last partial bucket must be put before the block is written and the count patched, or both
  // would miss it.
  if (auto last = acc_.finish()) put(*last);
  if (!fd_) return make_unexpected(io_text(EBADF));
  if (used_ > 0) write_block();
  std::uint8_t count[4];
  le32(count, count_);
  if (!error_) error_ = write_at(fd_.get(), count, sizeof count, 12);
  // A record must never point at peaks that a crash left empty.
  if (!error_ && ::fsync(fd_.get()) != 0) error_ = errno;
  // Closing happens on the failure path as well, but its error is kept only when no earlier one
  // exists: the first failure is the one reported.
  if (auto c = fd_.close(); !c && !error_) error_ = c.error();
  if (error_) return make_unexpected(io_text(error_));
  return count_;
}

void accumulate_peaks(int fd, SharedPeaks& peaks) {
  // Takes over the descriptor, so the caller must not close it; it is closed when this function
  // returns.
  const rt::Fd owned(fd);
  // A roomier pipe (about a minute of audio) so FFmpeg's single output loop
  // never waits for this thread on a busy machine; refused sizes are fine.
  ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  std::uint8_t buf[kPeaksChunkBytes];  // on this thread's stack: nothing here can fail to allocate
  for (;;) {
    const ssize_t got = rt::retry_on_eintr([&] { return ::read(fd, buf, sizeof buf); });
    // Both the end of the stream and a read error end the loop, and what was fed before stays in
    // the accumulator.
    if (got <= 0) break;
    // If the lock gives nothing, the chunk is dropped but reading goes on, which keeps the pipe
    // from filling up and blocking its writer.
    if (auto g = peaks.lock()) (*g)->feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(got)));
  }
}

fw::Bytes encode_peaks_blob(std::span<const PeakPair> pairs) {
  fw::Bytes out(kPeaksHeaderBytes + 4 * pairs.size());
  put_header(out.data(), static_cast<std::uint32_t>(pairs.size()));
  std::uint8_t* p = out.data() + kPeaksHeaderBytes;
  for (const PeakPair& pair : pairs) {
    le16(p, static_cast<std::uint16_t>(pair.min));
    le16(p + 2, static_cast<std::uint16_t>(pair.max));
    p += 4;
  }
  return out;
}

std::optional<PeaksBlob> decode_peaks_blob(std::span<const std::uint8_t> blob) {
  if (blob.size() < kPeaksHeaderBytes) return std::nullopt;
  const std::uint8_t* p = blob.data();
  // Another tag or a value other than 1 in the next field makes the blob unreadable. The window
  // and sample rate are handed on unchecked.
  if (std::memcmp(p, "NVPK", 4) != 0 || get16(p + 4) != 1) return std::nullopt;
  PeaksBlob out;
  out.window_ms = get16(p + 6);
  out.sample_rate = get32(p + 8);
  std::size_t count = get32(p + 12);
  std::size_t room = (blob.size() - kPeaksHeaderBytes) / 4;
  // A count of 100 with 43 bytes after the header gives 10 pairs, and the last 3 bytes are
  // ignored. Limiting it before reserve also keeps a false count from asking for a huge
  // allocation.
  if (count > room) count = room;
  out.pairs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* q = p + kPeaksHeaderBytes + 4 * i;
    // Going through the 16-bit type restores the sign: FF FF becomes -1, not 65535.
    out.pairs.push_back({static_cast<std::int16_t>(get16(q)), static_cast<std::int16_t>(get16(q + 2))});
  }
  return out;
}

}  // namespace nuvra::native_media
