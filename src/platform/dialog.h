// The desktop's file dialogs: what is asked, and what the user chose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::platform {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};
struct DialogRequest {
  enum class Kind { OpenFile, OpenFiles, Folder, Save };
  Kind kind = Kind::OpenFile;
  std::string title;
  std::string proposed_name;  // Save
  std::vector<DialogFilter> filters;
  std::uint64_t call = 0;  // the IpcCall::tag of the call whose command asks (0: none)
};
// nullopt: dismissed. Otherwise the chosen local paths (one for Save/OpenFile/Folder).
using DialogAnswer = std::optional<std::vector<std::string>>;

}  // namespace nuvra::platform
