/*
 * Builds the text around a single file part and hands out head, file chunks and tail one piece at
 * a time. Head and tail are fixed in the constructor, so total() can add up their sizes and the
 * file's before anything is read. next_chunk moves through the stages in order, and rewind returns
 * to the head once the file itself could be rewound.
 */
#include "media_upload/multipart.h"

#include <cstdint>

#include "runtime/random.h"

namespace nuvra::media_upload {

std::string escape_form_name(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

std::string MultipartBody::random_boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint8_t raw[12] = {};
  // Without the random source the boundary is still well formed, only guessable.
  (void)rt::fill_random(raw, sizeof raw);
  std::string b = "------------------------nuvra";
  // Each byte gives two hex digits, high half first: 0xaf becomes "af", so 12 bytes make 24
  // digits.
  for (std::uint8_t r : raw) {
    b += kHex[r >> 4];
    b += kHex[r & 15];
  }
  return b;
}

MultipartBody::MultipartBody(std::string field, const std::string& file_name, const std::string& content_type,
                             UploadBody file, std::string boundary)
    : boundary_(std::move(boundary)), file_(std::move(file)) {
  head_ = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + escape_form_name(field) +
          "\"; filename=\"" + escape_form_name(file_name) + "\"\r\nContent-Type: " + content_type + "\r\n\r\n";
  // The line break before the closing boundary belongs to the delimiter, not to the file's
  // content.
  tail_ = "\r\n--" + boundary_ + "--\r\n";
}

Expected<std::span<const std::uint8_t>, std::string> MultipartBody::next_chunk() {
  auto text = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  switch (stage_) {
    case Stage::Head: stage_ = Stage::File; return text(head_);
    case Stage::File: {
      auto chunk = file_.next_chunk();
      // A read error leaves the stage at File, so the closing boundary is not sent after a failed
      // read.
      if (!chunk) return chunk;
      if (!chunk->empty()) return chunk;
      // An empty chunk is the file's end. The tail goes out in its place, since an empty piece
      // would end the whole body early; the next call then returns the empty one.
      stage_ = Stage::Done;
      return text(tail_);
    }
    case Stage::Done: break;
  }
  return std::span<const std::uint8_t>{};
}

}  // namespace nuvra::media_upload
