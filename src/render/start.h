// The checks and small rules of starting an export that need no running
// program: the backend base, the frame count, the destination test and the
// job id.
#pragma once

#ifndef NUVRA_BUILDING_RENDER
#error "render/start.h is private to nuvra_render"
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.h"
#include "gateway/api/state.h"

namespace nuvra::render {

inline constexpr std::size_t kMaxSnapshotBytes = 16'777'216;
inline constexpr std::uint64_t kMaxDurationInFrames = 864'000;
inline constexpr std::size_t kPruneAtJobs = 32;

// The member's value when it is a non-negative JSON integer, else 0.
std::uint64_t json_u64_field(const fw::Json& value, const char* member);

// "apiBase" against the declared origins: nothing when it is a bare declared
// origin (trailing "/" allowed), else the sentence.
std::optional<std::string> check_export_backend(const gateway::api::ApiOriginsRecord& origins,
                                                std::string_view api_base);

// The snapshot's frame count (1..864000), or "Invalid timeline duration".
Expected<std::uint64_t, std::string> snapshot_duration(const fw::Json& snapshot);

// The path's extension, ASCII letters lower-cased; nullopt when it has none
// or it is not UTF-8.
std::optional<std::string> lowercase_extension(const std::filesystem::path& path);

// True when the path names something, a dangling symbolic link included, or
// when that cannot be told.
bool destination_taken(const std::filesystem::path& path);

// "render-" and the nanoseconds since the Unix epoch; nullopt before it.
std::optional<std::string> new_render_job_id(std::chrono::system_clock::time_point now);

}  // namespace nuvra::render
