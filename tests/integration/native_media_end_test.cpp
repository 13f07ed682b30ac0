// The program's end during a proxy encode, through nuvra-headless: a quit
// line, the end of input and the signals that end a session leave no part
// file in the media cache; one that a killed run (SIGKILL) left goes when the
// next run's media service starts; and no part file is ever counted in
// "cacheBytes". The encode is a stand-in that writes part of its output and
// then waits to be killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "support/headless_host.h"
#include "support/https_server.h"
#include "support/lavfi_media.h"
#include "support/render_runtime.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kPartBytes = 65536;

// A runtime whose FFmpeg is the real one but for the proxy encode, which
// writes kPartBytes to its output, notes its pid and waits.
class StalledEncode {
 public:
  StalledEncode() {
    // The encoder probe's listings and test encodes run for real.
    std::string script = R"(#!/bin/sh
case "$*" in *-version*|*-encoders*|*lavfi*) exec FFMPEG "$@" ;; esac
case "$*" in *libx264*|*h264_*)
  for a; do out=$a; done
  head -c BYTES /dev/zero > "$out"
  echo $$ > PIDFILE
  exec sleep 600 ;;
esac
exec FFMPEG "$@"
)";
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"FFMPEG", kSystemFfmpeg},
                                      {"BYTES", std::to_string(kPartBytes)},
                                      {"PIDFILE", pid_file().string()}}) {
      for (auto at = script.find(name); at != std::string::npos; at = script.find(name, at + value.size())) {
        script.replace(at, name.size(), value);
      }
    }
    const fs::path ffmpeg = dir_ / "ffmpeg-stalled";
    write_file(ffmpeg, script);
    fs::permissions(ffmpeg, fs::perms::owner_all);
    make_render_runtime(dir_.path(), ffmpeg);
  }
  // Ends the stand-in a killed host left running (still alive, so its pid
  // is still its own).
  void end_orphan() {
    std::ifstream in(pid_file());
    if (int pid = 0; in >> pid && pid > 0) ::kill(-pid, SIGKILL);
  }
  fs::path resources() const { return dir_.path(); }

 private:
  fs::path pid_file() const { return dir_ / "encode.pid"; }
  TempDir dir_{"nuvra-stalled"};
};

// Bytes of the cache's finished files, as the overview should count them.
std::uintmax_t finished_bytes(const fs::path& root) {
  std::uintmax_t total = 0;
  for (const char* folder : {"proxy", "analysis", "image"}) {
    for (const auto& name : entries(root / folder)) {
      if (!name.ends_with(".part") && !name.ends_with(".tmp")) total += fs::file_size(root / folder / name);
    }
  }
  return total;
}

struct EncodeEnd {
  const char* name;
  int signal;  // 0: a line of input, or its end
  bool quit_line;
};

class NativeMediaEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    clip = make_test_video(media / "clip.mp4", 2, false);
    server.on("/clip.mp4", Reply::text(read_file(clip), "video/mp4"));
    options.env = trust_test_ca_env();
    options.env["NUVRA_RESOURCES_DIR"] = encode.resources().string();
    options.home = home.path();
  }

  std::unique_ptr<HeadlessHost> start_host() {
    auto host = std::make_unique<HeadlessHost>(options);
    EXPECT_EQ(host->call("configure_api_origins", {{"origins", {server.origin()}}})["ok"], nullptr);
    return host;
  }

  // Starts a proxy and waits until its encode has written part of it.
  fs::path start_encode(HeadlessHost& host) {
    Json r = host.call("native_media_request", {{"url", server.url("/clip.mp4")}, {"proxy", true}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    const fs::path part = root() / "proxy" / (r["ok"].value("key", "") + ".mp4.part");
    std::error_code ec;
    EXPECT_TRUE(eventually([&] { return fs::file_size(part, ec) == kPartBytes; })) << part;
    return part;
  }

  std::uintmax_t cache_bytes(HeadlessHost& host) {
    return host.call("native_media_overview")["ok"].value("cacheBytes", std::uintmax_t(0));
  }

  fs::path root() const { return home / ".cache" / "com.nuvra.shell" / "editor-media"; }

  TempDir home{"nuvra-home"};
  TempDir media{"nuvra-media"};
  fs::path clip;
  HttpsServer server;
  StalledEncode encode;
  HeadlessHost::Options options;
};

TEST_F(NativeMediaEnd, EveryEndDuringAnEncodeLeavesNoPartFileAndNoneIsCounted) {
  for (const EncodeEnd end : {EncodeEnd{"quit", 0, true}, EncodeEnd{"end of input", 0, false},
                              EncodeEnd{"SIGTERM", SIGTERM, false}, EncodeEnd{"SIGHUP", SIGHUP, false}}) {
    SCOPED_TRACE(end.name);
    auto host = start_host();
    const fs::path part = start_encode(*host);
    EXPECT_EQ(cache_bytes(*host), finished_bytes(root())) << "the part file is counted";

    if (end.signal != 0) {
      ASSERT_EQ(::kill(host->pid(), end.signal), 0);
    } else if (end.quit_line) {
      host->send({{"quit", true}});
    } else {
      host->close_input();
    }
    EXPECT_EQ(host->wait_exit(60s), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    // Each run encodes afresh: the item is cleared for the next.
    host.reset();
    fs::remove_all(root());
  }
}

TEST_F(NativeMediaEnd, APartFileAKilledRunLeftGoesWhenTheNextRunStarts) {
  auto host = start_host();
  const fs::path part = start_encode(*host);
  ASSERT_EQ(::kill(host->pid(), SIGKILL), 0);
  host->wait_exit(60s);
  host.reset();
  encode.end_orphan();
  ASSERT_TRUE(fs::exists(part)) << "a killed run cannot clean up";

  auto next = start_host();
  EXPECT_EQ(cache_bytes(*next), finished_bytes(root()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
}

}  // namespace
}  // namespace nuvra::test
