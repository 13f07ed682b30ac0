// nuvra-desktop: the program on the GTK desktop. The e2e build links the
// automation hooks of tests/e2e in as well; the program itself has none.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "runtime/fd.h"
#include "runtime/memory.h"
#include "shell/app_main.h"
#include "shell/command_line.h"

#ifdef NUVRA_E2E_HOOKS
namespace nuvra::e2e {
void install_hooks(platform::linux_gtk::LinuxPlatform& platform);
}
#endif

int main(int argc, char** argv) {
  // Before any thread: malloc's arenas and thresholds bounded by the cores.
  nuvra::rt::bound_malloc();
  nuvra::rt::raise_open_file_limit();
  // A closed pipe (a child that died, a peer that left) is an error result of
  // the write, never the end of the program. Children start with the default.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  nuvra::platform::linux_gtk::LinuxPlatform platform(argc, argv);
  if (auto code = nuvra::shell::answer_info_option(platform, args)) return *code;
#ifdef NUVRA_E2E_HOOKS
  nuvra::e2e::install_hooks(platform);
#endif
  int code = nuvra::shell::app_main(platform, std::move(args));
  std::fflush(stdout);
  std::fflush(stderr);
  // The toolkit's and the webview's teardown adds nothing at exit.
  std::_Exit(code);
}
