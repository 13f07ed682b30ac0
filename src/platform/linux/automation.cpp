// The automation entry points of LinuxPlatform: what test builds use to
// drive the real program (scripts in a page, navigation, scheme overrides,
// observers of events and drops, a page that is not the bundle). Nothing in
// the program itself calls them.
#include "platform/linux/core.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/webview.h"
#include "runtime/json_reader.h"

namespace nuvra::platform {

using namespace linux_gtk;

void LinuxPlatform::run_script(const std::string& label, const std::string& body,
                               std::function<void(Expected<Json, std::string>)> done) {
  auto* w = core_->find(label);
  if (!w) {
    done(make_unexpected(std::string("window not found")));
    return;
  }
  run_script_in(w->view, body, std::move(done));
}

void LinuxPlatform::run_script_in(void* view, const std::string& body,
                                  std::function<void(Expected<Json, std::string>)> done) {
  if (webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view))) {
    // Into the document being loaded, not the one it replaces.
    struct Wait {
      LinuxPlatform* self;
      std::string body;
      std::function<void(Expected<Json, std::string>)> done;
      gulong handler = 0;
    };
    auto* wait = new Wait{this, body, std::move(done)};
    wait->handler = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer p) {
      if (ev != WEBKIT_LOAD_FINISHED) return;
      auto* wait = static_cast<Wait*>(p);
      g_signal_handler_disconnect(v, wait->handler);
      wait->self->run_script_in(v, wait->body, std::move(wait->done));
      delete wait;
    }), wait);
    return;
  }
  auto* cb = new std::function<void(Expected<Json, std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(view), body.c_str(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(Expected<Json, std::string>)>> done(
            static_cast<std::function<void(Expected<Json, std::string>)>*>(data));
        g_autoptr(GError) err = nullptr;
        g_autoptr(JSCValue) v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!v) {
          std::string msg = err ? err->message : "the script failed";
          (*done)(make_unexpected(msg));
          return;
        }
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

void LinuxPlatform::add_policy_source(const std::string& directive, const std::string& source) {
  core_->extra_policy.emplace_back(directive, source);
}

Expected<void, std::string> LinuxPlatform::allow_tls_certificate(const std::string& pem_file, const std::string& host) {
  g_autoptr(GError) err = nullptr;
  GObjectPtr<GTlsCertificate> cert(g_tls_certificate_new_from_file(pem_file.c_str(), &err));
  if (!cert) return make_unexpected(std::string(err ? err->message : "unreadable certificate"));
  // Hooks are installed before the web context exists; it takes them when made.
  if (core_->context) {
    webkit_web_context_allow_tls_certificate_for_host(core_->context, cert.get(), host.c_str());
  } else {
    core_->allowed_certificates.emplace_back(std::move(cert), host);
  }
  return {};
}

const std::string& LinuxPlatform::invoke_key() const { return core_->invoke_key; }

void LinuxPlatform::set_drop_observer(std::function<void(const std::string&, const std::vector<std::string>&)> fn) {
  core_->drop_observer = std::move(fn);
}

void LinuxPlatform::set_ipc_interceptor(std::function<bool(IpcCall&)> fn) { core_->ipc_interceptor = std::move(fn); }

void LinuxPlatform::run_in_foreign_page(const std::string& html, const std::string& base_uri, const std::string& body,
                                        std::function<void(Expected<Json, std::string>)> done) {
  if (!core_->context) {
    done(make_unexpected(std::string("the desktop is not ready")));
    return;
  }
  GObjectPtr<WebKitWebView> held(
      WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core_->context, nullptr))));
  WebKitWebView* view = held.get();
  struct Job {
    LinuxPlatform* self;
    GObjectPtr<WebKitWebView> view;  // held until the script has answered
    std::string body;
    std::function<void(Expected<Json, std::string>)> done;
    gulong handler = 0;
  };
  auto* job = new Job{this, std::move(held), body, std::move(done)};
  job->handler = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer p) {
    if (ev != WEBKIT_LOAD_FINISHED) return;
    auto* job = static_cast<Job*>(p);
    g_signal_handler_disconnect(v, job->handler);
    job->self->run_script_in(v, job->body, [job](Expected<Json, std::string> r) {
      std::unique_ptr<Job> owned(job);
      owned->done(std::move(r));
    });
  }), job);
  webkit_web_view_load_html(view, html.c_str(), base_uri.c_str());
}

void LinuxPlatform::navigate(const std::string& label, const std::string& path,
                             std::function<void(Expected<Json, std::string>)> done) {
  auto* w = core_->find(label);
  if (!w) {
    done(make_unexpected(std::string("window not found")));
    return;
  }
  webkit_web_view_load_uri(w->view, bundle_url(path).c_str());
  // The load has started: the next script waits for it to finish.
  run_script_in(w->view, "return location.href;", std::move(done));
}

void LinuxPlatform::set_scheme_override(const std::string& scheme, std::function<void(UriRequest, UriResponder)> h) {
  core_->scheme_overrides[scheme] = std::move(h);
}

void LinuxPlatform::set_emit_observer(std::function<void(const std::string&, const std::string&, const Json&)> fn) {
  core_->emit_observer = std::move(fn);
}

void LinuxPlatform::drop_uri_list(const std::string& label, const std::string& uri_list) {
  if (auto* w = core_->find(label)) deliver_uri_list_drop(*core_, *w, uri_list);
}

}  // namespace nuvra::platform
