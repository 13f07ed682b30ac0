/*
 * Works out size limits and their wording, picks a call's credential, and turns a path into a
 * ResolvedUpload. A path from the caller passes resolve_upload_path first, which swaps it for its
 * canonical form under the record lock and hands that to resolve_upload_file. There the file is
 * opened once, and the size and descriptor from that single open go into the result together.
 */
#include "media_upload/sources.h"

#include "framework/command_error.h"
#include "local_files/registry.h"
#include "media_upload/mime_types.h"
#include "runtime/text.h"

namespace nuvra::media_upload {

namespace fs = std::filesystem;

std::uint64_t effective_cap(std::optional<std::uint64_t> max_bytes, std::uint64_t cap) {
  return max_bytes ? std::min(*max_bytes, cap) : cap;
}

std::string limit_text(std::uint64_t cap) {
  constexpr std::uint64_t kMiB = 1048576;
  // The lower bound keeps 0 out of the MB form, since 0 also divides evenly: 0 gives "0 bytes",
  // 2097152 gives "2 MB" and 1048577 gives "1048577 bytes".
  if (cap >= kMiB && cap % kMiB == 0) return std::to_string(cap / kMiB) + " MB";
  return std::to_string(cap) + " bytes";
}

std::string build_token(const std::optional<std::string>& bearer, const std::optional<std::string>& api_key) {
  if (bearer) return *bearer;
  if (api_key) return *api_key;
  return {};
}

namespace {

// The last component as text (invalid UTF-8 replaced), or "upload.bin" when
// the path ends in "..", ".", "/" or is empty.
std::string upload_name(const fs::path& path) {
  auto name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return "upload.bin";
  return rt::utf8_lossy(name);
}

}  // namespace

Expected<ResolvedUpload, std::string> resolve_upload_file(const fs::path& path, std::uint64_t cap, rt::Links links) {
  using Kind = rt::OpenError::Kind;
  auto file = rt::open_checked(path, {cap, links});
  if (!file) {
    switch (file.error().kind) {
      case Kind::missing: return make_unexpected(std::string("Could not read file metadata"));
      case Kind::not_regular: return make_unexpected(std::string("Choose a file"));
      case Kind::too_large: return make_unexpected("Choose a file smaller than " + limit_text(cap));
      default: return make_unexpected(std::string(kCouldNotReadFile));
    }
  }
  // An empty file opens without error, so it is turned away here, with the same text as one over
  // the cap.
  if (file->size == 0) return make_unexpected("Choose a file smaller than " + limit_text(cap));
  ResolvedUpload up;
  up.name = upload_name(path);
  // The type comes from the name's extension; the content is not looked at.
  up.content_type = content_type_for_name(up.name);
  up.size = file->size;
  up.source = UploadSource::file(std::move(file->fd));
  return up;
}

Expected<ResolvedUpload, std::string> resolve_upload_path(local_files::LocalFiles& files, const std::string& path,
                                                          std::uint64_t cap) {
  // Declared outside the block so the path outlives the lock, which is released before the file is
  // opened.
  fs::path canonical;
  {
    auto rec = files.record.lock();
    if (!rec) return make_unexpected(std::string("busy: Nuvra is busy, try again"));
    auto checked = local_files::ensure_path_chosen(**rec, path);
    if (!checked) return make_unexpected(checked.error().code_message());
    canonical = std::move(*checked);
  }
  return resolve_upload_file(canonical, cap, rt::Links::refuse);
}

}  // namespace nuvra::media_upload
