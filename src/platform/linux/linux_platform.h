// The desktop platform on GTK 3 and WebKitGTK 4.1: one GtkApplication (the
// single-instance hold and hand-over), windows with one webview each that
// serve the embedded bundle under "nuvra://localhost", the bridge over the
// "ipc" scheme, custom URI schemes (with a loopback server for media
// elements), dialogs, notifications, the tray, the global shortcut, deep
// links from the command line, and self-updates.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace nuvra::platform::linux_gtk {
struct Core;
}

namespace nuvra::platform {

class LinuxPlatform final : public Platform {
 public:
  LinuxPlatform(int argc, char** argv);
  ~LinuxPlatform() override;

  // ---- Platform
  std::string name() const override { return "linux"; }
  void set_identity(const AppIdentity& identity) override;
  bool hand_over_to_running_instance(const std::vector<std::string>& args, const std::string& cwd) override;
  NUVRA_PLATFORM_DUTIES

  std::string update_target() const override { return "linux"; }
  std::string update_arch() const override;
  Expected<HttpReply, std::string> update_fetch(const std::string& url, const Headers& headers,
                                                std::chrono::milliseconds timeout,
                                                const DownloadProgress& progress) override;
  Expected<void, std::string> verify_update(const Bytes& data, const std::string& signature,
                                            const std::string& public_key) override;
  Expected<void, std::string> install_update(const Bytes& data) override;

  // ---- automation: used by test builds; nothing calls these otherwise.
  // Runs `body` as an async function in the window's page (main thread).
  void run_script(const std::string& label, const std::string& body, std::function<void(Expected<Json, std::string>)> done);
  // Loads a path of the bundle in the window and calls back once it loaded.
  void navigate(const std::string& label, const std::string& path, std::function<void(Expected<Json, std::string>)> done);
  // Answers a custom scheme's requests in place of the program's handler.
  void set_scheme_override(const std::string& scheme, std::function<void(UriRequest, UriResponder)> handler);
  // Sees every app event as it is sent.
  void set_emit_observer(std::function<void(const std::string&, const std::string&, const Json&)> fn);
  // Delivers a file drop (a text/uri-list) as the desktop would.
  void drop_uri_list(const std::string& label, const std::string& uri_list);
  // Called once the program's ready hook has run.
  void set_ready_observer(std::function<void()> fn) { ready_observer_ = std::move(fn); }
  // Adds a source to a directive of the bundle documents' policy.
  void add_policy_source(const std::string& directive, const std::string& source);
  // Lets the webview accept this exact server certificate (a PEM file) from
  // `host`, which it would otherwise refuse as untrusted (a test server).
  Expected<void, std::string> allow_tls_certificate(const std::string& pem_file, const std::string& host);
  // Opens a page that is not the bundle in a webview of the program's web
  // context that is not one of its windows, and runs `body` in it.
  void run_in_foreign_page(const std::string& html, const std::string& base_uri, const std::string& body,
                           std::function<void(Expected<Json, std::string>)> done);
  const std::string& invoke_key() const;
  // Sees every file drop as it is delivered.
  void set_drop_observer(std::function<void(const std::string&, const std::vector<std::string>&)> fn);
  // Sees every accepted call first; true when it answered the call itself.
  void set_ipc_interceptor(std::function<bool(IpcCall&)> fn);

 private:
  void ensure_application();
  void on_command_line(void* command_line);
  void start_ready();
  void run_script_in(void* view, const std::string& body, std::function<void(Expected<Json, std::string>)> done);

  std::unique_ptr<linux_gtk::Core> core_;
  std::vector<std::string> argv_;
  std::vector<char*> argv_ptrs_;
  void* app_ = nullptr;  // GtkApplication
  bool ready_ = false;
  bool quitting_ = false;
  int exit_code_ = 0;
  std::function<void()> ready_observer_;
};

}  // namespace nuvra::platform
