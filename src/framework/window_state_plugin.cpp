// The window-state plugin: each window's geometry (size, position,
// maximized, full screen: the kinds its flags name) kept in a JSON file in
// the application configuration folder, saved when the program ends and
// restored once the windows exist. Visibility is never stored or restored.
#include <cstdint>
#include <span>

#include "base/files/part_file.h"
#include "framework/plugins.h"
#include "platform/window.h"
#include "runtime/fd.h"
#include "runtime/json_reader.h"

namespace nuvra::fw {

namespace {

namespace fs = std::filesystem;

// Writes through a part file beside the target, private from the start:
// flushed, then renamed.
bool write_atomically(const fs::path& target, const std::string& text) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  auto part = files::create_temp_part_file(target, {.mode = 0600});
  if (!part) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  return part->write(std::span(p, text.size())) && part->commit();
}

std::optional<int> int_of(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<std::int64_t>();
  if (v < -1000000 || v > 1000000) return std::nullopt;
  return int(v);
}

class WindowState final : public Plugin {
 public:
  WindowState(std::string file, std::uint32_t flags) : file_(std::move(file)), flags_(flags) {}
  std::string name() const override { return "window-state"; }

  void on_ready(App& app) override {
    for (const auto& label : app.platform().window_labels()) restore(app, label, flags_);
  }

  void on_exit(App& app) override {
    // Once: the restart path and the end of the loop both report the exit.
    if (saved_) return;
    saved_ = true;
    save(app, flags_);
  }

  bool handle(App& app, const std::string& command, Invoke& inv) override {
    const Json* body = inv.json_body();
    auto flags = flags_;
    if (body && body->is_object() && body->contains("flags") && (*body)["flags"].is_number_unsigned()) {
      flags = (*body)["flags"].get<std::uint32_t>();
    }
    if (command == "filename") {
      inv.responder.resolve(file_);
    } else if (command == "save_window_state") {
      if (save(app, flags)) inv.responder.resolve(nullptr);
      else inv.responder.reject_text("the window state could not be saved");
    } else if (command == "restore_state") {
      std::string label = body && body->is_object() ? body->value("label", inv.window_label) : inv.window_label;
      restore(app, label, flags);
      inv.responder.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }

 private:
  std::optional<fs::path> path(App& app) const {
    auto dir = app.app_config_dir();
    if (!dir) return std::nullopt;
    return *dir / file_;
  }

  Json read(App& app) const {
    auto p = path(app);
    if (!p) return Json::object();
    // Read on the main loop: never waits on a FIFO, and only a regular file
    // the JSON reader would read counts (a link the user made is followed).
    auto text = rt::read_checked(*p, {rt::kJsonMaxBytes, rt::Links::follow});
    if (!text) return Json::object();
    return read_window_state_text(*text);
  }

  void restore(App& app, const std::string& label, std::uint32_t flags) {
    Json all = read(app);
    auto it = all.find(label);
    if (it == all.end() || !it->is_object()) return;
    auto& pf = app.platform();
    auto current = pf.window_state(label);
    if (!current) return;
    platform::WindowGeometry g = *current;
    const Json& s = *it;
    g.width = g.height = 0;  // unchanged unless restored
    if (flags & kStateSize) {
      auto w = int_of(s, "width"), h = int_of(s, "height");
      if (w && h && *w > 0 && *h > 0) {
        g.width = *w;
        g.height = *h;
      }
    }
    auto x = int_of(s, "x"), y = int_of(s, "y");
    g.position_known = (flags & kStatePosition) && x && y;
    if (g.position_known) {
      g.x = *x;
      g.y = *y;
    }
    if ((flags & kStateMaximized) && s.contains("maximized") && s["maximized"].is_boolean())
      g.maximized = s["maximized"];
    if ((flags & kStateFullscreen) && s.contains("fullscreen") && s["fullscreen"].is_boolean()) {
      g.fullscreen = s["fullscreen"];
    }
    (void)pf.set_window_geometry(label, g);
  }

  bool save(App& app, std::uint32_t flags) {
    // Geometry comes only from windows on a screen: a window that was never
    // shown would hand the next desktop run its corner of the screen.
    if (!app.platform().windows_are_shown()) return true;
    auto p = path(app);
    if (!p) return false;
    // The windows open now; what they cannot report is kept from before.
    Json before = read(app);
    Json all = Json::object();
    auto& pf = app.platform();
    for (const auto& label : pf.window_labels()) {
      auto st = pf.window_state(label);
      if (!st) continue;
      Json entry = before.contains(label) && before[label].is_object() ? before[label] : Json::object();
      // The geometry the window returns to, not the maximized one.
      if (flags & kStateSize) {
        entry["width"] = st->normal_width;
        entry["height"] = st->normal_height;
      }
      if ((flags & kStatePosition) && st->position_known) {
        entry["x"] = st->normal_x;
        entry["y"] = st->normal_y;
      }
      if (flags & kStateMaximized) entry["maximized"] = st->maximized;
      if (flags & kStateFullscreen) entry["fullscreen"] = st->fullscreen;
      all[label] = entry;
    }
    if (all.empty()) return true;
    return write_atomically(*p, all.dump());
  }

  std::string file_;
  std::uint32_t flags_;
  bool saved_ = false;
};

}  // namespace

Json read_window_state_text(std::string_view text) {
  auto j = rt::read_json(text);
  return j && j->is_object() ? std::move(*j) : Json::object();
}

std::unique_ptr<Plugin> window_state_plugin(std::string file, std::uint32_t flags) {
  return std::make_unique<WindowState>(std::move(file), flags);
}

}  // namespace nuvra::fw
