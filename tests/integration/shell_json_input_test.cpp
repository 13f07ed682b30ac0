// JSON lines at the edge of nuvra-headless: values nested too deep, objects
// of a million members, byte arrays past a command's limit, lines that do
// not parse and lines longer than any call. Each gets its clear answer and
// the host goes on.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/headless_host.h"

namespace nuvra::test {
namespace {

// Kilobytes of a /proc/<pid>/status line ("VmHWM:", "VmRSS:").
long json_input_status_kb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// Starts a new peak at the present size (writing 5 to clear_refs resets VmHWM).
bool json_input_reset_peak(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

std::string json_input_byte_array(std::size_t n) {
  std::string s = "[";
  s.reserve(2 * n + 2);
  for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

std::string json_input_members(std::size_t n) {
  std::string s;
  s.reserve(16 * n);
  for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i % 10);
  return s;
}

std::string json_input_line(int id, const std::string& cmd, const std::string& args) {
  return "{\"call\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}";
}

TEST(ShellJsonInput, EveryOversizedValueGetsItsClearAnswerAndTheHostGoesOn) {
  HeadlessHost host;
  const std::string deep_arrays = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += "{\"a\":";
  deep_objects += "0" + std::string(100000, '}');
  const std::string members = json_input_members(1000000);
  const std::string nested = "JSON nested deeper than 512 levels";
  struct Case {
    const char* what;
    std::string cmd, args;
    const char* member;  // "protocol_error", "error" or "ok"
    Json expected;
  } cases[] = {
      {"deep arrays in an argument", "notify", R"({"title":)" + deep_arrays + R"(,"body":"b"})", "protocol_error",
       nested},
      {"deep arrays as the arguments of an unknown command", "no_such_command", deep_arrays, "protocol_error", nested},
      {"deep objects", "notify", R"({"title":"t","body":)" + deep_objects + "}", "protocol_error", nested},
      {"a million members as an argument", "notify", R"({"title":{)" + members + R"(},"body":"b"})", "error",
       "invalid args `title` for command `notify`: invalid type: map, expected a string"},
      {"a million members beside the arguments", "notify", R"({"title":"t","body":"b",)" + members + "}", "ok",
       nullptr},
      {"upload_bytes with 10 MiB and one byte", "upload_bytes",
       R"({"apiBase":"https://api.invalid","fileName":"a.png","contentType":"image/png","bytes":)" +
           json_input_byte_array((10u << 20) + 1) + "}",
       "error", "Choose an image smaller than 10 MB"},
      {"save_export_file with 64 MiB and one byte", "save_export_file",
       R"({"fileName":"a.mp4","bytes":)" + json_input_byte_array((64u << 20) + 1) + "}", "error",
       "Export file is empty or exceeds 64 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int id = host.next_id();
    const std::string line = json_input_line(id, c.cmd, c.args);
    const long before_kb = json_input_status_kb(host.pid(), "VmRSS:");
    const bool peak_reset = json_input_reset_peak(host.pid());
    host.send_raw(line);
    auto answer = host.wait_for([&](const Json& j) { return j.value("call", Json()) == id; }, 240s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Json{{"call", id}, {c.member, c.expected}}));
    EXPECT_TRUE(host.call("app_ready").contains("ok"));
    // A byte array costs a byte an element, a member its own size: the peak
    // stays within a few times the line (before, a 64 MiB array passed 4 GB).
    if (peak_reset && before_kb > 0) {
      const long peak_kb = json_input_status_kb(host.pid(), "VmHWM:");
      EXPECT_LT(peak_kb - before_kb, long(4 * line.size() / 1024) + (384 << 10)) << "line of " << line.size();
    }
  }
  EXPECT_EQ(host.quit(), 0);
}

TEST(ShellJsonInput, ALineThatDoesNotParseIsAnsweredWithItsCallIdWhenOneCanBeRead) {
  HeadlessHost host;
  struct Case {
    std::string line;
    Json call;  // null: no id to read
    std::string error_start;
  } cases[] = {
      {R"({"call":11,"cmd":"notify","args":{"title":"a")", 11, "invalid JSON at byte "},
      {R"({"call":"s-1","cmd":"notify","args":{}} and more)", "s-1", "invalid JSON at byte "},
      {R"({"cmd":"notify","args":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"call":12})", 12,
       "JSON nested deeper than 512"},
      {R"({"cmd":"notify","call":[1],"args":{)", nullptr, "invalid JSON at byte "},
      {"this is not JSON", nullptr, "invalid JSON at byte "},
  };
  for (const auto& c : cases) {
    host.send_raw(c.line);
    // A line's refusal is written before the next line is read, so it is out
    // once the call after it is answered.
    EXPECT_TRUE(host.call("app_ready").contains("ok"));
    Json last;
    for (const auto& j : host.lines()) {
      if (j.contains("protocol_error")) last = j;
    }
    ASSERT_TRUE(last.is_object()) << c.line.substr(0, 60);
    EXPECT_EQ(last.value("call", Json()), c.call) << c.line.substr(0, 60);
    EXPECT_EQ(last["protocol_error"].get<std::string>().rfind(c.error_start, 0), 0u) << last.dump();
    host.send_raw(R"({"unknown":1})");  // a line without an id between the cases
  }
  EXPECT_TRUE(host.call("app_ready").contains("ok"));
}

TEST(ShellJsonInput, ALineLongerThanAnyCallIsRefusedBeforeItEnds) {
  HeadlessHost host;
  host.send_part(R"({"call":21,"cmd":"notify","args":{"body":"b","title":")");
  const std::string block(1 << 20, 'a');
  // Past the limit (768 MiB) but not at the line's end: the refusal comes
  // without the rest, so the line was never waited for whole.
  for (int i = 0; i < 800; ++i) host.send_part(block);
  auto refused = host.wait_for([](const Json& j) { return j.value("call", Json()) == 21; }, 120s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Json{{"call", 21}, {"protocol_error", "line longer than 768 MiB"}}));
  // The rest of that line is dropped up to its newline; the next line counts.
  for (int i = 0; i < 224; ++i) host.send_part(block);
  host.send_raw(R"("}})");
  EXPECT_TRUE(host.call("app_ready").contains("ok"));
  EXPECT_EQ(host.count([](const Json& j) { return j.value("call", Json()) == 21; }), 1u);
  EXPECT_EQ(host.count([](const Json& j) { return j.value("platform", "") == "notification"; }), 0u);
}

TEST(ShellJsonInput, QuitAfterASchemeRequestLeavesAtOnce) {
  HeadlessHost host;
  auto a = host.scheme_request("nuvra-media", "GET", "nuvra-media://localhost/proxy/nothing.mp4");
  EXPECT_NE(a.status, 0);
  // Nothing is in flight: the host does not wait out the drain bound, and so
  // reports no call still unanswered.
  EXPECT_EQ(host.quit(), 0);
  EXPECT_EQ(host.stderr_text().find("still unanswered"), std::string::npos) << host.stderr_text();
}

}  // namespace
}  // namespace nuvra::test
