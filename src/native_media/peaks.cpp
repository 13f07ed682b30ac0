#include "native_media/peaks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace nuvra::native_media {

PeaksAccumulator::PeaksAccumulator(std::uint32_t samples_per_bucket)
    : per_bucket_(samples_per_bucket == 0 ? 1 : samples_per_bucket) {}

void PeaksAccumulator::feed(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  if (n == 0) return;
  if (pending_) {
    sample(
        static_cast<std::int16_t>(static_cast<std::uint16_t>(*pending_) | static_cast<std::uint16_t>(bytes[0]) << 8));
    pending_.reset();
    i = 1;
  }
  for (; i + 1 < n; i += 2) {
    sample(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i]) | static_cast<std::uint16_t>(bytes[i + 1])
                                                                                << 8));
  }
  if (i < n) pending_ = bytes[i];
}

std::vector<PeakPair> PeaksAccumulator::finish() {
  if (in_bucket_ > 0) pairs_.push_back({min_, max_});
  in_bucket_ = 0;
  pending_.reset();
  return std::exchange(pairs_, {});
}

void accumulate_peaks(int fd, SharedPeaks& acc) {
  // A roomier pipe (about a minute of audio) so FFmpeg's single output loop
  // never waits for this thread on a busy machine; refused sizes are fine.
  ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  std::vector<std::uint8_t> buf(kPeaksChunkBytes);
  for (;;) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (auto g = acc.lock()) (*g)->feed(std::span(buf.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
}

namespace {

void put16(fw::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(fw::Bytes& out, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

fw::Bytes encode_peaks_blob(std::span<const PeakPair> pairs) {
  fw::Bytes out;
  out.reserve(kPeaksHeaderBytes + 4 * pairs.size());
  out.insert(out.end(), {'N', 'V', 'P', 'K'});
  put16(out, 1);
  put16(out, kPeaksWindowMs);
  put32(out, kPeaksSampleRate);
  put32(out, static_cast<std::uint32_t>(pairs.size()));
  for (const PeakPair& p : pairs) {
    put16(out, static_cast<std::uint16_t>(p.min));
    put16(out, static_cast<std::uint16_t>(p.max));
  }
  return out;
}

std::optional<PeaksBlob> decode_peaks_blob(std::span<const std::uint8_t> blob) {
  if (blob.size() < kPeaksHeaderBytes) return std::nullopt;
  const std::uint8_t* p = blob.data();
  if (std::memcmp(p, "NVPK", 4) != 0 || get16(p + 4) != 1) return std::nullopt;
  PeaksBlob out;
  out.window_ms = get16(p + 6);
  out.sample_rate = get32(p + 8);
  std::size_t count = get32(p + 12);
  std::size_t room = (blob.size() - kPeaksHeaderBytes) / 4;
  if (count > room) count = room;
  out.pairs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* q = p + kPeaksHeaderBytes + 4 * i;
    out.pairs.push_back({static_cast<std::int16_t>(get16(q)), static_cast<std::int16_t>(get16(q + 2))});
  }
  return out;
}

}  // namespace nuvra::native_media
