// The updater's HTTPS GET on the program's HTTP client: https only (redirects
// too, at most five), a connect and an overall time-out, the stall rule of
// every fetch, a size cap, progress as bytes arrive. The page's header names
// and values are checked first; a redirect to another origin drops the
// fields that carry credentials. The trust store is the system's, or what
// SSL_CERT_FILE and SSL_CERT_DIR name.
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
