/*
 * Answers the web view's requests for the bundle, the bridge's calls and the program's own
 * schemes. register_schemes ties each scheme to a handler, which wraps the request in a shared
 * Pending; the work may leave the main thread, but the answer returns there and goes out through
 * finish_scheme_request. A bridge call has a second path to the page: channel messages gather in
 * the page's outbox and run as scripts, while the answer's header says how many each channel had
 * sent. Handlers hold Core by plain pointer, so it must outlive the requests and the work they
 * start.
 */
#include "platform/linux/schemes.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/bridge.h"
#include "platform/host.h"
#include "platform/linux/automation.h"
#include "platform/linux/bridge_script.h"
#include "platform/linux/ipc_rules.h"
#include "platform/linux/media_server.h"
#include "platform/uri_scheme.h"
#include "runtime/headers.h"
#include "runtime/json_reader.h"
#include "runtime/runtime.h"
#include "runtime/secret.h"
#include "runtime/text.h"

namespace nuvra::platform::linux_gtk {

namespace {

// One scheme request awaiting its answer. Answered exactly once; one that is
// dropped unanswered fails the request rather than leaving it hanging.
struct Pending {
  // A reference of its own, given back with the answer on the main thread
  // (the last holder may be another thread).
  WebKitURISchemeRequest* req;
  // Whoever flips this first owns the answer and the reference in `req`. The exchange keeps finish
  // and the destructor from both releasing it.
  std::atomic<bool> done{false};
  explicit Pending(WebKitURISchemeRequest* r) : req(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  ~Pending() {
    if (done.exchange(true)) return;
    // Captures the request and not `this`, since the Pending is gone by the time the main thread
    // runs this.
    post_to_main([r = req] {
      g_autoptr(WebKitURISchemeRequest) owned = r;
      g_autoptr(GError) e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request was not answered");
      webkit_uri_scheme_request_finish_error(owned, e);
    });
  }
  // Main thread.
  template <class Body = Bytes>
  void finish(int status, const Headers& headers, Body body = {}) {
    // A second answer is dropped here, before `req` is touched: its reference went with the first.
    if (done.exchange(true)) return;
    g_autoptr(WebKitURISchemeRequest) owned = req;
    finish_scheme_request(owned, status, headers, std::move(body));
  }
};

// At most `max` + 1 bytes: a longer body is refused without being held. A
// call's body may carry a credential: the bytes read pass through a buffer
// that is overwritten afterwards.
template <class Buffer = Bytes>
Buffer read_body(WebKitURISchemeRequest* req, std::size_t max = SIZE_MAX) {
  Buffer out;
  g_autoptr(GInputStream) in = webkit_uri_scheme_request_get_http_body(req);
  if (!in) return out;
  std::uint8_t buf[64 * 1024];
  std::size_t used = 0;
  // The limit is tested before each read, so the last read may carry `out` past `max`; the caller
  // sees a size above the limit and can refuse. With the default of SIZE_MAX the test never stops
  // the loop.
  while (out.size() <= max) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    // The end of the body and a read error both stop here and leave what was read so far.
    if (n <= 0) break;
    // Keeps the largest read, since a shorter one leaves older bytes behind it: after reads of 100
    // and 40 bytes, 100 are wiped.
    used = std::max(used, std::size_t(n));
    out.insert(out.end(), buf, buf + n);
  }
  rt::wipe_buffer(buf, used);
  return out;
}

// A JSON call body: every buffer it grew through is overwritten when freed.
using CallText = std::vector<std::uint8_t, rt::WipingAllocator<std::uint8_t>>;

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The page and the ipc scheme have different origins, so without these the page could not read an
// answer, nor see the channel counts in it.
Headers cors_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kBundleOrigin)},
          {"Access-Control-Expose-Headers", std::string(kChannelCountsHeader) + ", Content-Type"}};
}

// ---- "nuvra": the embedded bundle

void on_app_request(WebKitURISchemeRequest* req, gpointer data) {
  Core& core = *static_cast<Core*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  auto pending = std::make_shared<Pending>(req);
  // Checked before the path is used, because the path alone does not tell which host part of the
  // URI was asked for.
  if (!is_bundle_uri(uri) || !core.host) {
    pending->finish(404, {}, text_bytes("asset not found"));
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(req);
  std::vector<std::pair<std::string, std::string>> extra;
  // Policy additions are copied here on the main thread, so the worker needs nothing from `core`
  // but the host pointer.
  if (core.automation) extra = core.automation->extra_policy;
  if (core.media) extra.insert(extra.begin(), {"media-src", core.media->origin()});
  Host* host = core.host;
  // Decompressing a large module is not work for the main thread.
  rt::Runtime::instance().spawn_blocking([pending, path, host, extra] {
    // Shared so that both closures stay copyable while the body can still be moved out at the end.
    auto res = std::make_shared<AssetResponse>(host->serve_asset(path));
    post_to_main([pending, res, extra] {
      if (!res->found) {
        pending->finish(404, {}, text_bytes("asset not found"));
        return;
      }
      Headers hs = {{"Content-Type", res->mime}};
      // An asset without a policy gets no policy header, and the extra sources are then unused.
      // Otherwise each pass feeds its result to the next, so the sources add up.
      if (!res->csp.empty()) {
        auto csp = res->csp;
        for (const auto& [directive, source] : extra) csp = add_policy_source(csp, directive, source);
        hs.push_back({"Content-Security-Policy", csp});
      }
      pending->finish(200, hs, std::move(res->body));
    });
  });
}

// ---- "ipc": the bridge's calls

// At once on the main thread, else queued there.
void run_on_main(std::function<void()> fn) {
  // On the owning thread `fn` has finished before this returns, so a caller must not hold a lock
  // that `fn` takes.
  if (g_main_context_is_owner(g_main_context_default())) fn();
  else post_to_main(std::move(fn));
}

// The channels one call has opened, shared by its channel factory and its answer. The mutex guards
// the list; the counters are atomic because senders raise them without it. Channel 7 with three
// messages and channel 9 with none give the header "7=3,9=0".
struct CallChannels {
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, std::shared_ptr<std::atomic<std::uint64_t>>>> sent;
  std::string header() {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& [id, n] : sent) {
      if (!out.empty()) out += ",";
      out += std::to_string(id) + "=" + std::to_string(n->load());
    }
    return out;
  }
};

// Runs the page script of every channel message waiting for one page.
void flush_channel_outbox(Core& core, const std::shared_ptr<PageLife>& life) {
  std::vector<std::string> scripts;
  std::uint64_t generation;
  {
    // Taking the scripts and clearing flush_posted under one lock means a message added afterwards
    // posts a new flush and is not left waiting. The scripts then run without the lock.
    std::lock_guard lk(life->outbox_mu);
    scripts.swap(life->outbox);
    generation = life->outbox_generation;
    life->flush_posted = false;
  }
  // The page may have closed or navigated since the flush was posted; scripts made for the earlier
  // page are dropped.
  if (scripts.empty() || !life->alive.load() || life->generation.load() != generation) return;
  for (auto& [label, win] : core.windows) {
    // The window is looked up again by its PageLife, since it may have been removed while the
    // flush was queued.
    if (win->life != life) continue;
    for (auto& script : scripts) {
      // The closing text is added only now, so that entries could still be appended to the script
      // until this flush.
      script += kChannelBatchEnd;
      webkit_web_view_evaluate_javascript(win->view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
    break;
  }
}

// Sends the reason as a JSON string but without the cors_headers, so the page's fetch fails and
// its script cannot read the text.
void refuse(const std::shared_ptr<Pending>& p, int status, const std::string& why) {
  p->finish(status, {{"Content-Type", "application/json"}}, text_bytes(Json(why).dump()));
}

std::string ipc_json_refusal(const rt::JsonReadError& e) {
  switch (e.kind) {
    case rt::JsonReadError::Kind::TooDeep:
      return "the call's arguments nest deeper than " + std::to_string(e.limit) + " levels";
    case rt::JsonReadError::Kind::TooLarge:
      // The limit is in bytes; shifting by 20 gives MiB, so 16777216 prints as 16.
      return "the call's arguments are longer than " + std::to_string(e.limit >> 20) + " MiB";
    default: return "the call's arguments are not valid JSON";
  }
}

void on_ipc_request(WebKitURISchemeRequest* req, gpointer data) {
  // The checks run in a fixed order: the calling page, the preflight, the key, then the command.
  // The body is read only after all of them pass, so a refused call costs no buffering.
  Core& core = *static_cast<Core*>(data);
  auto pending = std::make_shared<Pending>(req);
  std::string method = webkit_uri_scheme_request_get_http_method(req);
  Headers all = headers_of(webkit_uri_scheme_request_get_http_headers(req));
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  // A request without a view, or from a view that is not one of our windows, leaves `w` null and
  // is refused below.
  NativeWindow* w = view ? core.find(view) : nullptr;
  const char* page = w ? webkit_web_view_get_uri(view) : nullptr;
  const std::string* origin = rt::find_header(all, "Origin");
  // Only the bundle's own documents in the program's own webviews may call.
  if (!w || !page || !is_bundle_uri(page) || !origin || *origin != kBundleOrigin) {
    refuse(pending, 403, "calls are accepted only from the program's own interface");
    return;
  }
  // Must come before the key check: a preflight names the headers the real call will send but does
  // not carry their values, so it could never show the key.
  if (method == "OPTIONS") {
    auto hs = cors_headers();
    hs.push_back({"Access-Control-Allow-Methods", "POST"});
    if (auto* asked = rt::find_header(all, "Access-Control-Request-Headers"))
      hs.push_back({"Access-Control-Allow-Headers", *asked});
    pending->finish(204, hs);
    return;
  }
  const std::string* key = rt::find_header(all, kKeyHeader);
  if (!key || !secrets_equal(*key, core.invoke_key)) {
    refuse(pending, 403, "the call does not carry this launch's invoke key");
    return;
  }
  auto command = command_from_ipc_uri(webkit_uri_scheme_request_get_uri(req));
  if (method != "POST" || !command) {
    refuse(pending, 400, "not a command call");
    return;
  }
  IpcCall call;
  call.command = *command;
  // Taken from the window that owns the view and not from the request, so a page cannot name
  // another window.
  call.window_label = w->label;
  call.local_content = true;
  const std::string* names = rt::find_header(all, kHeaderNamesHeader);
  call.headers = page_headers(all, names ? *names : std::string());
  const std::string* type = rt::find_header(all, "Content-Type");
  // A prefix test, so a type followed by parameters also counts as raw bytes. This branch sets no
  // size limit.
  if (type && type->rfind("application/octet-stream", 0) == 0) {
    call.body = read_body(req);
  } else {
    CallText text = read_body<CallText>(req, rt::kMaxCallText);
    // A call without arguments may send no body at all; the command then sees an empty object.
    if (text.empty()) {
      call.body = Json::object();
    } else {
      // Static because the options hold only a pointer to it.
      static const rt::CallByteArrays kBytes{};
      rt::JsonReadOptions o;
      o.max_bytes = rt::kMaxCallText;
      o.byte_arrays = &kBytes;
      // The reader writes into `call` directly, so `call` has to stay in place until read_json
      // returns.
      o.repeated_in_arguments = &call.repeated_names;
      auto args = rt::read_json(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), o);
      if (!args) {
        // With the bridge's headers: the page reads the refusal (a bare 400 would fail its fetch).
        auto hs = cors_headers();
        hs.push_back({"Content-Type", "application/json"});
        pending->finish(400, hs, text_bytes(Json(ipc_json_refusal(args.error())).dump()));
        return;
      }
      call.body = std::move(*args);
    }
  }
  auto channels = std::make_shared<CallChannels>();
  Core* c = &core;
  std::shared_ptr<PageLife> life = w->life;
  // Ties the channels to the page that made this call. After a navigation the numbers differ, and
  // late messages are refused instead of reaching the new page.
  std::uint64_t generation = life->generation.load();
  rt::CancelToken page_gone = life->page_gone();
  // Run by the command for an argument that names a channel; a value that is no channel id gives
  // nullopt. It may run after this handler has returned, hence the captured copies and shared
  // pointers.
  call.channel = [c, life, generation, page_gone, channels](const Json& v) -> std::optional<ChannelSink> {
    auto id = channel_id(v);
    if (!id) return std::nullopt;
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    {
      std::lock_guard lk(channels->mu);
      // Listed before the first message, so a channel that stays silent still appears with a count
      // of 0.
      channels->sent.emplace_back(*id, counter);
    }
    std::string callback = c->callback;
    // Appends messages under the outbox lock; the index is taken there, so
    // the outbox holds each channel's messages in index order. One flush per
    // main-loop turn sends every message waiting for this page.
    auto put = [c, life, generation, counter, id = *id, callback](std::size_t count, auto text_at) {
      // A cheap early test whose false tells the sender that the page is gone. The page can still
      // change after it, which is why flush_channel_outbox tests again.
      if (!life->alive.load() || life->generation.load() != generation) return false;
      bool post = false;
      {
        std::lock_guard lk(life->outbox_mu);
        if (life->outbox_generation != generation) {
          life->outbox.clear();  // made for a page that is gone
          life->outbox_generation = generation;
        }
        for (std::size_t i = 0; i < count; ++i) {
          // The size is tested before the append, so a script may pass the limit by one entry, and
          // a message larger than the limit still goes out whole.
          if (life->outbox.empty() || life->outbox.back().size() >= kChannelBatchBytes) {
            life->outbox.push_back(channel_batch_start(callback));
            life->outbox.back().reserve(256 * 1024);
          }
          append_channel_batch_entry(life->outbox.back(), id, counter->fetch_add(1), text_at(i));
        }
        // The exchange returns the old flag, so only the first put since the last flush posts one:
        // three puts in a row cause a single trip to the main thread.
        post = !std::exchange(life->flush_posted, true);
      }
      // Posted after the lock is released, so the flush does not have to wait for this sender.
      if (post) post_to_main([c, life] { flush_channel_outbox(*c, life); });
      return true;
    };
    ChannelSink sink(
        [put](ChannelMessage message) {
          // A value is written out before the lock is taken.
          std::string text = std::move(message).take_text();
          // The view into `text` is used only while put runs, so the local string lives long
          // enough.
          return put(1, [&](std::size_t) { return std::string_view(text); });
        },
        [put](const ChannelBatch& batch) { return put(batch.size(), [&](std::size_t i) { return batch[i]; }); });
    // Lets the sink report itself closed once the page's token fires, without waiting for a failed
    // send.
    sink.set_closed(page_gone);
    return sink;
  };
  // Holding `pending` here keeps the request open until the command answers. If the last copy of
  // this closure is dropped unused, Pending's destructor fails the request.
  call.answer = [pending, channels](Answer a) {
    auto shared = std::make_shared<Answer>(std::move(a));
    // Counted on the answering thread before the hop to the main thread, so the header covers
    // messages sent before the answer. Later ones are delivered but not counted.
    auto counts = channels->header();
    // Inline commands answer on the main thread: no trip through the queue.
    // The page still waits for the channel messages the counts name.
    run_on_main([pending, shared, counts] {
      auto hs = cors_headers();
      if (!counts.empty()) hs.push_back({std::string(kChannelCountsHeader), counts});
      switch (shared->kind) {
        case AnswerKind::Bytes:
          hs.push_back({"Content-Type", "application/octet-stream"});
          pending->finish(200, hs, std::move(shared->bytes));
          break;
        case AnswerKind::Json:
          hs.push_back({"Content-Type", "application/json"});
          pending->finish(200, hs, text_bytes(js_value(shared->json)));
          break;
        // Differs from a JSON answer only in its status. The bridge's headers are present, so the
        // page can read the error value.
        case AnswerKind::Error:
          hs.push_back({"Content-Type", "application/json"});
          pending->finish(400, hs, text_bytes(js_value(shared->json)));
          break;
        case AnswerKind::JsonText:
          hs.push_back({"Content-Type", "application/json"});
          pending->finish(200, hs, js_text(std::move(shared->text)));
          break;
      }
    });
  };
  // An interceptor that returns true has taken the call over, and the host never sees it.
  if (core.automation && core.automation->ipc_interceptor && core.automation->ipc_interceptor(call)) return;
  core.host->on_ipc(std::move(call));
}

// ---- the program's own schemes

struct SchemeData {
  // Not owned; the web context owns the SchemeData and deletes it through the callback given at
  // registration.
  Core* core;
  std::string scheme;
};

void on_custom_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* sd = static_cast<SchemeData*>(data);
  auto pending = std::make_shared<Pending>(req);
  UriRequest r;
  r.method = webkit_uri_scheme_request_get_http_method(req);
  r.uri = webkit_uri_scheme_request_get_uri(req);
  r.headers = headers_of(webkit_uri_scheme_request_get_http_headers(req));
  // Read in full on the main thread and without a limit before the handler gets the request.
  r.body = read_body(req);
  // The handler may answer later and from another thread. Unlike a bridge answer this one is
  // always queued, even when given on the main thread.
  UriResponder respond = [pending](UriResponse res) {
    auto shared = std::make_shared<UriResponse>(std::move(res));
    post_to_main([pending, shared] { pending->finish(shared->status, shared->headers, std::move(shared->body)); });
  };
  handle_uri_request(*sd->core, sd->scheme, std::move(r), std::move(respond));
}

}  // namespace

void handle_uri_request(Core& core, const std::string& scheme, UriRequest req, UriResponder respond) {
  // An override replaces the host entirely for its scheme. With neither present `respond` is
  // destroyed unused, and for a web view request that drops the last Pending, which fails it.
  const AutomationHooks* hooks = core.automation.get();
  if (const SchemeOverride* o = hooks ? hooks->scheme_override(scheme) : nullptr) {
    (*o)(std::move(req), std::move(respond));
  } else if (core.host) {
    core.host->on_uri_request(scheme, std::move(req), std::move(respond));
  }
}

Headers headers_of(SoupMessageHeaders* h) {
  Headers out;
  // A request without headers gives an empty list. A name that occurs twice stays as two entries,
  // in order.
  if (!h) return out;
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, h);
  const char *name, *value;
  while (soup_message_headers_iter_next(&it, &name, &value)) out.push_back({name, value});
  return out;
}

namespace {

// The body's buffer, owned by the GBytes that WebKit reads it from.
template <class Body>
GBytes* owned_bytes(Body body) {
  // The body must reach its final place before data() is taken: a short std::string keeps its
  // characters inside the object, so moving it later would leave the pointer dangling.
  auto* holder = new Body(std::move(body));
  return g_bytes_new_with_free_func(
      holder->data(), holder->size(), [](gpointer p) { delete static_cast<Body*>(p); }, holder);
}

// Takes `bytes` over.
void finish_with_bytes(WebKitURISchemeRequest* req, int status, const Headers& headers, GBytes* bytes) {
  // Releases our reference on return. The stream holds its own, so the buffer lives until WebKit
  // has finished reading.
  g_autoptr(GBytes) body = bytes;
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
  g_autoptr(WebKitURISchemeResponse) res = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(res, guint(status), nullptr);
  SoupMessageHeaders* hs = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& h : headers) {
    // WebKit takes the content type through its own setter, so it is set there as well as in the
    // header list. The name may come in any letter case.
    if (rt::ascii_iequals(h.name, "Content-Type")) {
      webkit_uri_scheme_response_set_content_type(res, h.value.c_str());
    }
    soup_message_headers_append(hs, h.name.c_str(), h.value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(res, hs);  // takes them over
  webkit_uri_scheme_request_finish_with_response(req, res);
}

}  // namespace

// Both overloads move the body into the GBytes, so neither bytes nor text is copied on the way
// out.
void finish_scheme_request(WebKitURISchemeRequest* req, int status, const Headers& headers, Bytes body) {
  finish_with_bytes(req, status, headers, owned_bytes(std::move(body)));
}

void finish_scheme_request(WebKitURISchemeRequest* req, int status, const Headers& headers, std::string body) {
  finish_with_bytes(req, status, headers, owned_bytes(std::move(body)));
}

void register_schemes(Core& core) {
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(core.context);
  // Secure keeps WebKit from treating the scheme as insecure content; CORS-enabled lets pages of
  // another origin fetch from it, which the bundle needs to reach ipc.
  auto secure = [sm](const std::string& s) {
    webkit_security_manager_register_uri_scheme_as_secure(sm, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, s.c_str());
  };
  // No destroy callback is given, because the context only borrows `core`.
  webkit_web_context_register_uri_scheme(core.context, std::string(kAppScheme).c_str(), on_app_request, &core, nullptr);
  secure(std::string(kAppScheme));
  webkit_web_context_register_uri_scheme(core.context, std::string(kIpcScheme).c_str(), on_ipc_request, &core, nullptr);
  secure(std::string(kIpcScheme));
  for (const auto& scheme : core.identity.uri_schemes) {
    // A callback gets one pointer, so each scheme has its own record that pairs Core with the name
    // to pass on.
    auto* sd = new SchemeData{&core, scheme};
    webkit_web_context_register_uri_scheme(core.context, scheme.c_str(), on_custom_request, sd,
                                           [](gpointer p) { delete static_cast<SchemeData*>(p); });
    secure(scheme);
  }
}

}  // namespace nuvra::platform::linux_gtk
