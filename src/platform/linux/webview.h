// One webview per window: its settings, the injected bridge, the navigation
// and permission policies (the bundle only; no new windows, downloads or
// device access), file drops and the press that start_dragging uses.
#pragma once

#ifndef NUVRA_BUILDING_PLATFORM_LINUX
#error "platform/linux/webview.h is private to nuvra_platform_linux"
#endif

#include "platform/linux/core.h"

namespace nuvra::platform::linux_gtk {

// The bundle URL of a window's "url" ("index.html?viewer=…" stays relative).
std::string bundle_url(const std::string& path);

WebKitWebView* create_webview(Core& core, NativeWindow& w);

// Runs a script in the window's page if it shows the bundle (main thread).
void run_in_page(NativeWindow& w, const std::string& script);

// A drop of a text/uri-list: its local paths reach the window and webview
// handlers (main thread).
void deliver_uri_list_drop(Core& core, NativeWindow& w, const std::string& uri_list);

}  // namespace nuvra::platform::linux_gtk
