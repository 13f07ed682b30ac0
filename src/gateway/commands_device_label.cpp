/*
 * Resolves the call at once with the result of the device_label() overload that takes no
 * arguments.
 */
#include "gateway/commands.h"
#include "gateway/device_label.h"

namespace nuvra::gateway {

void device_label(fw::CommandCall& call) { call.resolve(gateway::device_label()); }

}  // namespace nuvra::gateway
