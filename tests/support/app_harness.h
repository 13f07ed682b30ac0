// Runs an App in this process over the headless platform: the event loop on a
// thread of its own (as the main thread), calls delivered through
// App::handle_ipc on that loop as the bridge does, and every answer, channel
// message and platform report collected for the test to inspect.
//
// Header-only: the binary that includes it links the framework and the
// headless platform (and the shell, for the real command table).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "platform/headless/headless_platform.h"

namespace nuvra::test {

struct HarnessCallOptions {
  std::string window = "main";
  bool local = true;
  fw::Headers headers;
};

class AppHarness {
 public:
  using Json = fw::Json;

  struct Answer {
    platform::AnswerKind kind = platform::AnswerKind::Json;
    Json value;
    fw::Bytes bytes;
  };

  using CallOptions = HarnessCallOptions;

  AppHarness(fw::Builder builder, const fw::Config& config, const fw::EmbeddedBundle& bundle,
             std::vector<std::string> args = {"nuvra"})
      : platform_([this](const Json& j) { record(j); }) {
    auto app = builder.build(config, bundle, platform_, std::move(args));
    if (!app) throw std::runtime_error(app.error());
    app_ = *app;
    loop_ = std::thread([this] { exit_code_ = app_->run(); });
    if (!wait_report([](const Json& j) { return j.contains("ready"); }, std::chrono::seconds(20))) {
      throw std::runtime_error("the application did not become ready");
    }
  }

  ~AppHarness() {
    platform_.exit(0);
    if (loop_.joinable()) loop_.join();
  }

  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  fw::App& app() { return *app_; }
  platform::headless::HeadlessPlatform& platform() { return platform_; }

  // Delivers one call on the loop thread; returns its id. A body of bytes
  // makes a raw-body call; `channel` gives the call a channel whose messages
  // are collected under the id.
  int call(const std::string& cmd, std::variant<Json, fw::Bytes> body = Json::object(), bool channel = false,
           CallOptions opts = {}) {
    int id = ++last_id_;
    platform::IpcCall c;
    c.command = cmd;
    c.body = std::move(body);
    c.headers = std::move(opts.headers);
    c.window_label = opts.window;
    c.local_content = opts.local;
    c.answer = [this, id](platform::Answer a) {
      std::lock_guard lk(mu_);
      // An answer written as text reaches tests as the value it holds.
      if (a.kind == platform::AnswerKind::JsonText) {
        answers_[id].push_back(Answer{platform::AnswerKind::Json, Json::parse(a.text), {}});
      } else {
        answers_[id].push_back(Answer{a.kind, std::move(a.json), std::move(a.bytes)});
      }
      cv_.notify_all();
    };
    if (channel) {
      c.channel = [this, id](const Json& v) -> std::optional<platform::ChannelSink> {
        if (v.is_null()) return std::nullopt;
        return platform::ChannelSink([this, id](Json msg) {
          std::lock_guard lk(mu_);
          messages_[id].push_back(std::move(msg));
          return true;
        });
      };
    }
    auto app = app_;
    platform_.post([app, c = std::move(c)]() mutable { app->handle_ipc(std::move(c)); });
    return id;
  }

  // The first answer of the call, waiting for it; nullopt after the timeout.
  std::optional<Answer> wait_answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !answers_[id].empty(); })) return std::nullopt;
    return answers_[id].front();
  }

  // Waits until every call so far has an answer; false after the timeout.
  bool wait_all_answered(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (int id = 1; id <= last_id_; ++id) {
        auto it = answers_.find(id);
        if (it == answers_.end() || it->second.empty()) return false;
      }
      return true;
    });
  }

  std::size_t answer_count(int id) {
    std::lock_guard lk(mu_);
    auto it = answers_.find(id);
    return it == answers_.end() ? 0 : it->second.size();
  }

  std::vector<Json> messages(int id) {
    std::lock_guard lk(mu_);
    return messages_[id];
  }

  int last_id() const { return last_id_; }

  std::optional<Json> wait_report(const std::function<bool(const Json&)>& pred,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    std::size_t checked = 0;
    std::optional<Json> found;
    cv_.wait_for(lk, timeout, [&] {
      for (; checked < reports_.size(); ++checked) {
        if (pred(reports_[checked])) {
          found = reports_[checked];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<Json> reports() {
    std::lock_guard lk(mu_);
    return reports_;
  }

  // Runs fn on the loop thread and waits for it.
  template <class F>
  auto on_loop(F&& fn) {
    return app_->on_main(std::forward<F>(fn));
  }

 private:
  void record(const Json& j) {
    std::lock_guard lk(mu_);
    reports_.push_back(j);
    cv_.notify_all();
  }

  platform::headless::HeadlessPlatform platform_;
  std::shared_ptr<fw::App> app_;
  std::thread loop_;
  int exit_code_ = 0;
  std::atomic<int> last_id_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, std::vector<Answer>> answers_;
  std::map<int, std::vector<Json>> messages_;
  std::vector<Json> reports_;
};

}  // namespace nuvra::test
