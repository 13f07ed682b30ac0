// The program as the desktop reaches it: the callbacks through which a
// backend hands over calls, URI requests, window, tray and shortcut events,
// later launches and deep links.
#pragma once

#include <string>
#include <vector>

#include "platform/bridge.h"
#include "platform/desktop_services.h"
#include "platform/uri_scheme.h"
#include "platform/window.h"

namespace nuvra::platform {

// Implemented by the framework. Called on the main thread unless noted.
class Host {
 public:
  virtual ~Host() = default;
  virtual void on_ready() = 0;
  virtual void on_ipc(IpcCall call) = 0;
  // True when the program took over the event's default action (a close
  // request that must not close the window).
  virtual bool on_window_event(const std::string& label, const WindowEvent& ev) = 0;
  virtual void on_webview_event(const std::string& label, const WindowEvent& ev) = 0;
  virtual void on_second_launch(std::vector<std::string> args, std::string cwd) = 0;
  // The deep-link facility's new-URL event: a JSON array of URL strings.
  virtual void on_deep_link(const std::string& payload) = 0;
  virtual void on_tray_menu(const std::string& id) = 0;
  virtual void on_tray_icon(const TrayIconEvent& ev) = 0;
  virtual void on_shortcut(const std::string& accelerator, ShortcutState state) = 0;
  // May be called on any thread; the responder may be called later, once.
  virtual void on_uri_request(const std::string& scheme, UriRequest req, UriResponder respond) = 0;
  // May be called on any thread.
  virtual AssetResponse serve_asset(const std::string& path) = 0;
};

}  // namespace nuvra::platform
