// nuvra-headless: the whole program on the headless platform, driven by JSON
// lines on stdin and reporting on stdout.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "platform/headless/json_lines.h"
#include "platform/window.h"
#include "runtime/fd.h"
#include "runtime/memory.h"
#include "shell/app_main.h"
#include "shell/command_line.h"

int main(int argc, char** argv) {
  // Before any thread: malloc's arenas and thresholds bounded by the cores.
  nuvra::rt::bound_malloc();
  nuvra::rt::raise_open_file_limit();
  // A closed pipe (a child that died, a peer that left) is an error result of
  // the write, never the end of the program. Children start with the default.
  std::signal(SIGPIPE, SIG_IGN);
  // Lines go out as the writer batches them, never through a stdio buffer
  // that would keep the last answer (a key, a record) after it has gone.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::vector<std::string> args(argv, argv + argc);
  nuvra::platform::headless::LineWriter out(stdout);
  nuvra::platform::headless::HeadlessPlatform platform([&out](const nuvra::platform::Json& j) { out.write(j); });
  if (auto code = nuvra::shell::answer_info_option(platform, args)) return *code;
  platform.set_command_line(args);
  if (const char* taken = std::getenv("NUVRA_HEADLESS_TAKEN_SHORTCUTS"); taken && *taken) {
    platform.set_taken_shortcuts({taken});
  }
  if (const char* ap = std::getenv("NUVRA_HEADLESS_APPEARANCE")) {
    std::string a = ap;
    if (a == "light") platform.set_appearance(nuvra::platform::Appearance::Light);
    else if (a == "unreadable") platform.set_appearance(std::nullopt);
  }
  try {
    nuvra::platform::headless::end_on_signals(platform);
    nuvra::platform::headless::start_stdin_reader(platform, out);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "error while running Nuvra Desktop: %s\n", e.what());
    return 101;
  }
  int code = nuvra::shell::app_main(platform, std::move(args));
  out.drain();
  std::fflush(stdout);
  std::_Exit(code);
}
