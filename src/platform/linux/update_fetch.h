// The updater's HTTPS GET: https only (redirects too), a connect and an
// overall time-out, a size cap, progress as bytes arrive. The CA bundle is
// the system's, or the file that SSL_CERT_FILE names.
#pragma once

#ifndef NUVRA_BUILDING_PLATFORM_LINUX
#error "platform/linux/update_fetch.h is private to nuvra_platform_linux"
#endif

#include <chrono>
#include <string>

#include "platform/update.h"
#include "platform/values.h"
#include "runtime/expected.h"

namespace nuvra::platform::linux_gtk {

inline constexpr std::size_t kMaxUpdateBytes = 512u * 1024 * 1024;

Expected<HttpReply, std::string> https_get(const std::string& url, const Headers& headers,
                                           std::chrono::milliseconds timeout, const DownloadProgress& progress,
                                           const std::string& user_agent);

}  // namespace nuvra::platform::linux_gtk
