// The headless host's dialogs: each answers from the script. An answer that
// names a call goes to that call's dialog, whenever either comes; one that
// names none goes to the oldest dialog waiting without an answer of its own.
// A dialog knows its call by the id the call line gave (noted while the
// call runs, by its IpcCall::tag).
#pragma once

#ifndef NUVRA_BUILDING_PLATFORM_HEADLESS
#error "platform/headless/dialog_queue.h is private to nuvra_platform_headless"
#endif

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/dialog.h"
#include "platform/values.h"

namespace nuvra::platform::headless {

class DialogQueue {
 public:
  using Done = std::function<void(DialogAnswer)>;

  // Any thread.
  void note_call(std::uint64_t tag, Json id);
  void forget_call(std::uint64_t tag);
  // The id of the call with this tag while it runs.
  std::optional<Json> call_id(std::uint64_t tag) const;
  // `call`: the id of the call whose dialog it answers.
  void add_answer(DialogAnswer answer, std::optional<Json> call);
  // On: a dialog with no answer is dismissed at once.
  void set_dismiss_unanswered(bool on);

  void add_dialog(DialogRequest::Kind kind, std::optional<Json> call, Done done);
  // Gives every waiting dialog that has an answer its answer, outside the lock.
  void answer_waiting();

 private:
  struct Waiter {
    DialogRequest::Kind kind = DialogRequest::Kind::OpenFile;
    std::optional<Json> call;
    Done done;
  };
  // Takes the answer for `w` into `out`; false while it must wait.
  bool take_answer(const Waiter& w, DialogAnswer& out);

  mutable std::mutex mu_;
  std::map<std::uint64_t, Json> calls_;
  std::deque<DialogAnswer> answers_;                       // for the next dialog
  std::list<std::pair<Json, DialogAnswer>> call_answers_;  // for a named call's
  std::list<Waiter> waiters_;                              // in the order shown
  bool dismiss_unanswered_ = false;
};

}  // namespace nuvra::platform::headless
