// The 54 commands of the page: name, run mode, the managed states they need
// that may be missing, their named arguments in extraction order, and body.
#pragma once

#ifndef NUVRA_BUILDING_SHELL
#error "shell/command_table.h is private to nuvra_shell"
#endif

#include <string_view>
#include <typeindex>
#include <vector>

#include "framework/command_args.h"

namespace nuvra::shell {

enum class RunMode { Inline, Sync, Task };

struct StateNeed {
  std::string_view field;  // the name in the framework's state error
  std::type_index type;
};

using CommandBody = void (*)(fw::CommandCall& call);

struct CommandSpec {
  std::string_view name;
  RunMode mode;
  std::vector<StateNeed> states;
  std::vector<fw::ArgSpec> args;
  CommandBody body;
  // Its arguments or its answer carry a credential (a bearer, an API key, a
  // sign-in record): the stack its call used is overwritten once it ends.
  bool credentials = false;
};

const std::vector<CommandSpec>& command_table();

// Exact, case-sensitive match (selected by length, then by bytes).
const CommandSpec* find_command(std::string_view name);

}  // namespace nuvra::shell
