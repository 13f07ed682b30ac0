// One-shot channel: one value, sent at most once, received at most once.
// The receiver's wait races a cancel token and an optional deadline; a sender
// dropped without sending closes the channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/cancel.h"
#include "runtime/expected.h"

namespace nuvra::rt {

enum class RecvError { Closed, Cancelled, TimedOut };

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  // The sender replaced here closes its channel, as a dropped one does.
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // False when already sent or the sender was moved from.
  bool send(T v) {
    if (!s_) return false;
    {
      std::lock_guard lk(s_->mu);
      if (s_->value || s_->closed) return false;
      s_->value.emplace(std::move(v));
    }
    s_->cv.notify_all();
    s_.reset();
    return true;
  }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->closed = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

  Expected<T, RecvError> wait(const CancelToken* token = nullptr,
                              std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    CancelRegistration reg;
    if (token) {
      auto s = s_;
      reg = token->on_cancel([s] {
        std::lock_guard lk(s->mu);
        s->cv.notify_all();
      });
    }
    std::unique_lock lk(s_->mu);
    auto ready = [&] { return s_->value || s_->closed || (token && token->is_cancelled()); };
    if (timeout) {
      if (!s_->cv.wait_for(lk, *timeout, ready)) return make_unexpected(RecvError::TimedOut);
    } else {
      s_->cv.wait(lk, ready);
    }
    if (s_->value) {
      T v = std::move(*s_->value);
      s_->value.reset();
      s_->closed = true;
      return v;
    }
    if (token && token->is_cancelled()) return make_unexpected(RecvError::Cancelled);
    return make_unexpected(RecvError::Closed);
  }

  std::optional<T> try_take() {
    std::lock_guard lk(s_->mu);
    if (!s_->value) return std::nullopt;
    T v = std::move(*s_->value);
    s_->value.reset();
    s_->closed = true;
    return v;
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace nuvra::rt
