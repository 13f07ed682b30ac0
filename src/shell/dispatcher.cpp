#include "shell/dispatcher.h"

#include <memory>

#include "framework/app.h"
#include "runtime/runtime.h"
#include "runtime/secret.h"
#include "shell/command_table.h"

namespace nuvra::shell {

namespace {

// States, then arguments; any refusal answers the call.
Expected<fw::CommandCall, std::string> prepare(const CommandSpec& spec, fw::Invoke&& inv) {
  for (const auto& need : spec.states) {
    if (!inv.app->state().has(need.type)) {
      std::string text = "state not managed for field `" + std::string(need.field) + "` on command `" +
                         std::string(spec.name) + "`. You must call `.manage()` before using this command";
      inv.responder.reject_text(text);
      return make_unexpected(std::move(text));
    }
  }
  return fw::extract_args(std::move(inv), spec.args);
}

void run(const CommandSpec& spec, fw::Invoke&& inv) {
  auto call = prepare(spec, std::move(inv));
  if (call) spec.body.plain(*call);
}

// The call lives in this frame for as long as its body waits.
rt::Task<void> run_waiting(const CommandSpec& spec, fw::Invoke inv) {
  auto call = prepare(spec, std::move(inv));
  if (call) co_await spec.body.waits(*call);
}

// A call with a credential leaves none in the stack it used (the text
// writers' buffers, short strings, libcurl's and libsecret's frames), even
// when its body throws.
void run_and_wipe(const CommandSpec& spec, fw::Invoke&& inv) {
  struct WipeAfter {
    bool on;
    ~WipeAfter() {
      if (on) rt::wipe_stack_below();
    }
  } wipe{spec.credentials};
  run(spec, std::move(inv));
}

}  // namespace

bool invoke_handler(fw::Invoke& inv) {
  const CommandSpec* spec = find_command(inv.command);
  if (!spec) return false;
  if (spec->mode != RunMode::Task) {
    try {
      run_and_wipe(*spec, std::move(inv));
    } catch (...) {
      // The call's responder was destroyed with it and answered
      // "background task failed".
    }
    return true;
  }
  if (spec->body.waits) {
    // Each slice of a call with a credential wipes the stack it used.
    rt::spawn(run_waiting(*spec, std::move(inv)), rt::TaskContext{spec->credentials});
    return true;
  }
  auto holder = std::make_shared<fw::Invoke>(std::move(inv));
  rt::Runtime::instance().spawn([spec, holder] { run_and_wipe(*spec, std::move(*holder)); });
  return true;
}

}  // namespace nuvra::shell
