/*
 * Pairs dialogs with scripted answers, whichever comes first. Adding either side only stores it
 * under mu_; nothing is delivered until answer_waiting goes through the dialogs in the order they
 * were shown, so each addition must be followed by that call.
 */
#include "platform/headless/dialog_queue.h"

#include <vector>

namespace nuvra::platform::headless {

void DialogQueue::note_call(std::uint64_t tag, Json id) {
  std::lock_guard lk(mu_);
  calls_[tag] = std::move(id);
}

void DialogQueue::forget_call(std::uint64_t tag) {
  std::lock_guard lk(mu_);
  calls_.erase(tag);
}

std::optional<Json> DialogQueue::call_id(std::uint64_t tag) const {
  std::lock_guard lk(mu_);
  auto it = calls_.find(tag);
  if (it == calls_.end()) return std::nullopt;
  return it->second;
}

void DialogQueue::add_answer(DialogAnswer answer, std::optional<Json> call) {
  std::lock_guard lk(mu_);
  if (call) {
    call_answers_.emplace_back(std::move(*call), std::move(answer));
  } else {
    answers_.push_back(std::move(answer));
  }
}

void DialogQueue::set_dismiss_unanswered(bool on) {
  std::lock_guard lk(mu_);
  dismiss_unanswered_ = on;
}

void DialogQueue::add_dialog(DialogRequest::Kind kind, std::optional<Json> call, Done done) {
  std::lock_guard lk(mu_);
  waiters_.push_back({kind, std::move(call), std::move(done)});
}

// Expects mu_ to be held. An answer naming the dialog's call wins over the unnamed ones, but a
// dialog with a call still falls back to the oldest unnamed answer. With neither, out is a
// dismissal, which counts only when unanswered dialogs are dismissed.
bool DialogQueue::take_answer(const Waiter& w, DialogAnswer& out) {
  if (w.call) {
    for (auto it = call_answers_.begin(); it != call_answers_.end(); ++it) {
      if (it->first != *w.call) continue;
      out = std::move(it->second);
      call_answers_.erase(it);
      return true;
    }
  }
  if (!answers_.empty()) {
    out = std::move(answers_.front());
    answers_.pop_front();
    return true;
  }
  out.reset();
  return dismiss_unanswered_;
}

void DialogQueue::answer_waiting() {
  std::vector<std::pair<Done, DialogAnswer>> ready;
  {
    std::lock_guard lk(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      DialogAnswer answer;
      if (!take_answer(*it, answer)) {
        ++it;
        continue;
      }
      // What a real dialog can answer: nothing chosen is a dismissal, and a
      // dialog for one path answers at most one.
      if (answer && answer->empty()) answer.reset();
      // An empty list has become a dismissal by now, so this can only shorten: three paths for a
      // Folder leave the first.
      if (answer && it->kind != DialogRequest::Kind::OpenFiles) answer->resize(1);
      ready.emplace_back(std::move(it->done), std::move(answer));
      it = waiters_.erase(it);
    }
  }
  // Run unlocked, as a callback may show another dialog and so come back into this queue.
  for (auto& [done, answer] : ready) done(std::move(answer));
}

}  // namespace nuvra::platform::headless
