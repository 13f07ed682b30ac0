// fetch_bytes and download_url.
#include "base/url/url.h"
#include "framework/app.h"
#include "gateway/api/api_origins.h"
#include "gateway/commands.h"
#include "gateway/download/download.h"
#include "gateway/download/guarded_download.h"
#include "local_files/registry.h"
#include "local_files/sanitize.h"
#include "platform/dialog.h"
#include "runtime/text.h"

namespace nuvra::gateway {

namespace {

constexpr std::uint64_t kFetchLimit = 268435456;  // 256 MiB

// A text shorter than the prefix simply compares unequal, since substr clamps the length.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The media policy, or the call answered with its failure text.
std::optional<download::UrlPolicy> media_policy(fw::CommandCall& call) {
  auto state = api::api_origins_of(call.app());
  if (!state) {
    call.reject_text(fw::kApiOriginsBusy);
    return std::nullopt;
  }
  auto policy = effective_media_hosts(*state);
  if (!policy) {
    call.reject_text(policy.error());
    return std::nullopt;
  }
  return std::move(*policy);
}

// A dialog answer as a local path; a file URL gives its path. Never one with
// a NUL, which would cut the path short at the system call.
std::optional<std::filesystem::path> local_path(const std::string& chosen) {
  // Lowercasing the first five characters lets FILE: count as a URL too. Anything else is taken
  // literally, so a percent sign in a plain path stays as it is.
  if (!starts_with(rt::ascii_lowercase(chosen.substr(0, 5)), "file:")) {
    if (chosen.find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(chosen);
  }
  auto u = url::parse(chosen);
  // Only an empty host or localhost names a file on this machine; a URL that points to another
  // host is refused.
  if (!u || u->scheme != "file" || (!u->host.empty() && u->host != "localhost")) return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < u->path.size(); ++i) {
    char c = u->path[i];
    // Decodes percent escapes: for "a%20b" the digits 2 and 0 give one space, and i skips them,
    // leaving "a b". An incomplete or non-hexadecimal escape such as "%4" at the end or "%zz" is
    // kept literally.
    if (c == '%' && i + 2 < u->path.size() && std::isxdigit(static_cast<unsigned char>(u->path[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(u->path[i + 2]))) {
      path.push_back(static_cast<char>(std::stoi(u->path.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      path.push_back(c);
    }
  }
  // Tested after decoding, because "%00" turns into a NUL only in the loop above.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace

rt::Task<void> fetch_bytes(fw::CommandCall& call) {
  auto policy = media_policy(call);
  // The call has already been rejected by media_policy, so it must not be answered again.
  if (!policy) co_return;
  auto response = co_await get_checked(http::policy_http_client(), *policy, call.text("url"), kFetchLimit,
                                       download::accept_any_content_type);
  if (!response) co_return call.reject_text(response.error().code_message());
  auto body = co_await download::read_body_limited(std::move(*response), kFetchLimit);
  if (!body) co_return call.reject_text(body.error().code_message());
  call.resolve_bytes(std::move(*body));
}

rt::Task<void> download_url(fw::CommandCall& call) {
  auto policy = media_policy(call);
  if (!policy) co_return;
  // Kept in a local so that the text checked here is the very text downloaded after the dialog.
  const std::string url = call.text("url");
  // Refused before any dialog and before any traffic.
  if (auto checked = check_url_policy(*policy, url); !checked) {
    co_return call.reject_text(checked.error().code_message());
  }

  platform::DialogRequest req;
  req.kind = platform::DialogRequest::Kind::Save;
  req.proposed_name = local_files::sanitize_file_name(call.text("fileName"));
  auto answer = co_await call.show_dialog(req);
  // A dialog without an answer resolves with null, so the page doesn't see a cancelled save as an
  // error.
  if (!answer || answer->empty()) co_return call.resolve(nullptr);
  const std::string chosen = answer->front();
  auto target = local_path(chosen);
  if (!target) co_return call.reject_text("URL is not a valid path");

  auto done = co_await download_to_file(url, *policy, *target);
  if (!done) co_return call.reject_text(done.error().text);
  // Reached only after a complete download. The registry gets the real path, while the page gets a
  // text in which bytes that are not UTF-8 have been replaced.
  local_files::remember_written_file(call.app().state(), *target);
  call.resolve(rt::utf8_lossy(target->string()));
}

}  // namespace nuvra::gateway
