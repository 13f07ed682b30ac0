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
#include "runtime/task.h"

namespace nuvra::shell {

enum class RunMode { Inline, Sync, Task };

struct StateNeed {
  std::string_view field;  // the name in the framework's state error
  std::type_index type;
};

// A body runs to its end on the thread of its run mode; a task's body may be
// a coroutine (rt::Task) that suspends at each wait and holds no thread then.
struct CommandBody {
  using Plain = void (*)(fw::CommandCall& call);
  using Waits = rt::Task<void> (*)(fw::CommandCall& call);
  CommandBody(Plain f) : plain(f) {}
  CommandBody(Waits f) : waits(f) {}
  Plain plain = nullptr;
  Waits waits = nullptr;
};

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
