#include "platform/headless/json_lines.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/bridge.h"
#include "platform/dialog.h"
#include "platform/headless/desktop_lines.h"
#include "platform/host.h"
#include "platform/uri_scheme.h"
#include "runtime/base64.h"
#include "runtime/fd.h"
#include "runtime/json_member.h"
#include "runtime/json_reader.h"
#include "runtime/line_reader.h"
#include "runtime/secret.h"

namespace nuvra::platform::headless {

namespace {

// Calls handed to the program and not yet answered: end of input and quit
// wait for them, so a piped file of lines gets every answer.
struct InFlight {
  std::mutex mu;
  std::condition_variable cv;
  long calls = 0;

  void add() {
    std::lock_guard lk(mu);
    ++calls;
  }
  void done() {
    std::lock_guard lk(mu);
    if (--calls == 0) cv.notify_all();
  }
  // The calls still unanswered at the deadline (0 once all are answered).
  long wait_idle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu);
    cv.wait_until(lk, deadline, [&] { return calls <= 0; });
    return calls;
  }
};

InFlight& in_flight() {
  static InFlight* f = new InFlight;  // never destroyed: answers may come during exit
  return *f;
}

// How long end of input waits for calls still running (a stream may never end).
constexpr auto kDrainBound = std::chrono::seconds(5);

const std::string kLongLine = "line longer than " + std::to_string(rt::kMaxCallText >> 20) + " MiB";

// A call's arguments are the member "args"; their byte arrays are read as bytes.
constexpr rt::CallByteArrays kCallBytes{"args"};

// A line refused whole: the answer carries its call id when one can be read.
void refuse_line(LineWriter& out, std::string_view line, const std::string& why) {
  if (auto id = rt::read_top_level_scalar(line, "call")) {
    out.write({{"call", std::move(*id)}, {"protocol_error", why}});
  } else {
    out.write({{"protocol_error", why}});
  }
}

DialogAnswer dialog_answer_of(const Json& v) {
  if (v.is_null()) return std::nullopt;
  std::vector<std::string> paths;
  if (v.is_string()) paths.push_back(v.get<std::string>());
  if (v.is_array()) {
    for (const auto& p : v) {
      if (p.is_string()) paths.push_back(p.get<std::string>());
    }
  }
  return paths;
}

void handle_call(HeadlessPlatform& platform, LineWriter& out, Json& j,
                 std::vector<std::pair<std::string, std::string>> repeated_names) {
  IpcCall call;
  Json id = j.at("call");
  call.command = rt::member_text(j, "cmd");
  call.window_label = rt::member_text(j, "window", "main");
  call.local_content = rt::member_flag(j, "local", true);
  if (auto h = j.find("headers"); h != j.end() && h->is_object()) {
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (it.value().is_string()) call.headers.push_back({it.key(), it.value().get<std::string>()});
    }
  }
  if (auto b = j.find("body"); b != j.end()) {
    auto bytes = b->is_string() ? rt::base64_decode(b->get_ref<const std::string&>()) : std::nullopt;
    if (!bytes) {
      out.write({{"call", id}, {"protocol_error", "body is not Base64"}});
      return;
    }
    call.body = std::move(*bytes);
  } else {
    auto args = j.find("args");
    call.body = args != j.end() ? std::move(*args) : Json::object();
    call.repeated_names = std::move(repeated_names);
  }
  // The call's dialogs name it by its id.
  static std::atomic<std::uint64_t> last_tag{0};
  call.tag = ++last_tag;
  platform.note_call(call.tag, id);
  in_flight().add();
  call.answer = [&platform, &out, id, tag = call.tag](Answer a) {
    platform.forget_call(tag);
    switch (a.kind) {
      case AnswerKind::Json: out.write({{"call", id}, {"ok", std::move(a.json)}}); break;
      case AnswerKind::Bytes: out.write({{"call", id}, {"bytes", rt::base64_encode(a.bytes)}}); break;
      case AnswerKind::Error: out.write({{"call", id}, {"error", std::move(a.json)}}); break;
      case AnswerKind::JsonText:
        out.write_joined("{\"call\":" + id.dump(-1, ' ', false, Json::error_handler_t::replace) + ",\"ok\":", a.text,
                         "}");
        break;
    }
    in_flight().done();
  };
  call.channel = [&out, id, page = platform.page_of(call.window_label)](const Json& v) -> std::optional<ChannelSink> {
    if (v.is_null()) return std::nullopt;
    ChannelSink sink = message_sink(out, id);
    sink.set_closed(page);
    return sink;
  };
  platform.post([&platform, call = std::move(call)]() mutable { platform.host()->on_ipc(std::move(call)); });
}

// A request of a registered URI scheme, delivered as the webview delivers
// one: on the main loop, answered once by the scheme's handler.
void handle_scheme(HeadlessPlatform& platform, LineWriter& out, const Json& j) {
  Json id = j.at("call");
  UriRequest req;
  req.method = rt::member_text(j, "method", "GET");
  req.uri = rt::member_text(j, "uri");
  if (auto h = j.find("headers"); h != j.end()) {
    if (h->is_object()) {
      for (auto it = h->begin(); it != h->end(); ++it) {
        if (it.value().is_string()) req.headers.push_back({it.key(), it.value().get<std::string>()});
      }
    } else if (h->is_array()) {
      for (const auto& pair : *h) {
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
          req.headers.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
        }
      }
    }
  }
  if (auto b = j.find("body"); b != j.end()) {
    auto bytes = b->is_string() ? rt::base64_decode(b->get_ref<const std::string&>()) : std::nullopt;
    if (!bytes) {
      out.write({{"call", id}, {"protocol_error", "body is not Base64"}});
      return;
    }
    req.body = std::move(*bytes);
  }
  in_flight().add();
  UriResponder respond = [&out, id](UriResponse r) {
    Json headers = Json::array();
    for (const auto& h : r.headers) headers.push_back(Json::array({h.name, h.value}));
    Json line = Json::object();
    line["call"] = id;
    line["status"] = r.status;
    line["headers"] = std::move(headers);
    line["body"] = rt::base64_encode(r.body);
    out.write(line);
    in_flight().done();
  };
  platform.post(
      [&platform, scheme = rt::member_text(j, "scheme"), req = std::move(req), respond = std::move(respond)]() mutable {
        platform.host()->on_uri_request(scheme, std::move(req), std::move(respond));
      });
}

}  // namespace

bool handle_input_line(HeadlessPlatform& platform, LineWriter& out, std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return true;
  if (line.size() > rt::kMaxCallText) {
    refuse_line(out, line, kLongLine);
    return true;
  }
  rt::JsonReadOptions o;
  o.max_bytes = rt::kMaxCallText;
  o.byte_arrays = &kCallBytes;
  std::vector<std::pair<std::string, std::string>> repeated_names;
  o.repeated_in_arguments = &repeated_names;
  auto read = rt::read_json(line, o);
  if (!read) {
    refuse_line(out, line, read.error().text());
    return true;
  }
  Json& j = *read;
  if (!j.is_object()) {
    out.write({{"protocol_error", "not a JSON object"}});
    return true;
  }
  if (j.contains("call") && j.contains("scheme")) {
    if (!j["scheme"].is_string()) {
      out.write({{"call", j["call"]}, {"protocol_error", "scheme must be a string"}});
      return true;
    }
    handle_scheme(platform, out, j);
  } else if (j.contains("dialog") && !j.contains("cmd")) {
    auto call = j.find("call");
    platform.queue_dialog_answer(dialog_answer_of(j["dialog"]),
                                 call != j.end() ? std::optional<Json>(*call) : std::nullopt);
  } else if (j.contains("call")) {
    if (!j.contains("cmd") || !j["cmd"].is_string()) {
      out.write({{"call", j["call"]}, {"protocol_error", "cmd must be a string"}});
      return true;
    }
    handle_call(platform, out, j, std::move(repeated_names));
  } else if (j.contains("desktop")) {
    handle_desktop_line(platform, out, j);
  } else if (rt::member_flag(j, "quit", false)) {
    return false;
  } else {
    out.write({{"protocol_error", "unknown line"}});
  }
  return true;
}

void start_stdin_reader(HeadlessPlatform& platform, LineWriter& out) {
  std::thread([&platform, &out] {
    // read(2) in large blocks: a raw body of hundreds of MiB arrives as one
    // line, and character-wise stdio reading would take most of a minute.
    // Lines may carry credentials: every block is overwritten once its lines
    // are handled, and the reader overwrites what it holds of a line.
    rt::LineReader lines(
        {rt::kMaxCallText, rt::LongLine::Refuse},
        [&platform, &out](std::string_view line) { return handle_input_line(platform, out, line); },
        // Refused before its end arrives; what follows up to its newline is dropped unread.
        [&out](std::string_view line) {
          refuse_line(out, line, kLongLine);
          return true;
        });
    std::vector<char> block(1 << 20);
    for (;;) {
      const ssize_t n = rt::retry_on_eintr([&] { return ::read(0, block.data(), block.size()); });
      if (n <= 0) {
        lines.finish();
        break;
      }
      const bool going = lines.feed(std::string_view(block.data(), std::size_t(n)));
      rt::wipe_buffer(block.data(), std::size_t(n));
      if (!going) break;
    }
    // Lines read before start-up wait for it; then every call in flight gets
    // its answer (bounded) before the host exits.
    auto deadline = std::chrono::steady_clock::now() + kDrainBound;
    auto reached = std::make_shared<std::promise<void>>();
    auto turn = reached->get_future();
    platform.post([reached] { reached->set_value(); });
    if (turn.wait_until(deadline) != std::future_status::ready) {
      std::fprintf(stderr, "nuvra-headless: start-up had not finished at exit\n");
    } else if (long left = in_flight().wait_idle(deadline); left > 0) {
      std::fprintf(stderr, "nuvra-headless: %ld call(s) still unanswered at exit\n", left);
    }
    platform.exit(0);
  }).detach();
}

}  // namespace nuvra::platform::headless
