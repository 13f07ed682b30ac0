// BearerSlot: the one-shot hand-over of a fresh bearer from the page to an
// upload that asked for one. Unlike a plain one-shot channel, the receiving
// side closes the slot when its wait ends, so a sender learns whether the
// upload still listened (and a late bearer is dropped, never half-used).
#pragma once

#ifndef NUVRA_BUILDING_MEDIA_UPLOAD
#error "media_upload/bearer_slot.h is private to nuvra_media_upload"
#endif

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/cancel.h"
#include "runtime/completion.h"
#include "runtime/task.h"

namespace nuvra::media_upload {

namespace detail {
struct BearerSlotState {
  std::mutex mu;
  std::optional<std::string> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::optional<rt::Completion<bool>> wake;  // the waiting task, told of news
};
}  // namespace detail

class BearerSender {
 public:
  BearerSender() = default;
  explicit BearerSender(std::shared_ptr<detail::BearerSlotState> s) : s_(std::move(s)) {}
  BearerSender(BearerSender&&) noexcept = default;
  BearerSender& operator=(BearerSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  BearerSender(const BearerSender&) = delete;
  BearerSender& operator=(const BearerSender&) = delete;
  ~BearerSender() { close(); }

  // True when the waiting upload was still listening and took the value.
  bool send(std::string bearer);

 private:
  void close();
  std::shared_ptr<detail::BearerSlotState> s_;
};

enum class BearerWaitEnd { Received, Closed, TimedOut, Cancelled };

class BearerReceiver {
 public:
  explicit BearerReceiver(std::shared_ptr<detail::BearerSlotState> s) : s_(std::move(s)) {}
  BearerReceiver(BearerReceiver&&) noexcept = default;
  BearerReceiver(const BearerReceiver&) = delete;
  ~BearerReceiver() { close(); }

  // Waits, holding no thread, for a value, a dropped sender, the end of
  // `wait` or the token. A value that is there wins over a cancel seen at
  // the same moment. The slot is closed when the wait ends, whatever ended
  // it. The token and `out` outlive the task.
  rt::Task<BearerWaitEnd> wait(const rt::CancelToken& cancel, std::chrono::milliseconds wait, std::string& out);

 private:
  void close();
  std::shared_ptr<detail::BearerSlotState> s_;
};

std::pair<BearerSender, BearerReceiver> bearer_slot();

}  // namespace nuvra::media_upload
