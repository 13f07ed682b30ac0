// app_main: assembles the application (plugins, managed states, the media
// scheme, handlers, the compiled configuration) over a platform and runs it.
#pragma once

#include <string>
#include <vector>

#include "framework/app.h"
#include "platform/platform.h"

namespace nuvra::shell {

// The compiled configuration, built once on a thread with an 8 MiB stack.
// Nothing may read it before: the first read builds it.
const fw::Config& build_context();

// Returns the exit status once the event loop ends.
int app_main(platform::Platform& platform, std::vector<std::string> args);

// The builder as app_main assembles it: the nine plugins, the six managed
// states, the media scheme and the four handlers. Call it only once the
// configuration exists (app_main builds it first on its own thread); tests,
// the benchmark and the fuzzer build it over their own platform.
fw::Builder assemble_builder();

}  // namespace nuvra::shell
