// What the benchmarks that time nuvra-headless against a command-line tool
// share: finding the host process, reading its peak memory, keeping the best
// time of each case.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace nuvra::bench {

// The nuvra-headless child of this process that started last (-1: none).
inline int headless_pid() {
  int found = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string pid, comm, state;
    int ppid = 0;
    stat >> pid >> comm >> state >> ppid;
    if (ppid == getpid() && comm == "(nuvra-headless)") found = std::max(found, std::stoi(pid));
  }
  return found;
}

// VmHWM of a process in KiB (-1 when it cannot be read).
inline long peak_rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Best (smallest) seconds per case, e.g. "nuvra/256" and "curl/256".
class BestTimes {
 public:
  void record(const std::string& key, double seconds) {
    auto it = best_.find(key);
    if (it == best_.end() || seconds < it->second) best_[key] = seconds;
  }
  bool has(const std::string& key) const { return best_.count(key) != 0; }
  double operator[](const std::string& key) const { return best_.at(key); }

 private:
  std::map<std::string, double> best_;
};

}  // namespace nuvra::bench
