// What the analysis and proxy tests share: a media service over a temporary
// cache with one entry, every update it announces, the stand-in runtime's
// tools, and ffprobe read-backs of what the passes wrote.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/json.h"
#include "native_media/entries.h"
#include "native_media/service.h"
#include "runtime/child_process.h"
#include "support/lavfi_media.h"
#include "support/render_runtime.h"
#include "support/temp_dir.h"

namespace nuvra::test {

class MediaPassFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "editor-media";
    for (const char* f : {"proxy", "analysis", "image", "work"}) std::filesystem::create_directories(root / f);
    runtime = make_render_runtime(dir.path() / "resources");
    service = std::make_shared<native_media::MediaService>(
        std::weak_ptr<fw::App>{}, root, dir.path() / "config" / "native-media.json", native_media::Settings{});
    service->on_update = [this](const native_media::MediaEntry& e) {
      std::lock_guard<std::mutex> g(mu);
      updates.push_back(e);
      if (on_update) on_update(e);
    };
    native_media::MediaEntry e;
    e.key = key;
    e.source = "https://media.example.test/clip.mp4";
    e.cancel = cancel;
    (*service->entries.lock())->emplace(key, e);
  }

  native_media::MediaEntry entry() { return (*service->entries.lock())->at(key); }
  std::vector<native_media::MediaEntry> seen() {
    std::lock_guard<std::mutex> g(mu);
    return updates;
  }
  std::filesystem::path source(const std::string& name) { return root / "work" / name; }
  // Moves made media to where the job pass downloads a source.
  std::filesystem::path stage(const std::filesystem::path& made) {
    const auto p = root / "work" / (key + ".src");
    std::filesystem::rename(made, p);
    return p;
  }

  // A shell script standing in for FFmpeg.
  std::filesystem::path fake_ffmpeg(const std::string& body) {
    auto p = dir.path() / "fake-ffmpeg";
    write_file(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }

  TempDir dir;
  std::filesystem::path root;
  RenderRuntime runtime;
  std::shared_ptr<native_media::MediaService> service;
  const std::string key = std::string(64, 'c');
  native_media::CancelFlag cancel = native_media::fresh_cancel_flag();
  std::function<void(const native_media::MediaEntry&)> on_update;  // set before the pass runs

 private:
  std::mutex mu;
  std::vector<native_media::MediaEntry> updates;
};

// ffprobe's JSON report of `file` with the given -show_* arguments.
inline fw::Json ffprobe_json(const std::filesystem::path& file, std::vector<std::string> show) {
  rt::SpawnOptions o;
  o.program = kSystemFfprobe;
  o.args = {"-v", "error", "-print_format", "json"};
  o.args.insert(o.args.end(), show.begin(), show.end());
  o.args.push_back(file.string());
  auto run = rt::run_captured(o, std::chrono::minutes(2));
  if (!run || !run->status.success()) return fw::Json();
  return fw::Json::parse(run->out, nullptr, false);
}

}  // namespace nuvra::test
