// Runs the real desktop program for e2e tests and benchmarks: a private X
// server (Xvfb, with openbox when focus and moves matter, and xcompmgr over
// it for a compositing desktop) and a private D-Bus
// session bus, and the program itself driven over its automation hooks (JSON
// lines on stdin; answers and app events on descriptor 3).
#pragma once

#include <signal.h>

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
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace nuvra::test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using Env = std::map<std::string, std::string>;

struct RunResult {
  std::optional<int> status;  // nullopt: killed after the time-out
  std::string out, err;
};

// Runs argv to its end (killed after `timeout`).
RunResult run_to_end(const std::vector<std::string>& argv, const Env& env, const std::filesystem::path& cwd,
                     std::chrono::milliseconds timeout = 30s);

// HOME, the XDG folders and a private runtime folder under `home`.
Env home_env(const std::filesystem::path& home);

class DesktopSession {
 public:
  struct Options {
    bool window_manager = true;
    // A compositing manager (xcompmgr): windows are drawn off screen and
    // composited. Its readiness is for the caller to see (_NET_WM_CM_S0).
    bool compositor = false;
    int width = 1600, height = 1000;
  };
  DesktopSession();
  explicit DesktopSession(Options opts);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::string& display() const { return display_; }
  const std::string& bus() const { return bus_; }
  // DISPLAY, the session bus, PATH and quiet toolkit defaults.
  Env env() const;
  // The whole screen as a PNG.
  bool screenshot(const std::filesystem::path& png) const;

 private:
  std::unique_ptr<TempDir> dir_;
  int xvfb_ = -1, wm_ = -1, compositor_ = -1, dbus_ = -1;
  std::string display_, bus_;
};

// A helper process that answers one JSON line on stdout per line on stdin.
class LineProcess {
 public:
  LineProcess(const std::vector<std::string>& argv, const Env& env, const std::filesystem::path& cwd);
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;
  // The first line it printed (its readiness), then one answer per ask.
  std::optional<Json> first_line(std::chrono::milliseconds timeout = 60s);
  Json ask(const std::string& line, std::chrono::milliseconds timeout = 60s);
  std::string stderr_text() const;

 private:
  int pid_ = -1, in_ = -1;
  std::thread out_, err_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
  std::size_t taken_ = 0;
  std::string stderr_;
};

class DesktopApp {
 public:
  struct Options {
    std::string program = std::string(binary_dir()) + "/nuvra-desktop-e2e";
    std::vector<std::string> args;
    Env env;                                   // added to the session's and the home's
    std::filesystem::path home;                // required
    std::optional<std::filesystem::path> cwd;  // default: home
    bool wait_ready = true;
  };
  DesktopApp(const DesktopSession& session, Options opts);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Sends a request (an "id" is added) and waits for its answer line.
  Json request(Json req, std::chrono::milliseconds timeout = 30s);
  // Runs an async function body in a window's page: the answer line
  // ({"ok":V} or {"error":TEXT}).
  Json js(const std::string& body, const std::string& window = "main", std::chrono::milliseconds timeout = 30s);
  // The value of js(), or a test failure with the error.
  Json eval(const std::string& body, const std::string& window = "main", std::chrono::milliseconds timeout = 30s);

  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout = 60s);
  std::optional<Json> wait_event(const std::string& name, std::chrono::milliseconds timeout = 60s);
  std::vector<Json> lines() const;
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  std::string stderr_text() const;
  int pid() const { return pid_; }
  // Asks the program to end (exit code 0) and waits.
  std::optional<int> quit(std::chrono::milliseconds timeout = 15s);
  // Sends SIGTERM (as a session ending would), or `sig`, and waits.
  std::optional<int> terminate(int sig = SIGTERM, std::chrono::milliseconds timeout = 15s);

 private:
  void reader(int fd, bool report);
  // Ends the program and joins the readers (the destructor's work).
  void stop();

  int pid_ = -1;
  int in_fd_ = -1;
  std::vector<std::thread> readers_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
  std::string stderr_;
  std::optional<int> exit_status_;
  int next_id_ = 0;
};

}  // namespace nuvra::test
