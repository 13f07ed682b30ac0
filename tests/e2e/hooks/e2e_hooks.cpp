// Automation of the e2e builds: JSON lines on stdin drive the running
// program, answers and every app event go out on the report descriptor
// (NUVRA_E2E_REPORT_FD, else stdout). Also the stand-ins that only test
// builds have: a folder served under the media scheme (NUVRA_E2E_MEDIA_DIR),
// the updater's test feed (NUVRA_TEST_UPDATER_ENDPOINTS, URLs separated by
// blanks or commas, and NUVRA_TEST_UPDATER_PUBKEY), extra policy sources
// (NUVRA_E2E_CONNECT_SRC), a test server's certificate for the page's own
// fetch and EventSource (NUVRA_E2E_TRUST_CERT with NUVRA_E2E_TRUST_HOST), and
// hidden windows that draw nothing until shown (NUVRA_E2E_UNSTAGED).
//
//   in:  {"id":N,"js":"<async function body>","window":"main"}
//        {"id":N,"foreign":"<async function body>"}   (a page that is not the bundle)
//        {"id":N,"navigate":"/policy.html","window":"main"}
//        {"id":N,"state":"main"}  {"id":N,"labels":true}
//        {"id":N,"op":"close|show|hide|minimize|maximize|unmaximize|focus","window":"main"}
//        {"id":N,"geometry":{"x":..,"y":..,"width":..,"height":..},"window":"main"}
//        {"id":N,"drop":"<text/uri-list>","window":"main"}
//        {"id":N,"dialog":{"kind":"open|open-multiple|folder|save","title":..,"name":..,"filters":[..]}}
//        {"id":N,"exit":CODE}
//        {"id":N,"first_call":"<command>"}  (when the bridge first took that call: ms since the epoch, or null)
//   out: {"id":N,"ok":V} | {"id":N,"error":TEXT}, {"ready":true},
//        {"event":NAME,"to":TARGET,"payload":V}, {"dropped":[PATHS],"window":LABEL}
//
// Bridge commands that only these builds answer (to test the transport):
//   e2e_echo (JSON back with the call's headers and window), e2e_echo_bytes
//   (the raw body back), e2e_sink (the raw body's size), e2e_bytes {size}
//   (that many bytes), e2e_stream
//   {onEvent, count, threads, batched, message} (messages from several
//   threads, then `batched` more in batches, or `message` once alone and
//   once in a batch, then the answer), e2e_reject {value}, e2e_seen (the e2e_* calls seen so far).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "framework/updater_plugin_testing.h"
#include "media_folder.h"
#include "platform/bridge.h"
#include "platform/dialog.h"
#include "platform/linux/automation.h"
#include "platform/linux/linux_platform.h"
#include "platform/uri_scheme.h"
#include "platform/window.h"
#include "runtime/runtime.h"

namespace nuvra::e2e {

namespace {

using platform::Json;
using Automation = platform::linux_gtk::LinuxPlatformAutomation;

std::mutex g_out_mu;
FILE* g_out = stdout;

void report(const Json& j) {
  std::lock_guard lk(g_out_mu);
  auto text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fprintf(g_out, "%s\n", text.c_str());
  std::fflush(g_out);
}

// When the bridge first took each command (ms since the epoch, the page's clock too).
std::mutex g_calls_mu;
std::map<std::string, std::int64_t> g_first_call_ms;

// clang-format off
Json geometry_json(const platform::WindowGeometry& g) {
  return {{"x", g.x},           {"y", g.y},
          {"width", g.width},   {"height", g.height},
          {"maximized", g.maximized}, {"fullscreen", g.fullscreen},
          {"visible", g.visible}, {"minimized", g.minimized},
          {"focused", g.focused}, {"decorated", g.decorated},
          {"title", g.title},   {"alwaysOnTop", g.always_on_top}};
}
// clang-format on

void handle(platform::linux_gtk::LinuxPlatform& pf, const Json& in) {
  Json id = in.value("id", Json(nullptr));
  auto answer = [id](Expected<Json, std::string> r) {
    if (r) report({{"id", id}, {"ok", *r}});
    else report({{"id", id}, {"error", r.error()}});
  };
  std::string window = in.value("window", std::string("main"));
  if (in.contains("js")) {
    Automation::run_script(pf, window, in["js"].get<std::string>(), answer);
  } else if (in.contains("foreign")) {
    std::string key = Automation::invoke_key(pf);
    std::string body = "const KEY = " + Json(key).dump() + ";\n" + in["foreign"].get<std::string>();
    Automation::run_in_foreign_page(pf, "<!doctype html><title>foreign</title>", "http://foreign.invalid/", body,
                                    answer);
  } else if (in.contains("navigate")) {
    Automation::navigate(pf, window, in["navigate"].get<std::string>(), answer);
  } else if (in.contains("state")) {
    auto st = pf.window_state(in["state"].get<std::string>());
    if (st) answer(geometry_json(*st));
    else answer(make_unexpected(st.error()));
  } else if (in.contains("labels")) {
    answer(Json(pf.window_labels()));
  } else if (in.contains("op")) {
    static const std::map<std::string, platform::WindowOp> kOps = {
        {"close", platform::WindowOp::Close},       {"show", platform::WindowOp::Show},
        {"hide", platform::WindowOp::Hide},         {"minimize", platform::WindowOp::Minimize},
        {"maximize", platform::WindowOp::Maximize}, {"unmaximize", platform::WindowOp::Unmaximize},
        {"focus", platform::WindowOp::Focus},       {"unminimize", platform::WindowOp::Unminimize}};
    auto it = kOps.find(in["op"].get<std::string>());
    if (it == kOps.end()) return answer(make_unexpected(std::string("unknown op")));
    auto r = pf.window_op(window, it->second);
    if (r) answer(Json(nullptr));
    else answer(make_unexpected(r.error()));
  } else if (in.contains("geometry")) {
    auto st = pf.window_state(window);
    if (!st) return answer(make_unexpected(st.error()));
    auto g = *st;
    const Json& j = in["geometry"];
    g.x = j.value("x", g.x);
    g.y = j.value("y", g.y);
    g.width = j.value("width", g.width);
    g.height = j.value("height", g.height);
    g.maximized = j.value("maximized", false);
    g.fullscreen = false;
    g.position_known = j.contains("x");
    (void)pf.set_window_geometry(window, g);
    answer(Json(nullptr));
  } else if (in.contains("dialog")) {
    const Json& d = in["dialog"];
    platform::DialogRequest req;
    static const std::map<std::string, platform::DialogRequest::Kind> kKinds = {
        {"open", platform::DialogRequest::Kind::OpenFile},
        {"open-multiple", platform::DialogRequest::Kind::OpenFiles},
        {"folder", platform::DialogRequest::Kind::Folder},
        {"save", platform::DialogRequest::Kind::Save}};
    auto kind = kKinds.find(d.value("kind", std::string("open")));
    if (kind == kKinds.end()) return answer(make_unexpected(std::string("unknown dialog kind")));
    req.kind = kind->second;
    req.title = d.value("title", std::string());
    req.proposed_name = d.value("name", std::string());
    for (const auto& f : d.value("filters", Json::array())) {
      req.filters.push_back({f.value("name", std::string()), f.value("extensions", std::vector<std::string>{})});
    }
    pf.show_dialog(req, [answer](platform::DialogAnswer a) { answer(a ? Json(*a) : Json(nullptr)); });
  } else if (in.contains("drop")) {
    Automation::drop_uri_list(pf, window, in["drop"].get<std::string>());
    answer(Json(nullptr));
  } else if (in.contains("first_call")) {
    std::lock_guard lk(g_calls_mu);
    auto it = g_first_call_ms.find(in["first_call"].get<std::string>());
    answer(it == g_first_call_ms.end() ? Json(nullptr) : Json(it->second));
  } else if (in.contains("exit")) {
    answer(Json(nullptr));
    pf.exit(in["exit"].get<int>());
  } else {
    answer(make_unexpected(std::string("unknown request")));
  }
}

std::mutex g_seen_mu;
std::vector<std::string> g_seen;

Json headers_json(const platform::Headers& hs) {
  Json out = Json::object();
  for (const auto& h : hs) out[h.name] = h.value;
  return out;
}

bool test_command(platform::IpcCall& call) {
  {
    std::lock_guard lk(g_calls_mu);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    g_first_call_ms.emplace(call.command, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }
  if (call.command.rfind("e2e_", 0) != 0) return false;
  {
    std::lock_guard lk(g_seen_mu);
    g_seen.push_back(call.command);
  }
  using platform::Answer;
  using platform::AnswerKind;
  const Json* args = std::get_if<Json>(&call.body);
  const platform::Bytes* raw = std::get_if<platform::Bytes>(&call.body);
  auto answer = std::move(call.answer);
  if (call.command == "e2e_echo") {
    answer(Answer{AnswerKind::Json,
                  {{"args", args ? *args : Json(nullptr)},
                   {"headers", headers_json(call.headers)},
                   {"window", call.window_label}},
                  {}});
  } else if (call.command == "e2e_echo_bytes") {
    answer(Answer{AnswerKind::Bytes, nullptr, raw ? *raw : platform::Bytes{}});
  } else if (call.command == "e2e_sink") {
    answer(Answer{AnswerKind::Json, {{"size", raw ? raw->size() : 0}}, {}});
  } else if (call.command == "e2e_bytes") {
    std::size_t n = args ? args->value("size", std::size_t(0)) : 0;
    platform::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t((i * 7 + 3) & 0xff);
    answer(Answer{AnswerKind::Bytes, nullptr, std::move(b)});
  } else if (call.command == "e2e_stream") {
    int count = args ? args->value("count", 10) : 10;
    int threads = std::max(1, args ? args->value("threads", 1) : 1);
    auto sink = args && args->contains("onEvent") && call.channel ? call.channel((*args)["onEvent"]) : std::nullopt;
    if (!sink) {
      answer(Answer{AnswerKind::Error, "e2e_stream needs a channel", {}});
      return true;
    }
    // Messages from several threads at once; their order is the channel's.
    auto next = std::make_shared<std::atomic<int>>(0);
    auto mu = std::make_shared<std::mutex>();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([sink = *sink, next, mu, count] {
        for (;;) {
          std::lock_guard lk(*mu);
          int i = next->fetch_add(1);
          if (i >= count) return;
          sink(Json{{"seq", i}});
        }
      });
    }
    for (auto& t : ts) t.join();
    // A given message goes once on its own and once in a batch.
    if (args->contains("message")) {
      const Json& message = (*args)["message"];
      (*sink)(message);
      platform::ChannelBatch one;
      one.text() = message.dump(-1, ' ', false, Json::error_handler_t::replace);
      one.end_message();
      sink->send_batch(one);
      answer(Answer{AnswerKind::Json, {{"sent", count + 2}}, {}});
      return true;
    }
    // Then, if asked, `batched` more in batches of growing size, the way an
    // event stream sends a chunk's events; a message holds a line separator.
    const int batched = args ? args->value("batched", 0) : 0;
    platform::ChannelBatch batch;
    for (int i = count, size = 1; i < count + batched; ++size) {
      batch.clear();
      for (int k = 0; k < size && i < count + batched; ++k, ++i) {
        batch.text() += "{\"seq\":" + std::to_string(i) + ",\"text\":\"a\u2028b\"}";
        batch.end_message();
      }
      sink->send_batch(batch);
    }
    answer(Answer{AnswerKind::Json, {{"sent", count + batched}}, {}});
  } else if (call.command == "e2e_reject") {
    answer(Answer{AnswerKind::Error, args ? args->value("value", Json("rejected")) : Json("rejected"), {}});
  } else if (call.command == "e2e_seen") {
    std::lock_guard lk(g_seen_mu);
    answer(Answer{AnswerKind::Json, Json(g_seen), {}});
  } else {
    answer(Answer{AnswerKind::Error, "unknown test command " + call.command, {}});
  }
  return true;
}

// The updater's feed and key from the environment, each only when set.
fw::UpdaterFeedForTests updater_feed_of_environment() {
  fw::UpdaterFeedForTests feed;
  if (const char* e = std::getenv("NUVRA_TEST_UPDATER_ENDPOINTS"); e && *e) {
    auto& endpoints = feed.endpoints.emplace();
    std::string cur;
    for (char ch : std::string(e) + " ") {
      if (ch == ' ' || ch == ',') {
        if (!cur.empty()) endpoints.push_back(cur);
        cur.clear();
      } else {
        cur += ch;
      }
    }
  }
  if (const char* k = std::getenv("NUVRA_TEST_UPDATER_PUBKEY"); k && *k) feed.pubkey = k;
  return feed;
}

}  // namespace

void install_hooks(platform::linux_gtk::LinuxPlatform& pf) {
  Automation::set_ipc_interceptor(pf, test_command);
  if (const char* fd = std::getenv("NUVRA_E2E_REPORT_FD"); fd && *fd) {
    if (FILE* f = fdopen(std::atoi(fd), "w")) g_out = f;
  }
  fw::set_updater_feed_for_tests(updater_feed_of_environment());
  if (const char* dir = std::getenv("NUVRA_E2E_MEDIA_DIR"); dir && *dir) {
    std::filesystem::path root = dir;
    Automation::set_scheme_override(
        pf, "nuvra-media", [root](platform::UriRequest req, platform::UriResponder respond) {
          rt::Runtime::instance().spawn_blocking(
              [root, req = std::move(req), respond = std::move(respond)] { respond(serve_from_folder(root, req)); });
        });
  }
  // A hidden window's page then draws no frame before the window is shown.
  if (const char* unstaged = std::getenv("NUVRA_E2E_UNSTAGED"); unstaged && *unstaged)
    Automation::set_view_staging(pf, false);
  if (const char* src = std::getenv("NUVRA_E2E_CONNECT_SRC"); src && *src)
    Automation::add_policy_source(pf, "connect-src", src);
  // Only these test builds read them, and only both together: one stray
  // variable never makes a webview accept a certificate it would refuse.
  const char* cert = std::getenv("NUVRA_E2E_TRUST_CERT");
  const char* host = std::getenv("NUVRA_E2E_TRUST_HOST");
  if (cert && *cert && host && *host) {
    if (auto r = Automation::allow_tls_certificate(pf, cert, host); !r)
      std::fprintf(stderr, "nuvra e2e: NUVRA_E2E_TRUST_CERT not used: %s\n", r.error().c_str());
  }
  Automation::set_emit_observer(pf, [](const std::string& to, const std::string& event, const Json& payload) {
    report({{"event", event}, {"to", to}, {"payload", payload}});
  });
  Automation::set_ready_observer(pf, [] { report({{"ready", true}}); });
  Automation::set_drop_observer(pf, [](const std::string& label, const std::vector<std::string>& paths) {
    report({{"dropped", paths}, {"window", label}});
  });
  std::thread([&pf] {
    std::string line;
    while (std::getline(std::cin, line)) {
      Json in = Json::parse(line, nullptr, false);
      if (in.is_discarded() || !in.is_object()) {
        report({{"error", "not a JSON object: " + line}});
        continue;
      }
      pf.post([&pf, in] { handle(pf, in); });
    }
  }).detach();
}

}  // namespace nuvra::e2e
