// State shared by the parts of the GTK backend (main thread unless noted):
// the host, the identity, the bridge's secrets, the web context and the
// windows by label.
#pragma once

#ifndef NUVRA_BUILDING_PLATFORM_LINUX
#error "platform/linux/core.h is private to nuvra_platform_linux"
#endif

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/glib/glib_ptr.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/window.h"
#include "runtime/cancel.h"

namespace nuvra::platform::linux_gtk {

class MediaServer;
struct AutomationHooks;

// Whether the page a channel was made for still exists (any thread).
struct PageLife {
  std::atomic<bool> alive{true};
  std::atomic<std::uint64_t> generation{0};

  // Cancelled when the current document goes (another one committed, its
  // process ended, its window closed): the work feeding its channels ends.
  rt::CancelToken page_gone() {
    std::lock_guard lk(gone_mu);
    return gone;
  }
  // Main thread.
  void next_document() {
    rt::CancelToken old;
    {
      std::lock_guard lk(gone_mu);
      old = std::exchange(gone, rt::CancelToken());
      ++generation;
    }
    old.cancel();
  }
  void end() {
    alive = false;
    page_gone().cancel();
  }

  // Channel messages for this page that wait for the next main-loop turn, as
  // page scripts of about kChannelBatchBytes each, so a burst never becomes
  // one huge script; `outbox_generation` is the page they were made for.
  std::mutex outbox_mu;
  std::vector<std::string> outbox;
  std::uint64_t outbox_generation = 0;
  bool flush_posted = false;

 private:
  std::mutex gone_mu;
  rt::CancelToken gone;
};

struct NativeWindow {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // The offscreen window the view lives in until the window is first shown.
  GtkWidget* stage = nullptr;
  // Until the page has drawn in the window after that show, the window and
  // its view keep the configured background; colours asked meanwhile are not
  // taken (stage.cpp says why).
  bool background_held = false;
  GtkCssProvider* background = nullptr;  // owned by the window's style context
  std::shared_ptr<PageLife> life = std::make_shared<PageLife>();
  WindowConfig config;
  // Tracked from the desktop's notifications.
  bool maximized = false, fullscreen = false, minimized = false, always_on_top = false;
  int normal_x = 0, normal_y = 0, normal_width = 0, normal_height = 0;
  bool have_normal = false;
  // The last primary-button press on the webview, for start_dragging.
  bool pressed = false;
  int press_button = 0, press_x = 0, press_y = 0;
  guint32 press_time = 0;
  // A file drop in progress: its data was asked for.
  bool drop_pending = false;
};

struct Core {
  Host* host = nullptr;
  AppIdentity identity;
  std::string invoke_key;
  std::string callback;
  WebKitWebContext* context = nullptr;
  std::unique_ptr<MediaServer> media;
  std::map<std::string, std::unique_ptr<NativeWindow>> windows;
  // Null unless a test build installed hooks (platform/linux/automation.h).
  std::unique_ptr<AutomationHooks> automation;

  NativeWindow* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  NativeWindow* find(WebKitWebView* view) {
    for (auto& [l, w] : windows) {
      if (w->view == view) return w.get();
    }
    return nullptr;
  }
};

// Queues fn on the main loop (any thread), in order.
void post_to_main(std::function<void()> fn);

}  // namespace nuvra::platform::linux_gtk
