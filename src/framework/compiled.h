// The configuration and web bundle compiled into this executable
// (generated from config/ and web/ at build time).
#pragma once

#include "framework/assets.h"
#include "framework/config.h"

namespace nuvra::fw {

const fw::Config& compiled_config();
const fw::EmbeddedBundle& embedded_bundle();

}  // namespace nuvra::fw
