// invoke_handler: matches a command call by name, checks the states it needs,
// extracts its arguments in table order and runs it inline, synchronously or
// as a task. Every matched call is answered exactly once.
#pragma once

#ifndef NUVRA_BUILDING_SHELL
#error "shell/dispatcher.h is private to nuvra_shell"
#endif

#include "framework/invoke.h"

namespace nuvra::shell {

// False when the name is none of the 54 (the framework then answers
// "Command {name} not found").
bool invoke_handler(fw::Invoke& inv);

}  // namespace nuvra::shell
