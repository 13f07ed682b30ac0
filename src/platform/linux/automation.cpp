// The automation seam of LinuxPlatform (platform/linux/automation.h).
// Nothing in the program itself calls it.
#include "platform/linux/automation.h"

#include "platform/linux/core.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/webview.h"
#include "runtime/json_reader.h"

namespace nuvra::platform::linux_gtk {

namespace {

// Runs body as the body of an async function, so it may await, and hands its return value to done
// as JSON. While the view is loading, the call is put off and made again from the signal handler.
void run_script_in(void* view, const std::string& body, std::function<void(Expected<Json, std::string>)> done) {
  if (webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view))) {
    // Into the document being loaded, not the one it replaces.
    struct Wait {
      std::string body;
      std::function<void(Expected<Json, std::string>)> done;
      gulong handler = 0;
    };
    // On the heap because the signal arrives after this function has returned; the handler deletes
    // it.
    auto* wait = new Wait{body, std::move(done)};
    wait->handler =
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer p) {
                           // The signal also reports earlier stages of the load, when the document
                           // is not yet complete.
                           if (ev != WEBKIT_LOAD_FINISHED) return;
                           auto* wait = static_cast<Wait*>(p);
                           // Disconnected first, so that a later load cannot reach the deleted
                           // wait. The delete comes after the call because body is lent to it by
                           // reference.
                           g_signal_handler_disconnect(v, wait->handler);
                           run_script_in(v, wait->body, std::move(wait->done));
                           delete wait;
                         }),
                         wait);
    return;
  }
  // The C callback carries a single pointer, so the function moves to the heap and the callback
  // takes it back into a unique_ptr, which frees it on success and failure alike.
  auto* cb = new std::function<void(Expected<Json, std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(view), body.c_str(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(Expected<Json, std::string>)>> done(
            static_cast<std::function<void(Expected<Json, std::string>)>*>(data));
        g_autoptr(GError) err = nullptr;
        g_autoptr(JSCValue) v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        // No value means that the script threw, its promise was rejected or the call itself
        // failed.
        if (!v) {
          std::string msg = err ? err->message : "the script failed";
          (*done)(make_unexpected(msg));
          return;
        }
        // Null is the answer for undefined, for a value without a JSON form and for text that
        // read_json does not accept within kMaxCallText; these count as success, not as an error.
        Json out = nullptr;
        if (!jsc_value_is_undefined(v)) {
          g_autofree gchar* text = jsc_value_to_json(v, 0);
          if (text) {
            rt::JsonReadOptions o;
            o.max_bytes = rt::kMaxCallText;
            auto read = rt::read_json(text, o);
            if (read) out = std::move(*read);
          }
        }
        (*done)(std::move(out));
      },
      cb);
}

}  // namespace

// Made on first use and then shared by the setters below, so they can be called in any order and
// add to the same object.
AutomationHooks& LinuxPlatformAutomation::hooks(LinuxPlatform& pf) {
  if (!pf.core_->automation) pf.core_->automation = std::make_unique<AutomationHooks>();
  return *pf.core_->automation;
}

// With an unknown label done is called before this returns; callers must be ready for an answer
// inside the call.
void LinuxPlatformAutomation::run_script(LinuxPlatform& pf, const std::string& label, const std::string& body,
                                         Done done) {
  auto* w = pf.core_->find(label);
  if (!w) {
    done(make_unexpected(std::string("window not found")));
    return;
  }
  run_script_in(w->view, body, std::move(done));
}

// Entries add up: a directive named twice keeps both sources, in the order they were added.
void LinuxPlatformAutomation::add_policy_source(LinuxPlatform& pf, const std::string& directive,
                                                const std::string& source) {
  hooks(pf).extra_policy.emplace_back(directive, source);
}

Expected<void, std::string> LinuxPlatformAutomation::allow_tls_certificate(LinuxPlatform& pf,
                                                                           const std::string& pem_file,
                                                                           const std::string& host) {
  // The file is read at once, whether or not the context exists, so a bad path or PEM text is
  // reported to this caller and not later.
  g_autoptr(GError) err = nullptr;
  glib::GObjectPtr<GTlsCertificate> cert(g_tls_certificate_new_from_file(pem_file.c_str(), &err));
  if (!cert) return make_unexpected(std::string(err ? err->message : "unreadable certificate"));
  // Hooks are installed before the web context exists; it takes them when made.
  if (pf.core_->context) {
    webkit_web_context_allow_tls_certificate_for_host(pf.core_->context, cert.get(), host.c_str());
  } else {
    hooks(pf).allowed_certificates.emplace_back(std::move(cert), host);
  }
  return {};
}

// Refers to the Core's own string, so the reference must not outlive the Core.
const std::string& LinuxPlatformAutomation::invoke_key(const LinuxPlatform& pf) { return pf.core_->invoke_key; }

// There is one observer: a second call replaces the first.
void LinuxPlatformAutomation::set_drop_observer(
    LinuxPlatform& pf, std::function<void(const std::string&, const std::vector<std::string>&)> fn) {
  hooks(pf).drop_observer = std::move(fn);
}

void LinuxPlatformAutomation::set_ipc_interceptor(LinuxPlatform& pf, std::function<bool(IpcCall&)> fn) {
  hooks(pf).ipc_interceptor = std::move(fn);
}

void LinuxPlatformAutomation::set_ready_observer(LinuxPlatform& pf, std::function<void()> fn) {
  hooks(pf).ready_observer = std::move(fn);
}

void LinuxPlatformAutomation::set_view_staging(LinuxPlatform& pf, bool on) { hooks(pf).stage_views = on; }

void LinuxPlatformAutomation::run_in_foreign_page(LinuxPlatform& pf, const std::string& html,
                                                  const std::string& base_uri, const std::string& body, Done done) {
  if (!pf.core_->context) {
    done(make_unexpected(std::string("the desktop is not ready")));
    return;
  }
  // A new widget starts with a floating reference. Sinking it makes the reference ours, which
  // matters because no window or container holds this view.
  glib::GObjectPtr<WebKitWebView> held(WEBKIT_WEB_VIEW(
      g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", pf.core_->context, nullptr))));
  // Taken before held is moved into the job, since the connect and load calls below still need the
  // view.
  WebKitWebView* view = held.get();
  struct Job {
    glib::GObjectPtr<WebKitWebView> view;  // held until the script has answered
    std::string body;
    std::function<void(Expected<Json, std::string>)> done;
    gulong handler = 0;
  };
  auto* job = new Job{std::move(held), body, std::move(done)};
  // Connected before the load begins, so the finish of this page cannot be missed.
  job->handler =
      g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer p) {
                         if (ev != WEBKIT_LOAD_FINISHED) return;
                         auto* job = static_cast<Job*>(p);
                         g_signal_handler_disconnect(v, job->handler);
                         // std::function needs a copyable lambda, so job is captured as a plain
                         // pointer and gets an owner only when the answer comes. The job, and with
                         // it the view, is released after done has run.
                         run_script_in(v, job->body, [job](Expected<Json, std::string> r) {
                           std::unique_ptr<Job> owned(job);
                           owned->done(std::move(r));
                         });
                       }),
                       job);
  webkit_web_view_load_html(view, html.c_str(), base_uri.c_str());
}

// An unknown label skips the load and is reported by run_script's own lookup. On success done
// receives the address the page ended up at, which may differ from the one asked for after a
// redirect in the page.
void LinuxPlatformAutomation::navigate(LinuxPlatform& pf, const std::string& label, const std::string& path,
                                       Done done) {
  if (auto* w = pf.core_->find(label)) webkit_web_view_load_uri(w->view, bundle_url(path).c_str());
  // The load has started: the next script waits for it to finish.
  run_script(pf, label, "return location.href;", std::move(done));
}

// One handler for each scheme: a later call for the same name replaces the earlier one. Names are
// compared exactly, including case.
void LinuxPlatformAutomation::set_scheme_override(LinuxPlatform& pf, const std::string& scheme,
                                                  std::function<void(UriRequest, UriResponder)> h) {
  hooks(pf).scheme_overrides[scheme] = std::move(h);
}

void LinuxPlatformAutomation::set_emit_observer(
    LinuxPlatform& pf, std::function<void(const std::string&, const std::string&, const Json&)> fn) {
  hooks(pf).emit_observer = std::move(fn);
}

// Takes the URI list through deliver_uri_list_drop; with an unknown label nothing happens.
void LinuxPlatformAutomation::drop_uri_list(LinuxPlatform& pf, const std::string& label, const std::string& uri_list) {
  if (auto* w = pf.core_->find(label)) deliver_uri_list_drop(*pf.core_, *w, uri_list);
}

}  // namespace nuvra::platform::linux_gtk
