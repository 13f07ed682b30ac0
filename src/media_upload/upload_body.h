// What an upload sends (UploadSource, ResolvedUpload) and the body stream
// that produces it: chunks of at most 256 KiB read from disk as the transfer
// asks for them, exactly `size` bytes, with a progress event once per MiB
// and at the end. One chunk is held at a time, whatever the file's size.
#pragma once

#ifndef NUVRA_BUILDING_MEDIA_UPLOAD
#error "media_upload/upload_body.h is private to nuvra_media_upload"
#endif

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "media_upload/hooks.h"
#include "runtime/expected.h"
#include "runtime/fd.h"

namespace nuvra::media_upload {

inline constexpr std::uint64_t kChunkSize = 262144;      // 256 KiB
inline constexpr std::uint64_t kProgressStep = 1048576;  // 1 MiB
inline constexpr const char* kEarlyEof = "early eof";
inline constexpr const char* kCouldNotReadFile = "Could not read the file";

// A file source is the descriptor its checks were made on: opened once
// before the upload starts, and the only way its bytes are read.
struct UploadSource {
  std::variant<std::shared_ptr<const rt::Fd>, std::shared_ptr<const std::vector<std::uint8_t>>> value;

  static UploadSource file(rt::Fd fd) { return {std::make_shared<const rt::Fd>(std::move(fd))}; }
  static UploadSource bytes(std::shared_ptr<const std::vector<std::uint8_t>> b) { return {std::move(b)}; }
  const rt::Fd* as_file() const {
    auto* f = std::get_if<std::shared_ptr<const rt::Fd>>(&value);
    return f && *f ? f->get() : nullptr;
  }
};

struct ResolvedUpload {
  std::string name;
  std::string content_type;
  UploadSource source;
  std::uint64_t size = 0;
};

// The body stream of one transfer (`sent`, `last_reported`, `total`).
class UploadBody {
 public:
  UploadBody(UploadBody&& o) noexcept = default;
  UploadBody& operator=(UploadBody&& o) noexcept = default;
  UploadBody(const UploadBody&) = delete;
  UploadBody& operator=(const UploadBody&) = delete;

  // The body over the source (read_upload_file): kCouldNotReadFile when a
  // file source holds no open file. `progress` may be empty.
  static Expected<UploadBody, std::string> open(const ResolvedUpload& upload, EventSink progress);

  // The next chunk; an empty span at the end. kEarlyEof when the file ends
  // before `total`; the system's text for a failed read. The span stays
  // valid until the next call.
  Expected<std::span<const std::uint8_t>, std::string> next_chunk();

  // Starts again from the first byte (the HTTP client resends a body when a
  // reused connection turns out closed). Progress already reported is not
  // reported again.
  bool rewind();

  std::uint64_t total() const { return total_; }

 private:
  UploadBody() = default;
  std::shared_ptr<const rt::Fd> file_;  // read at `sent_` whatever its offset
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t sent_ = 0, last_reported_ = 0, total_ = 0;
  EventSink progress_;
};

}  // namespace nuvra::media_upload
