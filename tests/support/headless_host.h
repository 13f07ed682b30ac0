// Drives a nuvra-headless process over its JSON lines: starts it with a
// private HOME and XDG folders, sends calls and scripted desktop input, and
// waits for the lines it writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace nuvra::test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class HeadlessHost {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to the private environment
    std::vector<std::string> args;           // after the program path
    std::optional<std::filesystem::path> home;
    bool wait_ready = true;
    std::string program = headless_path();
  };

  HeadlessHost();
  explicit HeadlessHost(Options opts);
  ~HeadlessHost();
  HeadlessHost(const HeadlessHost&) = delete;
  HeadlessHost& operator=(const HeadlessHost&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_dir() const;    // XDG data + identifier
  std::filesystem::path config_dir() const;  // XDG config + identifier
  std::filesystem::path cache_dir() const;   // XDG cache + identifier

  void send(const Json& line);
  void send_raw(const std::string& text);
  // Text as it is, without a newline: part of a line.
  void send_part(std::string_view text);
  int next_id() { return ++last_id_; }
  // The host process id (-1 when it could not be started).
  int pid() const { return pid_; }

  // Sends a call and waits for its answer line ({"call":N, "ok"|"bytes"|"error"}).
  // The caps on waits only stop a hung test: a busy two-core machine under
  // sanitizers may need much of them.
  Json call(const std::string& cmd, const Json& args = Json::object(), std::chrono::milliseconds timeout = 60s);
  Json call_raw(const std::string& cmd, const std::string& body, const Json& headers = Json::object(),
                std::chrono::milliseconds timeout = 60s);
  // One request of a registered URI scheme; the answer line
  // {"call":N,"status":S,"headers":[[name,value],…],"body":"<base64>"}.
  struct SchemeAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::string body;                                          // decoded
    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(const std::string& name) const;
  };
  SchemeAnswer scheme_request(const std::string& scheme, const std::string& method, const std::string& uri,
                              const Json& headers = Json::object(), std::chrono::milliseconds timeout = 60s);
  // Sends a call without waiting; returns its id.
  int start_call(const std::string& cmd, const Json& args = Json::object());
  Json wait_answer(int id, std::chrono::milliseconds timeout = 60s);
  std::vector<Json> messages(int id) const;

  // The first line (seen so far or arriving before the timeout) that matches.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout = 60s);
  std::optional<Json> wait_event(const std::string& name, std::chrono::milliseconds timeout = 60s);
  std::optional<Json> wait_platform(const std::string& kind, std::chrono::milliseconds timeout = 60s);
  std::vector<Json> lines() const;
  std::size_t count(const std::function<bool(const Json&)>& pred) const;
  // The last "platform" line of this kind so far (null when none).
  Json last_platform(const std::string& kind) const;

  // Closes the host's standard input: its end of input.
  void close_input();
  // Sends {"quit":true} and waits for the exit status.
  int quit(std::chrono::milliseconds timeout = 10s);
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  std::string stderr_text() const;

 private:
  void start(Options opts);
  void stop();
  void read_stdout();
  void read_stderr();

  std::unique_ptr<TempDir> own_home_;
  std::filesystem::path home_;
  int pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::thread out_thread_, err_thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
  std::string stderr_;
  bool out_closed_ = false;
  std::optional<int> exit_status_;
  int last_id_ = 0;
};

// A command's error in the {"code","message"} form.
inline Json command_error(const std::string& code, const std::string& message) {
  return {{"code", code}, {"message", message}};
}

}  // namespace nuvra::test
