// The updater's rules that need no network: versions (semantic, with an
// optional leading "v"), the feed's URL templates and its release record.
#pragma once

#ifndef NUVRA_BUILDING_FRAMEWORK
#error "framework/updater.h is private to nuvra_framework"
#endif

#include <optional>
#include <string>
#include <vector>

#include "framework/json.h"
#include "runtime/expected.h"

namespace nuvra::fw {

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 by semantic-version precedence.
int compare_semver(const SemVer& a, const SemVer& b);

// "{{target}}", "{{arch}}" and "{{current_version}}" filled in.
std::string fill_update_url(std::string url, const std::string& target, const std::string& arch,
                            const std::string& version);

struct ReleaseRecord {
  std::string version;
  std::string notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
  Json raw;
};

// Reads the record for `target_key` ("linux-x86_64"): its entry under
// "platforms", else the record's own "url" and "signature". The URL must be
// https; the date, when present, an RFC 3339 text.
Expected<ReleaseRecord, std::string> parse_release_record(const Json& j, const std::string& target_key);
// The same from the feed's text.
Expected<ReleaseRecord, std::string> read_release_record(std::string_view text, const std::string& target_key);

}  // namespace nuvra::fw
