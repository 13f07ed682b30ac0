// Writes the generated blocks of the command reference from the command
// table: nuvra-command-docs [--check] docs/commands.md
#include "shell/command_docs.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

// Exits with 2 when no path is given, 1 when a file operation fails or problems remain, and 0
// otherwise.
int main(int argc, char** argv) {
  bool check = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--check") check = true;
    else path = a;
  }
  if (path.empty()) {
    std::cerr << "usage: nuvra-command-docs [--check] docs/commands.md\n";
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "nuvra-command-docs: cannot read " << path << "\n";
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string doc = ss.str();
  auto r = nuvra::shell::refresh_command_docs(doc, nuvra::shell::command_table());
  for (const auto& p : r.problems) std::cerr << path << ": " << p << "\n";
  // Check mode stops here, before anything is written, and fails on every problem, fixable or not.
  if (check) return r.problems.empty() ? 0 : 1;
  // A document that is already current is left untouched, so its modification time stays.
  if (r.text != doc) {
    // Beside the document, then over it: a reader never sees half of it.
    const std::string tmp = path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << r.text;
      // Flushing here brings out a write error, such as a full disk, before the rename can replace
      // the good document.
      if (!out.flush()) {
        std::cerr << "nuvra-command-docs: cannot write " << tmp << "\n";
        return 1;
      }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
      std::cerr << "nuvra-command-docs: cannot replace " << path << ": " << ec.message() << "\n";
      return 1;
    }
    std::cerr << "nuvra-command-docs: wrote " << path << "\n";
  }
  // Reached even after a successful write: the blocks may be refreshed while other problems
  // remain.
  if (!r.fixable) {
    std::cerr << "nuvra-command-docs: what is left above needs a change by hand\n";
    return 1;
  }
  return 0;
}
