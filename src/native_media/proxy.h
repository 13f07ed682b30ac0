// The proxy transcode: a light H.264 MP4 (short side at most 540 pixels, a key
// frame every 6 frames, no B-frames, index first) that the editor plays in
// place of the source, made with the best encoder that works.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/proxy.h is private to nuvra_native_media"
#endif

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "native_media/entries.h"
#include "native_media/probe.h"
#include "runtime/expected.h"

namespace nuvra::native_media {

inline constexpr int kProxyShortSide = 540;

// "scale=w='if(gte(iw,ih),-2,min(540,iw))':h='if(gte(iw,ih),min(540,ih),-2)':
// flags=bilinear,format={pixel format}": never enlarges, even sizes.
std::string proxy_filter(std::string_view pixel_format);

// The argument vector after the program for one attempt with the encoder at
// `encoder` (an index into h264_encoders()); `source_args` is the common
// prefix, the input restriction, "-i" and the source. The video map skips
// attached pictures.
std::vector<std::string> proxy_args(const std::vector<std::string>& source_args, std::size_t encoder, bool has_audio,
                                    const std::string& output);

// The candidate encoders, computed on first need and kept in the service;
// concurrent first callers wait for the one computation.
std::vector<std::size_t> read_preferred_h264_encoders(MediaService& service, const std::filesystem::path& ffmpeg);

struct ProxyOutcome {
  enum class Kind { Done, Cancelled, Failed };
  Kind kind = Kind::Failed;
  std::size_t encoder = 0;  // Done: the index that worked
  std::string error;        // Failed: the last candidate's text
};

// Tries each candidate in order until one finishes; a failed attempt's
// output is removed and the next one tried, a cancel stops at once.
// "no encoder" for an empty list.
ProxyOutcome run_proxy_transcode(const std::vector<std::size_t>& candidates, const std::filesystem::path& source,
                                 const std::filesystem::path& output, const MediaProbe& probe,
                                 const std::filesystem::path& ffmpeg, const CancelFlag& cancel,
                                 ProgressContext& progress);

// The proxy branch of the job pass: proxy/{key}.mp4 written, the entry's
// proxy ready (or skipped for media without video), the cache trimmed.
// Blocking. The failure text otherwise ("cancelled" on a cancel).
Expected<void, std::string> run_proxy_branch(const std::shared_ptr<MediaService>& service, const std::string& key,
                                             const std::filesystem::path& source, const std::filesystem::path& ffmpeg,
                                             const MediaProbe& probe, const CancelFlag& cancel);

}  // namespace nuvra::native_media
