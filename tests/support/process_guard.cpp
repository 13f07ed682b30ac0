#include "support/process_guard.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nuvra::test {

namespace {

namespace fs = std::filesystem;

pid_t g_guarded = -1;

void forward(int sig) {
  if (g_guarded > 0) ::kill(g_guarded, sig);
}

// The processes whose parent is this one: the program's orphans, adopted.
std::vector<pid_t> adopted() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    // "pid (comm) state ppid …": the name may hold anything but the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    if (std::atoi(stat.c_str() + close + 4) == ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

// Reaps every child that has ended; false once no child is left.
bool reap() {
  for (;;) {
    const pid_t p = ::waitpid(-1, nullptr, WNOHANG);
    if (p > 0) continue;
    return !(p < 0 && errno == ECHILD);
  }
}

// Ends every process left below the guard: asked first, then killed.
void end_what_is_left() {
  using Clock = std::chrono::steady_clock;
  const auto ask_until = Clock::now() + std::chrono::seconds(5), kill_until = ask_until + std::chrono::seconds(5);
  std::set<pid_t> asked;
  while (reap() && Clock::now() < kill_until) {
    const bool asking = Clock::now() < ask_until;
    for (pid_t p : adopted()) {
      if (asking && !asked.insert(p).second) continue;
      // Its group too: a leader's helpers need not be orphans yet.
      ::kill(-p, asking ? SIGTERM : SIGKILL);
      ::kill(p, asking ? SIGTERM : SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void remove_folder(const fs::path& dir) {
  std::error_code ec;
  // Read-only folders are opened up first, judged without following links.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(dir, ec);
}

}  // namespace

void run_under_guard() {
  std::error_code ec;
  std::string folder = (fs::temp_directory_path(ec) / "nuvra-guarded-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return;
  ::setenv("TMPDIR", folder.c_str(), 1);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return;
  const pid_t child = ::fork();
  if (child <= 0) return;  // the program (a fork's child is no subreaper)
  g_guarded = child;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, forward);
  ::signal(SIGPIPE, SIG_IGN);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  end_what_is_left();
  remove_folder(folder);
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "%s: ended by signal %d (%s); what it started has been ended\n", program_invocation_short_name,
                 WTERMSIG(status), ::strsignal(WTERMSIG(status)));
    std::_Exit(128 + WTERMSIG(status));
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace nuvra::test
