// Feeds command calls to the dispatcher: names (from the table or made up),
// JSON bodies (shaped after the command's arguments, or arbitrary text) and
// raw bodies with header fields, through App::handle_ipc on the headless
// platform with the real command table and setup. Every call must be
// answered exactly once, and nothing may crash.
//
// Commands that would wait on the network, the keychain or child processes
// are not called (the fuzzer must neither hang nor reach beyond this
// machine); with configure_api_origins left out no API origin is ever
// declared, so the API commands refuse before any request. Dialogs are
// dismissed at once.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "default_flags.h"
#include "framework/compiled.h"
#include "platform/bridge.h"
#include "platform/headless/headless_platform.h"
#include "shell/app_main.h"
#include "shell/command_table.h"

namespace {

using nuvra::fw::Json;
namespace platform = nuvra::platform;
namespace shell = nuvra::shell;

const std::set<std::string, std::less<>> kNotCalled = {
    // network
    "configure_api_origins", "fetch_bytes", "download_url", "save_url_to_dir", "media_cache_get",
    "fetch_plugin_releases", "fetch_skill_source", "native_media_request", "native_media_image",
    // keychain
    "store_api_key", "read_api_key", "session_refresh_read", "session_refresh_write", "session_refresh_clear",
    // child processes
    "render_capabilities", "render_start",
    // the page's exit and restart requests end the run
    "plugin:process|exit", "plugin:process|restart"};

const std::vector<std::string> kFrameworkCommands = {
    "plugin:window|show",      "plugin:window|hide",           "plugin:window|is_visible",
    "plugin:window|set_title", "plugin:window|close",          "plugin:window|theme",
    "plugin:event|emit",       "plugin:event|emit_to",         "plugin:event|listen",
    "plugin:app|version",      "plugin:deep-link|get_current", "plugin:window|set_focus",
    "plugin:dialog|open",      "plugin:window-state|filename"};

struct Fuzzer {
  platform::headless::HeadlessPlatform pf{[](const Json&) {}};
  std::shared_ptr<nuvra::fw::App> app;
  std::thread loop;

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, int> answers;  // this input's calls
  std::uint64_t next_id = 0;

  Fuzzer() {
    // A private home, so the setup reads and writes nothing of this machine's.
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuvra-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    setenv("HOME", tmpl.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
    pf.set_dismiss_unanswered_dialogs(true);
    (void)nuvra::fw::compiled_config();
    auto built =
        shell::assemble_builder().build(nuvra::fw::compiled_config(), nuvra::fw::embedded_bundle(), pf, {"nuvra"});
    if (!built) std::abort();
    app = *built;
    loop = std::thread([this] { app->run(); });
    loop.detach();
  }

  void call(std::string name, std::variant<Json, nuvra::fw::Bytes> body, nuvra::fw::Headers headers, std::string window,
            bool local) {
    std::uint64_t id;
    {
      std::lock_guard lk(mu);
      id = ++next_id;
      answers[id] = 0;
    }
    platform::IpcCall c;
    c.command = std::move(name);
    c.body = std::move(body);
    c.headers = std::move(headers);
    c.window_label = std::move(window);
    c.local_content = local;
    c.answer = [this, id](platform::Answer a) {
      // Serialising the answer must not throw either.
      (void)a.json.dump(-1, ' ', false, Json::error_handler_t::replace);
      std::lock_guard lk(mu);
      auto it = answers.find(id);
      if (it == answers.end() || ++it->second > 1) {
        std::fprintf(stderr, "call %llu answered twice\n", static_cast<unsigned long long>(id));
        std::abort();
      }
      cv.notify_all();
    };
    c.channel = [](const Json& v) -> std::optional<platform::ChannelSink> {
      if (v.is_null()) return std::nullopt;
      return platform::ChannelSink([](Json m) {
        (void)m.dump(-1, ' ', false, Json::error_handler_t::replace);
        return true;
      });
    };
    auto a = app;
    pf.post([a, c = std::move(c)]() mutable { a->handle_ipc(std::move(c)); });
  }

  // Every call of this input answered once; a late second answer is caught
  // by the next input (the id stays known until then).
  void wait_all() {
    std::unique_lock lk(mu);
    bool done = cv.wait_for(lk, std::chrono::seconds(20), [&] {
      for (auto& [id, n] : answers) {
        if (n == 0) return false;
      }
      return true;
    });
    if (!done) {
      for (auto& [id, n] : answers) {
        if (n == 0) std::fprintf(stderr, "call %llu was never answered\n", static_cast<unsigned long long>(id));
      }
      std::abort();
    }
    // Keep the last ids to catch a late second answer; forget older ones.
    while (answers.size() > 256) answers.erase(answers.begin());
  }
};

Fuzzer& fuzzer() {
  static auto* f = new Fuzzer();
  return *f;
}

Json random_value(FuzzedDataProvider& in, int depth = 0) {
  switch (in.ConsumeIntegralInRange<int>(0, depth > 2 ? 6 : 8)) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegral<std::int64_t>();
    case 3: return in.ConsumeIntegral<std::uint64_t>();
    case 4: return in.ConsumeFloatingPoint<double>();
    case 5:
    case 6: return in.ConsumeRandomLengthString(64);
    case 7: {
      Json a = Json::array();
      for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) a.push_back(random_value(in, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
        o[in.ConsumeRandomLengthString(16)] = random_value(in, depth + 1);
      }
      return o;
    }
  }
}

// A value of the argument's own type most of the time, so bodies run too.
Json value_for(const nuvra::fw::ArgSpec& spec, FuzzedDataProvider& in) {
  using T = nuvra::fw::ArgType;
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) return random_value(in);
  switch (spec.type) {
    case T::Text:
    case T::OptText: return in.ConsumeRandomLengthString(128);
    case T::Bool:
    case T::OptBool: return in.ConsumeBool();
    case T::Count:
    case T::OptCount:
    case T::OptEdge: return in.ConsumeIntegralInRange<std::uint64_t>(0, 1u << 20);
    case T::Texts:
    case T::OptTexts: {
      Json a = Json::array();
      for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) a.push_back(in.ConsumeRandomLengthString(64));
      return a;
    }
    case T::OptFields: {
      Json o = Json::object();
      for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
        o[in.ConsumeRandomLengthString(24)] = in.ConsumeRandomLengthString(64);
      }
      return o;
    }
    case T::OneOf:
      return std::string(spec.variants[in.ConsumeIntegralInRange<std::size_t>(0, spec.variants.size() - 1)]);
    case T::Channel: return "__CHANNEL__:" + std::to_string(in.ConsumeIntegral<std::uint16_t>());
    default: return random_value(in);
  }
}

}  // namespace

// The app is built once, before the first input. It keeps state between
// inputs (its loop thread allocates as calls finish), which libFuzzer's leak
// check after each input would take for leaks and pay a heap scan for: that
// check is off unless the command line asks for it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  nuvra::fuzz::default_flags(argc, argv, {"-detect_leaks=0"});
  (void)fuzzer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& f = fuzzer();
  FuzzedDataProvider in(data, size);
  const auto& table = shell::command_table();
  for (int calls = in.ConsumeIntegralInRange<int>(1, 6); calls > 0 && in.remaining_bytes() > 0; --calls) {
    const shell::CommandSpec* spec = nullptr;
    std::string name;
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: name = in.ConsumeRandomLengthString(32); break;
      case 1:
        name = kFrameworkCommands[in.ConsumeIntegralInRange<std::size_t>(0, kFrameworkCommands.size() - 1)];
        break;
      default:
        spec = &table[in.ConsumeIntegralInRange<std::size_t>(0, table.size() - 1)];
        name = std::string(spec->name);
    }
    if (kNotCalled.count(name)) continue;

    std::variant<Json, nuvra::fw::Bytes> body;
    nuvra::fw::Headers headers;
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: {  // raw body with header fields
        for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
          std::string k = in.ConsumeBool() ? (in.ConsumeBool() ? "x-nuvra-file-name" : "x-nuvra-upload")
                                           : in.ConsumeRandomLengthString(24);
          headers.push_back({k, in.ConsumeRandomLengthString(128)});
        }
        auto raw = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 4096));
        body = nuvra::fw::Bytes(raw.begin(), raw.end());
        break;
      }
      case 1: {  // arbitrary JSON text, or whatever it parses to
        Json j = Json::parse(in.ConsumeRandomLengthString(512), nullptr, false);
        body = j.is_discarded() ? Json::object() : j;
        break;
      }
      default: {  // shaped after the arguments
        Json o = Json::object();
        if (spec) {
          for (const auto& a : spec->args) {
            if (in.ConsumeIntegralInRange<int>(0, 7) != 0) o[std::string(a.key)] = value_for(a, in);
          }
        }
        if (in.ConsumeBool()) o[in.ConsumeRandomLengthString(16)] = random_value(in);
        body = o;
      }
    }
    std::string window = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeRandomLengthString(16) : "main";
    bool local = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    f.call(std::move(name), std::move(body), std::move(headers), std::move(window), local);
  }
  f.wait_all();
  return 0;
}
