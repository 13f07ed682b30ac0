// libFuzzer flags a fuzzer gives itself unless its command line sets them;
// called from LLVMFuzzerInitialize, which libFuzzer runs before it reads its
// flags.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

namespace nuvra::fuzz {

inline void default_flags(int* argc, char*** argv, std::initializer_list<const char*> flags) {
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  for (const char* flag : flags) {
    const std::string_view f(flag);
    const std::string_view name = f.substr(0, f.find('=') + 1);  // "-max_len="
    bool given = false;
    for (int i = 1; i < *argc; ++i) given = given || std::string_view((*argv)[i]).starts_with(name);
    if (!given) args.push_back(const_cast<char*>(flag));  // libFuzzer copies, never writes
  }
  args.push_back(nullptr);
  *argc = int(args.size()) - 1;
  *argv = args.data();
}

}  // namespace nuvra::fuzz
