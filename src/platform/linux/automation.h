// The desktop backend's automation seam: what test builds use to drive the
// real program (scripts in a page, navigation, scheme overrides, observers of
// events and drops, a page that is not the bundle), and the hooks it leaves
// for the backend to consult. Outside this folder only the e2e hooks include
// it; the program never installs hooks, so its Core holds none.
#pragma once

#ifndef NUVRA_BUILDING_PLATFORM_LINUX
#error "platform/linux/automation.h is private to nuvra_platform_linux"
#endif

#include <gio/gio.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/glib/glib_ptr.h"
#include "platform/bridge.h"
#include "platform/uri_scheme.h"
#include "platform/values.h"
#include "runtime/expected.h"

namespace nuvra::platform::linux_gtk {

class LinuxPlatform;

using SchemeOverride = std::function<void(UriRequest, UriResponder)>;

// What automation installed (main thread; set before the main loop runs).
struct AutomationHooks {
  std::map<std::string, SchemeOverride> scheme_overrides;
  std::function<void(const std::string&, const std::string&, const Json&)> emit_observer;
  std::vector<std::pair<std::string, std::string>> extra_policy;
  std::vector<std::pair<glib::GObjectPtr<GTlsCertificate>, std::string>> allowed_certificates;
  std::function<bool(IpcCall&)> ipc_interceptor;
  std::function<void(const std::string&, const std::vector<std::string>&)> drop_observer;
  std::function<void()> ready_observer;
  // False: a hidden window's view stays in it and draws nothing until shown.
  bool stage_views = true;

  // The override of `scheme`, or null.
  const SchemeOverride* scheme_override(const std::string& scheme) const {
    auto it = scheme_overrides.find(scheme);
    return it == scheme_overrides.end() ? nullptr : &it->second;
  }
};

struct LinuxPlatformAutomation {
  using Done = std::function<void(Expected<Json, std::string>)>;

  // Runs `body` as an async function in the window's page (main thread).
  static void run_script(LinuxPlatform& pf, const std::string& label, const std::string& body, Done done);
  // Loads a path of the bundle in the window and calls back once it loaded.
  static void navigate(LinuxPlatform& pf, const std::string& label, const std::string& path, Done done);
  // Answers a custom scheme's requests in place of the program's handler.
  static void set_scheme_override(LinuxPlatform& pf, const std::string& scheme,
                                  std::function<void(UriRequest, UriResponder)> handler);
  // Sees every app event as it is sent.
  static void set_emit_observer(LinuxPlatform& pf,
                                std::function<void(const std::string&, const std::string&, const Json&)> fn);
  // Delivers a file drop (a text/uri-list) as the desktop would.
  static void drop_uri_list(LinuxPlatform& pf, const std::string& label, const std::string& uri_list);
  // Called once the program's ready hook has run.
  static void set_ready_observer(LinuxPlatform& pf, std::function<void()> fn);
  // Adds a source to a directive of the bundle documents' policy.
  static void add_policy_source(LinuxPlatform& pf, const std::string& directive, const std::string& source);
  // Lets the webview accept this exact server certificate (a PEM file) from
  // `host`, which it would otherwise refuse as untrusted (a test server).
  static Expected<void, std::string> allow_tls_certificate(LinuxPlatform& pf, const std::string& pem_file,
                                                           const std::string& host);
  // Opens a page that is not the bundle in a webview of the program's web
  // context that is not one of its windows, and runs `body` in it.
  static void run_in_foreign_page(LinuxPlatform& pf, const std::string& html, const std::string& base_uri,
                                  const std::string& body, Done done);
  static const std::string& invoke_key(const LinuxPlatform& pf);
  // Sees every file drop as it is delivered.
  static void set_drop_observer(LinuxPlatform& pf,
                                std::function<void(const std::string&, const std::vector<std::string>&)> fn);
  // Whether windows created hidden render offscreen before they are shown.
  static void set_view_staging(LinuxPlatform& pf, bool on);
  // Sees every accepted call first; true when it answered the call itself.
  static void set_ipc_interceptor(LinuxPlatform& pf, std::function<bool(IpcCall&)> fn);

 private:
  static AutomationHooks& hooks(LinuxPlatform& pf);
};

}  // namespace nuvra::platform::linux_gtk
