// The stand-in renderer runtime for export tests: the runtime folder of
// render_runtime.h with Debian's node as "node" and tests/support/worker.cjs
// as "worker.cjs", so exports really run through the worker protocol.
#pragma once

#include <filesystem>

#include "support/render_runtime.h"

namespace nuvra::test {

RenderRuntime make_stand_in_runtime(const std::filesystem::path& resources);

}  // namespace nuvra::test
