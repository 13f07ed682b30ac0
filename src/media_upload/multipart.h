// A multipart/form-data body of one file part, streamed: the part's head,
// the file's chunks as the transfer asks for them, then the closing
// boundary. Its length is known before the first byte is sent.
#pragma once

#ifndef NUVRA_BUILDING_MEDIA_UPLOAD
#error "media_upload/multipart.h is private to nuvra_media_upload"
#endif

#include <cstdint>
#include <span>
#include <string>

#include "media_upload/upload_body.h"
#include "runtime/expected.h"

namespace nuvra::media_upload {

class MultipartBody {
 public:
  // `field` and `file_name` are quoted as browsers do (", CR and LF escaped).
  MultipartBody(std::string field, const std::string& file_name, const std::string& content_type, UploadBody file,
                std::string boundary = random_boundary());

  // "multipart/form-data; boundary=…"
  std::string content_type() const { return "multipart/form-data; boundary=" + boundary_; }
  std::uint64_t total() const { return head_.size() + file_.total() + tail_.size(); }

  // The next piece of the body; empty at the end. Fails as the file does.
  Expected<std::span<const std::uint8_t>, std::string> next_chunk();
  bool rewind() {
    if (!file_.rewind()) return false;
    stage_ = Stage::Head;
    return true;
  }

  static std::string random_boundary();

 private:
  enum class Stage { Head, File, Done };
  std::string boundary_;
  std::string head_, tail_;
  UploadBody file_;
  Stage stage_ = Stage::Head;
};

// The quoted-string escaping of form field names and file names.
std::string escape_form_name(const std::string& name);

}  // namespace nuvra::media_upload
