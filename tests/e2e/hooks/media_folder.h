// Stands in for the native media service in e2e runs: serves the files of
// one folder under a custom scheme with the scheme's byte-range rules.
#pragma once

#include <filesystem>

#include "platform/uri_scheme.h"

namespace nuvra::e2e {

platform::UriResponse serve_from_folder(const std::filesystem::path& root, const platform::UriRequest& req);

}  // namespace nuvra::e2e
