// The platform interface: everything the program asks of the desktop (the
// main loop, windows and webviews, the bridge, dialogs, notifications, the
// system opener, tray, global shortcut, single instance, deep links), and the
// Host callbacks through which the desktop reaches the program. Backends:
// platform/linux (GTK 3 + WebKitGTK) and platform/headless (scripted).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/expected.h"

namespace nuvra::platform {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// ---- the bridge ------------------------------------------------------------

// JsonText: a value already written as JSON text (as Json::dump(-1, ' ',
// false, replace) would write it), so a large answer is not made twice.
enum class AnswerKind { Json, Bytes, Error, JsonText };
struct Answer {
  AnswerKind kind = AnswerKind::Json;
  Json json;    // the value, or the error value
  Bytes bytes;  // raw-byte answers
  std::string text;
  // Kept until the platform has taken the text (a budget's lease).
  std::shared_ptr<void> hold;
};
using AnswerSink = std::function<void(Answer)>;
// One channel message: a JSON value, or the JSON text of one value already
// written as Json::dump(-1, ' ', false, replace) would write it, so a sink
// that turns messages into text takes it as it is.
class ChannelMessage {
 public:
  ChannelMessage(Json value) : value_(std::move(value)) {}
  static ChannelMessage from_text(std::string json_text) {
    ChannelMessage m{Json()};
    m.text_ = std::move(json_text);
    m.is_text_ = true;
    return m;
  }
  // The message as JSON text.
  std::string take_text() && {
    return is_text_ ? std::move(text_) : value_.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // The message as a value (text is parsed: for sinks that look inside).
  operator Json() && { return is_text_ ? Json::parse(text_) : std::move(value_); }

 private:
  Json value_;
  std::string text_;
  bool is_text_ = false;
};
// Several channel messages written as JSON text back to back, as
// ChannelMessage::from_text takes one. A producer of many small messages (an
// event stream's chunk) keeps one batch and clears it, so a message costs no
// allocation of its own and a sink takes its lock once per batch.
class ChannelBatch {
 public:
  // Write the next message's text at the end of this string, then end_message().
  std::string& text() { return text_; }
  void end_message() { ends_.push_back(text_.size()); }
  void clear() {
    text_.clear();
    ends_.clear();
  }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// Sends channel messages to the page; false when the page side is gone. A
// sink made from one function takes a batch message by message; one made
// with a batch function too takes a batch whole.
class ChannelSink {
 public:
  using One = std::function<bool(ChannelMessage)>;
  using Many = std::function<bool(const ChannelBatch&)>;

  ChannelSink() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<One, F> &&
                                              !std::is_same_v<std::decay_t<F>, ChannelSink>>>
  ChannelSink(F one) : one_(std::move(one)) {}
  ChannelSink(One one, Many many) : one_(std::move(one)), many_(std::move(many)) {}

  bool operator()(ChannelMessage m) const { return one_ && one_(std::move(m)); }
  // Every message of the batch in order; stops at the first refused.
  bool send_batch(const ChannelBatch& batch) const {
    if (batch.empty()) return bool(one_);
    if (many_) return many_(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!(*this)(ChannelMessage::from_text(std::string(batch[i])))) return false;
    }
    return true;
  }
  explicit operator bool() const { return bool(one_); }

 private:
  One one_;
  Many many_;
};

struct IpcCall {
  std::string command;
  std::variant<Json, Bytes> body;  // a JSON object of arguments, or raw bytes
  Headers headers;
  std::string window_label;
  bool local_content = true;  // the call comes from the bundle's own documents
  // (argument, name): a name given twice inside that argument's value, which
  // reading kept once (rt::JsonReadOptions::repeated_in_arguments).
  std::vector<std::pair<std::string, std::string>> repeated_names;
  AnswerSink answer;
  // Turns the JSON value of a channel argument into a sink; nullopt when the
  // value names no channel of this call.
  std::function<std::optional<ChannelSink>(const Json&)> channel;
};

// ---- URI schemes and assets -------------------------------------------------

struct UriRequest {
  std::string method;
  std::string uri;
  Headers headers;
  Bytes body;
  // Set by a consumer that sends UriResponse::file itself, straight from the
  // file to the kernel: a handler may then answer with the open file in
  // place of its bytes.
  bool accepts_file = false;
};
// Bytes of an open file. The consumer never reads them in the process (a
// file cut short meanwhile would fault there), it hands them to the kernel.
struct FileSlice {
  std::shared_ptr<const int> fd;  // closed when the last holder lets go
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
struct UriResponse {
  int status = 200;
  Headers headers;
  Bytes body;
  FileSlice file;  // the body in place of `body` when `file.fd` is set; only when the request accepts it
};
using UriResponder = std::function<void(UriResponse)>;

struct AssetResponse {
  bool found = false;
  std::string mime;
  std::string csp;  // empty: no policy header
  Bytes body;
};

// ---- windows ------------------------------------------------------------------

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // a path of the bundle, e.g. "index.html"
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool drag_drop = true;
  std::optional<Rgba> background;
};

// What the platform needs to know of the program before anything runs: the
// single-instance id, the deep-link schemes it owns, its custom URI schemes.
struct AppIdentity {
  std::string identifier;  // the bundle identifier
  std::string product_name;
  std::string version;
  std::vector<std::string> deep_link_schemes;  // "nuvra"
  std::vector<std::string> uri_schemes;        // "nuvra-media"
  bool development = false;                    // developer tools
  std::vector<std::uint8_t> icon_rgba;         // the window icon
  int icon_width = 0, icon_height = 0;
};

enum class WindowOp {
  Show,
  Hide,
  Focus,
  Minimize,
  Unminimize,
  Maximize,
  Unmaximize,
  ToggleMaximize,
  Close,
  Destroy,
  StartDragging,
  Center,
};

enum class Appearance { Light, Dark };

// The progress the desktop shows for the program (on its launcher entry):
// none (hidden), a fraction done, activity of unknown length, held, or
// failed.
struct ProgressBar {
  enum class State { Hidden, Normal, Indeterminate, Paused, Error };
  State status = State::Hidden;
  double progress = 0;  // percent, 0 to 100
};

struct WindowGeometry {
  int x = 0, y = 0;
  int width = 0, height = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool decorated = true;
  bool resizable = true;
  bool always_on_top = false;
  double scale = 1.0;
  std::string title;
  // Where the window returns when it leaves maximized or full screen (equal
  // to x, y, width, height otherwise).
  int normal_x = 0, normal_y = 0, normal_width = 0, normal_height = 0;
  // False where the desktop does not report window positions (Wayland).
  bool position_known = true;
};

struct WindowEvent {
  enum class Kind { CloseRequested, DragEnter, DragOver, DragLeave, Drop, Moved, Resized, Focused, Destroyed };
  Kind kind = Kind::CloseRequested;
  std::vector<std::string> paths;  // Drop
};

// ---- dialogs -------------------------------------------------------------------

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};
struct DialogRequest {
  enum class Kind { OpenFile, OpenFiles, Folder, Save };
  Kind kind = Kind::OpenFile;
  std::string title;
  std::string proposed_name;  // Save
  std::vector<DialogFilter> filters;
};
// nullopt: dismissed. Otherwise the chosen local paths (one for Save/OpenFile/Folder).
using DialogAnswer = std::optional<std::vector<std::string>>;

// ---- tray, shortcut ---------------------------------------------------------------

struct TrayMenuItem {
  std::string id;  // empty: separator
  std::string text;
};
struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<std::uint8_t> icon_rgba;  // 32 x 32
  int icon_width = 32, icon_height = 32;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
};
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  bool button_down = false;
};
enum class ShortcutState { Pressed, Released };

// ---- updates ---------------------------------------------------------------------

struct HttpReply {
  long status = 0;
  Headers headers;
  Bytes body;
};
// Called as bytes arrive: the chunk's length and the announced total, if any.
using DownloadProgress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// ---- the program side ---------------------------------------------------------------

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

class Platform {
 public:
  virtual ~Platform() = default;

  virtual std::string name() const = 0;  // "linux", "headless"

  // Single instance: true when another instance took this launch over (the
  // arguments were handed to it); the caller then ends with status 0.
  virtual bool hand_over_to_running_instance(const std::vector<std::string>& args, const std::string& cwd) = 0;

  // Runs the main loop on the calling thread until exit(); returns the status.
  virtual int run(Host& host) = 0;
  // Queues fn on the main loop (any thread).
  virtual void post(std::function<void()> fn) = 0;
  virtual void exit(int code) = 0;
  // Ends this process and starts the program again with the same arguments.
  virtual void restart() = 0;

  // Windows (main thread).
  virtual Expected<void, std::string> create_window(const WindowConfig& cfg) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Expected<void, std::string> window_op(const std::string& label, WindowOp op) = 0;
  virtual Expected<WindowGeometry, std::string> window_state(const std::string& label) const = 0;
  virtual Expected<void, std::string> set_window_title(const std::string& label, const std::string& title) = 0;
  virtual Expected<void, std::string> set_always_on_top(const std::string& label, bool on) = 0;
  virtual Expected<void, std::string> set_window_geometry(const std::string& label, const WindowGeometry& g) = 0;
  virtual Expected<Appearance, std::string> window_appearance(const std::string& label) const = 0;
  // The colour behind the window's content, and the webview's own.
  virtual Expected<void, std::string> set_window_background(const std::string& label, Rgba color) = 0;
  virtual Expected<void, std::string> set_webview_background(const std::string& label, Rgba color) = 0;
  virtual Expected<void, std::string> set_progress_bar(const std::string& label, const ProgressBar& bar) = 0;

  // App events to the page: target is a window label, or "*" for every window.
  virtual void emit(const std::string& target, const std::string& event, const Json& payload) = 0;

  // System services.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Shows the dialog on the main thread and answers once (main thread).
  virtual void show_dialog(const DialogRequest& req, std::function<void(DialogAnswer)> done) = 0;
  virtual Expected<void, std::string> open_uri(const std::string& uri) = 0;
  virtual Expected<void, std::string> reveal_path(const std::string& path) = 0;
  virtual Expected<void, std::string> create_tray(const TraySpec& spec) = 0;
  virtual Expected<void, std::string> register_shortcut(const std::string& accelerator) = 0;
  virtual void unregister_shortcut(const std::string& accelerator) = 0;
  virtual std::vector<std::string> initial_deep_links() const = 0;

  // Per-user folders (XDG on Linux), without the bundle identifier.
  virtual Expected<std::filesystem::path, std::string> home_dir() const = 0;
  virtual Expected<std::filesystem::path, std::string> data_base_dir() const = 0;
  virtual Expected<std::filesystem::path, std::string> config_base_dir() const = 0;
  virtual Expected<std::filesystem::path, std::string> cache_base_dir() const = 0;
  virtual std::filesystem::path resources_dir() const = 0;

  // ---- additions with defaults (a backend overrides what it provides)

  // Called once by the builder, before the plugins start.
  virtual void set_identity(const AppIdentity& /*identity*/) {}

  // False where windows are only records that nothing shows (the headless
  // host): their geometry is not worth keeping for a later run.
  virtual bool windows_are_shown() const { return true; }

  // Self-update: the feed's "{{target}}" and "{{arch}}", an HTTPS GET (any
  // thread; blocks), the check of a minisign signature (the signature file's
  // text and the Base64 public-key file), and the atomic replacement of the
  // program's own file. Unsupported by default.
  virtual std::string update_target() const { return name(); }
  virtual std::string update_arch() const { return "unknown"; }
  virtual Expected<HttpReply, std::string> update_fetch(const std::string& /*url*/, const Headers& /*headers*/,
                                                        std::chrono::milliseconds /*timeout*/,
                                                        const DownloadProgress& /*progress*/) {
    return make_unexpected(std::string("updates are not supported on this platform"));
  }
  virtual Expected<void, std::string> verify_update(const Bytes& /*data*/, const std::string& /*signature*/,
                                                    const std::string& /*public_key*/) {
    return make_unexpected(std::string("updates are not supported on this platform"));
  }
  virtual Expected<void, std::string> install_update(const Bytes& /*data*/) {
    return make_unexpected(std::string("updates are not supported on this platform"));
  }
};

// The duties every backend takes on, from run() to resources_dir() above,
// declared once: a backend's class says NUVRA_PLATFORM_DUTIES and defines
// each of them (name() and hand_over_to_running_instance() it declares as
// it likes).
#define NUVRA_PLATFORM_DUTIES                                                                                    \
  int run(Host& host) override;                                                                                \
  void post(std::function<void()> fn) override;                                                                \
  void exit(int code) override;                                                                                \
  void restart() override;                                                                                     \
  Expected<void, std::string> create_window(const WindowConfig& cfg) override;                                 \
  bool has_window(const std::string& label) const override;                                                    \
  std::vector<std::string> window_labels() const override;                                                     \
  Expected<void, std::string> window_op(const std::string& label, WindowOp op) override;                       \
  Expected<WindowGeometry, std::string> window_state(const std::string& label) const override;                 \
  Expected<void, std::string> set_window_title(const std::string& label, const std::string& title) override;   \
  Expected<void, std::string> set_always_on_top(const std::string& label, bool on) override;                   \
  Expected<void, std::string> set_window_geometry(const std::string& label, const WindowGeometry& g) override; \
  Expected<Appearance, std::string> window_appearance(const std::string& label) const override;                \
  Expected<void, std::string> set_window_background(const std::string& label, Rgba color) override;            \
  Expected<void, std::string> set_webview_background(const std::string& label, Rgba color) override;           \
  Expected<void, std::string> set_progress_bar(const std::string& label, const ProgressBar& bar) override;     \
  void emit(const std::string& target, const std::string& event, const Json& payload) override;                \
  void notify(const std::string& title, const std::string& body) override;                                     \
  void show_dialog(const DialogRequest& req, std::function<void(DialogAnswer)> done) override;                 \
  Expected<void, std::string> open_uri(const std::string& uri) override;                                       \
  Expected<void, std::string> reveal_path(const std::string& path) override;                                   \
  Expected<void, std::string> create_tray(const TraySpec& spec) override;                                      \
  Expected<void, std::string> register_shortcut(const std::string& accelerator) override;                      \
  void unregister_shortcut(const std::string& accelerator) override;                                           \
  std::vector<std::string> initial_deep_links() const override;                                                \
  Expected<std::filesystem::path, std::string> home_dir() const override;                                      \
  Expected<std::filesystem::path, std::string> data_base_dir() const override;                                 \
  Expected<std::filesystem::path, std::string> config_base_dir() const override;                               \
  Expected<std::filesystem::path, std::string> cache_base_dir() const override;                                \
  std::filesystem::path resources_dir() const override;

}  // namespace nuvra::platform
