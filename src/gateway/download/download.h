// download_to_file: the guarded download streamed into a temporary part file
// next to the target, flushed to disk and renamed onto the target only when
// the whole body has arrived. On any failure the part file is removed and
// the target is left as it was. Memory stays at one chunk plus the 256 KiB
// write buffer, whatever the size of the file. The task holds no thread while
// it waits on the network; the part file's writes, its flush and the rename
// run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/files/open_folder.h"
#include "framework/command_error.h"
#include "gateway/download/url_policy.h"
#include "runtime/cancel.h"
#include "runtime/expected.h"
#include "runtime/task.h"

namespace nuvra::gateway::download {

inline constexpr std::uint64_t kDownloadLimit = 4294967296ull;  // 4 GiB
inline constexpr std::size_t kDownloadBuffer = 262144;          // 256 KiB

// A failed download in both of the forms callers answer with.
struct DownloadError {
  // For code-and-message answers (saving into a folder): the guarded
  // download's error, too_large, io "could not write the file", or io with
  // the system's text for the part file and the rename.
  fw::CommandError error;
  // For download_url: "download failed: " and the message, or the system's
  // text alone for the part file, the last write and the rename.
  std::string text;
};

// The policy outlives the task.
rt::Task<Expected<void, DownloadError>> download_to_file(std::string url, const UrlPolicy& policy,
                                                         std::filesystem::path target,
                                                         std::optional<rt::CancelToken> cancel = std::nullopt);
// The same into `name` inside a folder already open: the part file and the
// rename stay in that folder whatever happens to its path meanwhile.
rt::Task<Expected<void, DownloadError>> download_to_file(std::string url, const UrlPolicy& policy,
                                                         files::OpenFolder folder, std::string name,
                                                         std::optional<rt::CancelToken> cancel = std::nullopt);

}  // namespace nuvra::gateway::download
