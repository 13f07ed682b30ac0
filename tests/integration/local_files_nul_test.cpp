// A path with a NUL byte, through nuvra-headless: from a dialog answer, a
// second launch or an argument it would name another file at the system call
// (the text before the NUL), so every command refuses it and nothing is
// written, chosen, announced or uploaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/headless_host.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

TEST(LocalFilesNul, APathWithANulIsRefusedEverywhere) {
  HttpsServer server;
  server.on("/a.png", Reply::text("PNG", "image/png"));
  HeadlessHost::Options o;
  o.env = trust_test_ca_env();
  HeadlessHost h(o);
  ASSERT_EQ(h.call("configure_api_origins", {{"origins", {server.origin()}}})["ok"], nullptr);
  // The origin's one health ping is the only request the server may see.
  ASSERT_TRUE(server.wait_for_requests("/health/live", 1));
  TempDir tmp;
  write_file(tmp / "chosen.png", "chosen");
  const std::string cut = (tmp / "a.png").string();  // what the system call would see
  const std::string nul = cut + std::string("\0.txt", 5);
  const std::string chosen_nul = (tmp / "chosen.png").string() + std::string("\0x", 2);

  struct Case {
    std::string cmd;
    Json args;
    Json answer;
    bool raw = false;  // a raw body call
  };
  const std::vector<Case> cases = {
      {"save_bytes", Json::object(), {{"ok", nullptr}}, true},
      {"save_export_file", Json::object(), {{"error", "URL is not a valid path"}}, true},
      {"download_url", {{"url", server.url("/a.png")}, {"fileName", "a.png"}}, {{"error", "URL is not a valid path"}}},
      {"pick_directory", Json::object(), {{"error", "URL is not a valid path"}}},
      {"pick_local_media", Json::object(), {{"ok", Json::array()}}},
      {"upload_media_file", {{"apiBase", server.origin()}, {"bearer", "b"}}, {{"error", "Could not open that file"}}},
  };
  for (const auto& c : cases) {
    h.send({{"dialog", nul}});
    Json r = c.raw ? h.call_raw(c.cmd, "bytes", {{"x-nuvra-file-name", "a.png"}}) : h.call(c.cmd, c.args);
    r.erase("call");
    EXPECT_EQ(r, c.answer) << c.cmd;
  }
  EXPECT_EQ(server.count("/a.png"), 0u);
  EXPECT_EQ(server.requests().size(), 1u) << "nothing uploaded";

  // A second launch naming a file with a NUL announces nothing and chooses nothing.
  h.send({{"desktop", "second-launch"}, {"args", Json::array({"nuvra", chosen_nul})}, {"cwd", "/"}});
  h.send({{"desktop", "drop"}, {"paths", Json::array({chosen_nul})}});
  auto read = h.call("read_local_media", {{"path", (tmp / "chosen.png").string()}, {"maxBytes", 100}});
  EXPECT_EQ(read["error"]["code"], "not_registered") << read.dump();
  const auto lines = h.lines();
  EXPECT_TRUE(
      std::none_of(lines.begin(), lines.end(), [](const Json& j) { return j.value("event", "") == "os-open-files"; }));

  // Arguments: the folder to watch and to open.
  EXPECT_EQ(h.call("set_watch_folder", {{"path", tmp.path().string() + std::string("\0x", 2)}})["error"],
            "not a folder: " + tmp.path().string() + std::string("\0x", 2));
  EXPECT_EQ(h.call("open_path", {{"path", chosen_nul}})["error"]["code"], "outside_roots");

  EXPECT_FALSE(fs::exists(cut));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(h.data_dir() / "native-paths.json"));
}

}  // namespace
}  // namespace nuvra::test
