#include "framework/invoke.h"

#include <mutex>

namespace nuvra::fw {

// The state answers a call that was never answered when it goes, however
// its responder went (destroyed, or overwritten by a move assignment).
struct Responder::State {
  platform::AnswerSink sink;
  std::atomic<bool> answered{false};

  ~State() {
    if (answered.exchange(true) || !sink) return;
    try {
      sink({platform::AnswerKind::Error, Json(kBackgroundTaskFailed), {}});
    } catch (...) {
      // The page side is gone; there is nobody left to answer.
    }
  }
};

Responder::Responder(platform::AnswerSink sink) : s_(std::make_shared<State>()) { s_->sink = std::move(sink); }

Responder::~Responder() = default;

void Responder::send(platform::Answer a) {
  if (!s_ || s_->answered.exchange(true)) return;
  if (s_->sink) s_->sink(std::move(a));
}

void Responder::resolve(Json value) { send({platform::AnswerKind::Json, std::move(value), {}}); }

void Responder::resolve_text(std::string json_text, std::shared_ptr<void> hold) {
  send({platform::AnswerKind::JsonText, nullptr, {}, std::move(json_text), std::move(hold)});
}

void Responder::resolve_bytes(Bytes bytes) { send({platform::AnswerKind::Bytes, nullptr, std::move(bytes)}); }

void Responder::reject(Json error) { send({platform::AnswerKind::Error, std::move(error), {}}); }

bool Responder::answered() const { return !s_ || s_->answered.load(); }

}  // namespace nuvra::fw
