// The answer of a command whose body this build does not have yet.
#pragma once

#include "framework/command_args.h"

namespace nuvra::fw {

inline void reject_unavailable(CommandCall& call) {
  call.reject_text(call.name() + " is not available in this build");
}

}  // namespace nuvra::fw
