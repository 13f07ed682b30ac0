// Waveform peaks: one (minimum, maximum) pair per 10 ms of mono 8 kHz signed
// 16-bit audio, reduced while FFmpeg streams the samples, and the "NVPK" blob
// that carries them to the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "framework/json.h"
#include "runtime/guarded.h"

namespace nuvra::native_media {

inline constexpr std::uint32_t kPeaksSampleRate = 8000;
inline constexpr std::uint16_t kPeaksWindowMs = 10;
inline constexpr std::uint32_t kPeaksSamplesPerBucket = kPeaksSampleRate * kPeaksWindowMs / 1000;  // 80
inline constexpr std::size_t kPeaksChunkBytes = 64 * 1024;
inline constexpr std::size_t kPeaksHeaderBytes = 16;

struct PeakPair {
  std::int16_t min = 0;
  std::int16_t max = 0;
  bool operator==(const PeakPair&) const = default;
};

// Reduces a stream of little-endian s16 bytes to pairs. Bytes may arrive in
// chunks of any size: an odd byte is kept until its high byte comes.
class PeaksAccumulator {
 public:
  explicit PeaksAccumulator(std::uint32_t samples_per_bucket = kPeaksSamplesPerBucket);

  void feed(std::span<const std::uint8_t> bytes);
  // The completed pairs plus the partial bucket, if any; a pending odd byte
  // is discarded. The accumulator is empty afterwards.
  std::vector<PeakPair> finish();

  const std::vector<PeakPair>& pairs() const { return pairs_; }
  std::uint32_t samples_in_bucket() const { return in_bucket_; }
  bool has_pending_byte() const { return pending_.has_value(); }

 private:
  void sample(std::int16_t s) {
    if (in_bucket_ == 0) {
      min_ = max_ = s;
    } else {
      if (s < min_) min_ = s;
      if (s > max_) max_ = s;
    }
    if (++in_bucket_ == per_bucket_) {
      pairs_.push_back({min_, max_});
      in_bucket_ = 0;
    }
  }

  std::vector<PeakPair> pairs_;
  std::uint32_t per_bucket_;
  std::uint32_t in_bucket_ = 0;
  std::optional<std::uint8_t> pending_;
  std::int16_t min_ = 0;
  std::int16_t max_ = 0;
};

using SharedPeaks = rt::Guarded<PeaksAccumulator>;

// Standard-output consumer of the analysis run: reads `fd` in 64 KiB chunks
// until end of stream or the first read error, feeds each chunk under the
// lock (a poisoned lock drops the chunk) and closes `fd`.
void accumulate_peaks(int fd, SharedPeaks& acc);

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
