// Helpers of the proxy benchmark: running a command for its output, and
// nuvra-headless driven over its JSON lines with as little work on the
// driver's side as possible (message lines are counted, not parsed).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

extern char** environ;

namespace nuvra::bench {

// Runs argv and gives its standard output.
inline std::string run_capture(const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

// nuvra-headless on pipes, read on the caller's thread with no JSON parsing
// of message lines, so the driver costs as little as it can.
class RawHost {
 public:
  RawHost() : home_("nuvra-bench") {
    std::vector<std::string> env = {"HOME=" + home_.path().string(),
                                    "XDG_DATA_HOME=" + (home_.path() / ".local/share").string(),
                                    "XDG_CONFIG_HOME=" + (home_.path() / ".config").string(),
                                    "XDG_CACHE_HOME=" + (home_.path() / ".cache").string(),
                                    "SSL_CERT_FILE=" + nuvra::test::test_ca().ca_file.string()};
    if (const char* p = getenv("PATH")) env.push_back(std::string("PATH=") + p);
    if (const char* p = getenv("GLIBC_TUNABLES")) env.push_back(std::string("GLIBC_TUNABLES=") + p);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string program = nuvra::test::headless_path();
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    while (line().find("\"ready\"") == std::string_view::npos) {
    }
  }
  // Its output closed first: a host blocked writing an answer nobody reads
  // then ends too.
  ~RawHost() {
    ::close(out_);
    try {
      quit();
    } catch (...) {
    }
  }

  // Sends quit and waits for the host to end: its wait status (-1 once ended).
  int quit() {
    if (pid_ < 0) return -1;
    const pid_t pid = std::exchange(pid_, -1);
    try {
      send(R"({"quit":true})");
    } catch (...) {
    }
    ::close(in_);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
  int pid() const { return pid_; }

  void send(const std::string& text) {
    std::string l = text + "\n";
    for (std::size_t off = 0; off < l.size();) {
      ssize_t n = ::write(in_, l.data() + off, l.size() - off);
      if (n <= 0) throw std::runtime_error("host gone");
      off += std::size_t(n);
    }
  }

  // The next line (valid until the next call).
  std::string_view line() {
    for (std::size_t from = pos_;;) {
      auto nl = buf_.find('\n', from);
      if (nl != std::string::npos) {
        std::string_view l(buf_.data() + pos_, nl - pos_);
        pos_ = nl + 1;
        return l;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      const std::size_t old = buf_.size();
      from = old;  // a long line is not searched again from its start
      buf_.resize(old + (1 << 20));
      ssize_t n = ::read(out_, buf_.data() + old, 1 << 20);
      if (n <= 0) throw std::runtime_error("host closed its output");
      buf_.resize(old + std::size_t(n));
    }
  }

  // Sends a call and reads up to its answer; counts its channel messages.
  std::string call(int id, const std::string& cmd, const std::string& args, std::size_t* messages = nullptr) {
    send("{\"call\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}");
    const std::string mine = "{\"call\":" + std::to_string(id) + ",";
    for (;;) {
      std::string_view l = line();
      if (l.substr(0, mine.size()) != mine) continue;
      std::string_view rest = l.substr(mine.size());
      if (rest.substr(0, 10) == "\"message\":") {
        if (messages) ++*messages;
        continue;
      }
      return std::string(rest);
    }
  }

 private:
  nuvra::test::TempDir home_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace nuvra::bench
