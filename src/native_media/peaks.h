// Waveform peaks: one (minimum, maximum) pair per 10 ms of mono 8 kHz signed
// 16-bit audio, reduced while FFmpeg streams the samples and written to the
// "NVPK" peaks file as they come, so memory stays the same whatever the
// audio's length.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/peaks.h is private to nuvra_native_media"
#endif

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/json.h"
#include "runtime/expected.h"
#include "runtime/fd.h"
#include "runtime/guarded.h"

namespace nuvra::native_media {

inline constexpr std::uint32_t kPeaksSampleRate = 8000;
inline constexpr std::uint16_t kPeaksWindowMs = 10;
inline constexpr std::uint32_t kPeaksSamplesPerBucket = kPeaksSampleRate * kPeaksWindowMs / 1000;  // 80
inline constexpr std::size_t kPeaksChunkBytes = 64 * 1024;
inline constexpr std::size_t kPeaksHeaderBytes = 16;
// Pairs are written in blocks of this many bytes (16,384 pairs, 164 s of audio).
inline constexpr std::size_t kPeaksWriteBytes = 64 * 1024;
// A larger peaks file is not read back: 256 MiB is more than seven days of audio.
inline constexpr std::uint64_t kMaxPeaksFileBytes = 256ull << 20;

struct PeakPair {
  std::int16_t min = 0;
  std::int16_t max = 0;
  bool operator==(const PeakPair&) const = default;
};

// Reduces a stream of little-endian s16 bytes to pairs, each handed to `out`
// as its bucket fills. Bytes may arrive in chunks of any size: an odd byte is
// kept until its high byte comes.
class PeaksAccumulator {
 public:
  explicit PeaksAccumulator(std::uint32_t samples_per_bucket = kPeaksSamplesPerBucket)
      : per_bucket_(samples_per_bucket == 0 ? 1 : samples_per_bucket) {}

  template <class Out>
  void feed(std::span<const std::uint8_t> bytes, Out&& out) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    if (n == 0) return;
    if (pending_) {
      sample(
          static_cast<std::int16_t>(static_cast<std::uint16_t>(*pending_) | static_cast<std::uint16_t>(bytes[0]) << 8),
          out);
      pending_.reset();
      i = 1;
    }
    for (; i + 1 < n; i += 2) {
      sample(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i]) | static_cast<std::uint16_t>(bytes[i + 1])
                                                                                  << 8),
             out);
    }
    if (i < n) pending_ = bytes[i];
  }
  // The pair of the partly filled bucket, if any; a pending odd byte is
  // discarded. The accumulator is empty afterwards.
  std::optional<PeakPair> finish();

  bool has_pending_byte() const { return pending_.has_value(); }

 private:
  template <class Out>
  void sample(std::int16_t s, Out& out) {
    if (in_bucket_ == 0) {
      min_ = max_ = s;
    } else {
      if (s < min_) min_ = s;
      if (s > max_) max_ = s;
    }
    if (++in_bucket_ == per_bucket_) {
      in_bucket_ = 0;
      out(PeakPair{min_, max_});
    }
  }

  std::uint32_t per_bucket_;
  std::uint32_t in_bucket_ = 0;
  std::optional<std::uint8_t> pending_;
  std::int16_t min_ = 0;
  std::int16_t max_ = 0;
};

// The peaks file, written while the samples stream: the header first (count
// 0), the pairs in blocks of kPeaksWriteBytes, the count last. Its memory is
// that one block. Once open, nothing it does allocates or throws; a failed
// write is kept and reported by finish(), the rest of the audio still read.
class PeaksWriter {
 public:
  explicit PeaksWriter(std::uint32_t samples_per_bucket = kPeaksSamplesPerBucket) : acc_(samples_per_bucket) {}
  PeaksWriter(const PeaksWriter&) = delete;
  PeaksWriter& operator=(const PeaksWriter&) = delete;

  // Creates or truncates `path` (never through a link, never waiting for a
  // FIFO's reader) and writes the header; the system's description of the
  // failure. Without an open file the samples go nowhere.
  Expected<void, std::string> open(const std::filesystem::path& path);
  void feed(std::span<const std::uint8_t> bytes);
  // The last partial pair and the pairs still in the block written, the count
  // put in the header, the file flushed to disk and closed. The count, or the
  // system's description of the first failure.
  Expected<std::uint32_t, std::string> finish();

  std::uint32_t count() const { return count_; }

 private:
  void put(PeakPair p);
  void write_block();

  PeaksAccumulator acc_;
  rt::Fd fd_;
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t used_ = 0;
  std::uint32_t count_ = 0;  // the format's count is 32 bits: pairs past it are dropped
  int error_ = 0;            // errno of the first failed write
};

using SharedPeaks = rt::Guarded<PeaksWriter>;

// Standard-output consumer of the analysis run: reads `fd` in 64 KiB chunks
// until end of stream or the first read error, feeds each chunk under the
// lock (a poisoned lock drops the chunk) and closes `fd`. Allocates nothing.
void accumulate_peaks(int fd, SharedPeaks& peaks);

// The blob: "NVPK", version 1, windowMs 10, sampleRate 8000, count, then
// count pairs of (min, max), all little-endian; 16 + 4 * count bytes.
fw::Bytes encode_peaks_blob(std::span<const PeakPair> pairs);

struct PeaksBlob {
  std::uint16_t window_ms = 0;
  std::uint32_t sample_rate = 0;
  std::vector<PeakPair> pairs;
};
// Accepts a blob of at least 16 bytes with the magic and version 1; reads at
// most min(count, (size - 16) / 4) pairs.
std::optional<PeaksBlob> decode_peaks_blob(std::span<const std::uint8_t> blob);

}  // namespace nuvra::native_media
