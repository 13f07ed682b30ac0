/*
 * Answers --version and --help with text made from the platform, the configuration and a fixed
 * list of environment variables. answer_info_option gets the text from info_option_text, prints it
 * and turns the outcome into an exit status; an empty optional passes through both and tells the
 * caller to go on starting. The platform's name decides which program the help describes, and the
 * same choice filters the variables. Folder paths are asked of the platform at that moment, so the
 * help shows where this user's files would be.
 */
#include "shell/command_line.h"

#include <cstdio>

#include "render/worker.h"
#include "render_runtime/runtime_resources.h"
#include "shell/app_main.h"

namespace nuvra::shell {

namespace {

struct Variable {
  const char* names;  // null: the renderer worker's, from its own list
  // Which program's help shows the row. XDG_RUNTIME_DIR is listed by the desktop program alone,
  // NUVRA_RESOURCES_DIR by the headless one alone.
  bool desktop, headless;
  // Puts "for tests: " before the use in the help.
  bool test_only;
  const char* use;
};

// Every variable the programs read, in the order the help lists them.
constexpr Variable kVariables[] = {
    {"HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME", true, true, false, "the folders above"},
    {"XDG_CONFIG_DIRS", true, true, false, "their autostart folders are among those that local files never write"},
    {"XDG_STATE_HOME", true, true, false, "a private folder that file watches refuse"},
    {"TMPDIR", true, true, false, "a scratch folder for file watches"},
    {"XDG_RUNTIME_DIR", true, false, false, "where the tray's icon is written (unset: the tray shows a generic icon)"},
    {"PATH", true, true, false, "ffmpeg and ffprobe for media preparation when no renderer runtime is there"},
    {"SSL_CERT_FILE, SSL_CERT_DIR", true, true, false, "certificate authorities for HTTPS in place of the system's"},
    {"HOSTNAME, COMPUTERNAME", true, true, false, "the device label, before /etc/hostname"},
    {nullptr, true, true, false, "the only variables passed on to the renderer worker, when set"},
    {"DISPLAY, WAYLAND_DISPLAY, GDK_BACKEND", true, false, false,
     "the display (the global shortcut needs X11: GDK_BACKEND=x11 under Wayland)"},
    {"GTK_THEME", true, false, false, "a theme ending in \":dark\" makes the appearance dark"},
    {"VIPS_CONCURRENCY", true, true, false, "libvips threads for display copies of images (default 2)"},
    {"MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_, GLIBC_TUNABLES", true, true, false,
     "malloc's settings as given, in place of the program's bounds"},
    {"SECRET_SERVICE_BUS_NAME", true, true, false,
     "removed at start-up, so that no other peer gets the keychain's secrets"},
    {"NUVRA_RESOURCES_DIR", false, true, false, "the resources folder, in place of the one beside the program"},
    {"NUVRA_HTTP_STALL_SECONDS", true, true, true,
     "seconds, 1 to 3600, a request or download may stall before it times out (default 60)"},
    {"NUVRA_RENDER_GRACE_SECONDS", true, true, true,
     "seconds, 1 to 15, a renderer worker may run on after a cancel or its job's end (default 15)"},
    {"NUVRA_HEADLESS_TAKEN_SHORTCUTS", false, true, true, "an accelerator that another program holds"},
    {"NUVRA_HEADLESS_APPEARANCE", false, true, true, "\"light\" or \"unreadable\" in place of a dark appearance"},
};

// The worker's variables, wrapped to the help's width.
std::string worker_names() {
  const auto& names = render::kWorkerEnvironment;
  std::string t;
  // Starts at 2 because help_text writes two spaces before the first name.
  std::size_t column = 2;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The comma is part of the item, so that it counts towards the width and never starts a line.
    const std::string item = std::string(names[i]) + (i + 1 < names.size() ? "," : "");
    // The 1 is the space before the item. At column 70, an item of 9 characters ends at 80 and
    // stays, one of 10 moves to the next line. The first item never breaks, which avoids an empty
    // first line.
    if (i > 0 && column + 1 + item.size() > 80) {
      t += "\n  ";
      column = 2;
    } else if (i > 0) {
      t += " ";
      ++column;
    }
    t += item;
    column += item.size();
  }
  return t;
}

// kind brings its own padding, 9 characters in each call, so that the paths line up with the
// runtime folder's. holds goes on a second, deeper line.
std::string folder_line(const char* kind, const Expected<std::filesystem::path, std::string>& base,
                        const std::string& identifier, const char* holds) {
  // A base folder that cannot be found puts its reason in the line, so the rest of the help is
  // still printed.
  std::string where = base ? (*base / identifier).string() : "unknown (" + base.error() + ")";
  return std::string("  ") + kind + where + "\n      " + holds + "\n";
}

std::string help_text(const platform::Platform& platform, const fw::Config& config) {
  // This one test selects the program name, the introduction and the column of kVariables, so all
  // three agree.
  const bool headless = platform.name() == "headless";
  const std::string program = headless ? "nuvra-headless" : "nuvra-desktop";
  std::string t = "Usage: " + program + " [FILE | nuvra:LINK]...\n       " + program + " --help | --version\n\n";
  t += config.product_name + " " + config.version + ", the desktop shell of a generative-media studio: its web\n";
  if (headless) {
    // The number of commands is plain text here and does not follow the table, so adding or
    // removing a command means changing it too.
    t += "interface's 54 commands on a platform without windows, driven by JSON lines on\n"
         "standard input and reporting JSON lines on standard output, for example\n"
         "  {\"call\":1,\"cmd\":\"device_label\",\"args\":{}}   then   {\"quit\":true}\n";
  } else {
    t += "interface in a window, with local files, the keychain, media preparation and\n"
         "video export. One instance runs per desktop session: a later launch hands its\n"
         "files and nuvra: links to the running one and ends.\n";
  }
  t += "\nFolders:\n";
  t += folder_line("data     ", platform.data_base_dir(), config.identifier, "the record of local files");
  t += folder_line("config   ", platform.config_base_dir(), config.identifier, "settings and window state");
  t += folder_line("cache    ", platform.cache_base_dir(), config.identifier, "prepared media and export assets");
  // An empty path stands for no known resources folder. Otherwise the path is only put together,
  // and the help does not say whether the runtime is there.
  const auto resources = platform.resources_dir();
  t += "  runtime  " +
       (resources.empty() ? std::string("unknown") : (resources / render_runtime::kRuntimeFolderName).string());
  t += "\n      the renderer runtime for video export, holding";
  std::size_t column = 38;
  for (const auto& e : render_runtime::kRuntimeEntries) {
    // The last entry is recognised by its address, which works only while the loop variable is a
    // reference; with a copy the list would end in a comma instead of a full stop.
    const std::string name = std::string(" ") + e.path + (&e == &render_runtime::kRuntimeEntries.back() ? "." : ",");
    if (column + name.size() > 80) {
      t += "\n     ";
      // Five columns and not six, because each name brings its own leading space.
      column = 5;
    }
    t += name;
    column += name.size();
  }
  t += "\n      Media preparation uses its binaries/ffmpeg and binaries/ffprobe, else the\n"
       "      ffmpeg and ffprobe found through PATH.\n";
  t += "\nEnvironment:\n";
  for (const auto& v : kVariables) {
    if (!(headless ? v.headless : v.desktop)) continue;
    // A null names field must not reach the string, so that row gets the worker's wrapped list
    // instead.
    t += std::string("  ") + (v.names ? v.names : worker_names()) + "\n      " + (v.test_only ? "for tests: " : "") +
         v.use + "\n";
  }
  return t;
}

}  // namespace

std::optional<std::string> info_option_text(const platform::Platform& platform, const fw::Config& config,
                                            const std::vector<std::string>& args) {
  // Guards args[1] below; a program started without arguments, or with an empty list, simply
  // starts.
  if (args.size() < 2) return std::nullopt;
  if (args[1] == "--version") return config.product_name + " " + config.version + "\n";
  // Only the first argument is compared, and as a whole: a file name followed by --help starts the
  // program.
  if (args[1] == "--help") return help_text(platform, config);
  return std::nullopt;
}

std::optional<int> answer_info_option(const platform::Platform& platform, const std::vector<std::string>& args) {
  // The configuration is built before the arguments are looked at, so this costs the same on an
  // ordinary start.
  auto text = info_option_text(platform, build_context(), args);
  if (!text) return std::nullopt;
  std::fputs(text->c_str(), stdout);
  // The text may still be in the stream's buffer after fputs, so a full disk can show up only at
  // the flush. The status is then 1, and a script does not take a cut-off answer for a complete
  // one.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace nuvra::shell
