// The bridge between the page and the program: a call (a command with its
// arguments or raw bytes, headers and channels), its answer, and the channel
// messages a command sends to the page while it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/values.h"
#include "runtime/cancel.h"

namespace nuvra::platform {

// JsonText: a value already written as JSON text (as Json::dump(-1, ' ',
// false, replace) would write it), so a large answer is not made twice.
enum class AnswerKind { Json, Bytes, Error, JsonText };
struct Answer {
  AnswerKind kind = AnswerKind::Json;
  Json json;    // the value, or the error value
  Bytes bytes;  // raw-byte answers
  std::string text;
  // Kept until the platform has taken the text (a budget's lease).
  std::shared_ptr<void> hold;
};
using AnswerSink = std::function<void(Answer)>;
// One channel message: a JSON value, or the JSON text of one value already
// written as Json::dump(-1, ' ', false, replace) would write it, so a sink
// that turns messages into text takes it as it is.
class ChannelMessage {
 public:
  ChannelMessage(Json value) : value_(std::move(value)) {}
  static ChannelMessage from_text(std::string json_text) {
    ChannelMessage m{Json()};
    m.text_ = std::move(json_text);
    m.is_text_ = true;
    return m;
  }
  // The message as JSON text.
  std::string take_text() && {
    return is_text_ ? std::move(text_) : value_.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // The message as a value (text is parsed: for sinks that look inside).
  operator Json() && { return is_text_ ? Json::parse(text_) : std::move(value_); }

 private:
  Json value_;
  std::string text_;
  bool is_text_ = false;
};
// Several channel messages written as JSON text back to back, as
// ChannelMessage::from_text takes one. A producer of many small messages (an
// event stream's chunk) keeps one batch and clears it, so a message costs no
// allocation of its own and a sink takes its lock once per batch.
class ChannelBatch {
 public:
  // Write the next message's text at the end of this string, then end_message().
  std::string& text() { return text_; }
  void end_message() { ends_.push_back(text_.size()); }
  void clear() {
    text_.clear();
    ends_.clear();
  }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// Sends channel messages to the page; false when the page side is gone. A
// sink made from one function takes a batch message by message; one made
// with a batch function too takes a batch whole.
class ChannelSink {
 public:
  using One = std::function<bool(ChannelMessage)>;
  using Many = std::function<bool(const ChannelBatch&)>;

  ChannelSink() = default;
  template <class F,
            class = std::enable_if_t<std::is_constructible_v<One, F> && !std::is_same_v<std::decay_t<F>, ChannelSink>>>
  ChannelSink(F one) : one_(std::move(one)) {}
  ChannelSink(One one, Many many) : one_(std::move(one)), many_(std::move(many)) {}

  bool operator()(ChannelMessage m) const { return one_ && one_(std::move(m)); }
  // Every message of the batch in order; stops at the first refused.
  bool send_batch(const ChannelBatch& batch) const {
    if (batch.empty()) return bool(one_);
    if (many_) return many_(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!(*this)(ChannelMessage::from_text(std::string(batch[i])))) return false;
    }
    return true;
  }
  explicit operator bool() const { return bool(one_); }

  // Fires when the page side is gone for good: the page reloaded, went to
  // another document, or its process ended. A sink without one never closes.
  void set_closed(rt::CancelToken closed) { closed_ = std::move(closed); }
  const std::optional<rt::CancelToken>& closed() const { return closed_; }

 private:
  One one_;
  Many many_;
  std::optional<rt::CancelToken> closed_;
};

struct IpcCall {
  std::string command;
  std::variant<Json, Bytes> body;  // a JSON object of arguments, or raw bytes
  Headers headers;
  std::string window_label;
  bool local_content = true;  // the call comes from the bundle's own documents
  // (argument, name): a name given twice inside that argument's value, which
  // reading kept once (rt::JsonReadOptions::repeated_in_arguments).
  std::vector<std::pair<std::string, std::string>> repeated_names;
  // The platform's own mark of this call (0: none), handed back with every
  // dialog its command asks for (DialogRequest::call), so that a platform
  // answering dialogs by script knows whose dialog it is.
  std::uint64_t tag = 0;
  AnswerSink answer;
  // Turns the JSON value of a channel argument into a sink; nullopt when the
  // value names no channel of this call.
  std::function<std::optional<ChannelSink>(const Json&)> channel;
};

}  // namespace nuvra::platform
