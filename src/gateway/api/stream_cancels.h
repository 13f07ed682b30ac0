// The stream registry behind cancel_api_stream. A running stream holds the
// cancel signal it registered under its id; cancelling fires that signal and
// also records the id, so a stream that registers later with a cancelled id
// is stopped at its first wait. Every operation holds the StreamCancels lock
// only for a few map operations; a poisoned lock makes each one skip.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/api/state.h"
#include "runtime/cancel.h"

namespace nuvra::gateway::api {

// The stream's cancel signal, already fired when the id was cancelled before.
// Under a poisoned lock: a signal nobody can fire.
rt::CancelToken register_stream(StreamCancels& cancels, const std::string& id);

// Forgets the id in both collections (an unknown id is no error).
void unregister_stream(StreamCancels& cancels, const std::string& id);

// Fires the running stream's signal, if any, and records the id.
void cancel_stream(StreamCancels& cancels, const std::string& id);

// "anonymous-" followed by the next value of a process-wide counter.
std::string next_anonymous_stream_id();

// Registers on construction and unregisters on every way out of a scope.
class StreamRegistration {
 public:
  StreamRegistration(StreamCancels& cancels, std::string id)
      : cancels_(cancels), id_(std::move(id)), token_(register_stream(cancels_, id_)) {}
  ~StreamRegistration() { unregister_stream(cancels_, id_); }
  StreamRegistration(const StreamRegistration&) = delete;
  StreamRegistration& operator=(const StreamRegistration&) = delete;
  const rt::CancelToken& token() const { return token_; }

 private:
  StreamCancels& cancels_;
  std::string id_;
  rt::CancelToken token_;
};

}  // namespace nuvra::gateway::api
