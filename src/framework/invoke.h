// One command call of the page: its name, JSON or raw body, header fields, the
// calling window, and a once-only responder. Channels carry a streaming
// command's messages to the page in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "framework/command_error.h"
#include "framework/json.h"
#include "platform/bridge.h"

namespace nuvra::fw {

class App;

// Answers a call exactly once; later answers are ignored. A responder dropped
// without an answer rejects the call with "background task failed", so no
// call is ever left hanging.
class Responder {
 public:
  Responder() = default;
  explicit Responder(platform::AnswerSink sink);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  ~Responder();

  void resolve(Json value);
  // The value as JSON text already written (see platform::AnswerKind::JsonText);
  // `hold` goes with it until the platform has taken the text.
  void resolve_text(std::string json_text, std::shared_ptr<void> hold = {});
  void resolve_bytes(Bytes bytes);
  void reject(Json error);
  void reject(const CommandError& e) { reject(e.to_json()); }
  void reject_text(std::string text) { reject(Json(std::move(text))); }
  bool answered() const;

 private:
  struct State;
  void send(platform::Answer a);
  std::shared_ptr<State> s_;
};

class Channel {
 public:
  Channel() = default;
  explicit Channel(platform::ChannelSink sink) : sink_(std::make_shared<platform::ChannelSink>(std::move(sink))) {}
  // False when the page side is gone (the message was not delivered).
  bool send(Json message) const { return sink_ && (*sink_)(platform::ChannelMessage(std::move(message))); }
  // A message already written as JSON text (framework/json_text.h).
  bool send_text(std::string json_text) const {
    return sink_ && (*sink_)(platform::ChannelMessage::from_text(std::move(json_text)));
  }
  // Messages already written as JSON text, in order (platform::ChannelBatch).
  bool send_batch(const platform::ChannelBatch& batch) const { return sink_ && sink_->send_batch(batch); }
  explicit operator bool() const { return bool(sink_); }
  // Runs fn once the page side is gone for good (at once when it already
  // is); nothing for a channel that never closes.
  [[nodiscard]] rt::CancelRegistration on_closed(std::function<void()> fn) const {
    if (!sink_ || !sink_->closed()) return {};
    return sink_->closed()->on_cancel(std::move(fn));
  }

 private:
  std::shared_ptr<platform::ChannelSink> sink_;
};

using InvokeBody = std::variant<Json, Bytes>;

struct Invoke {
  std::string command;
  InvokeBody body;
  Headers headers;
  std::string window_label;
  bool local_content = true;
  std::vector<std::pair<std::string, std::string>> repeated_names;  // platform::IpcCall's
  std::uint64_t tag = 0;                                            // platform::IpcCall's
  std::shared_ptr<App> app;
  Responder responder;
  std::function<std::optional<platform::ChannelSink>(const Json&)> resolve_channel;

  const Json* json_body() const { return std::get_if<Json>(&body); }
  const Bytes* raw_body() const { return std::get_if<Bytes>(&body); }
  // A name given twice inside the argument's value, if any.
  const std::string* repeated_name_in(std::string_view argument) const {
    for (const auto& [arg, name] : repeated_names) {
      if (arg == argument) return &name;
    }
    return nullptr;
  }
};

}  // namespace nuvra::fw
