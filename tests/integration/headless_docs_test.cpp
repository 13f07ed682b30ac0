// The README's headless example and docs/headless.md's session, read from
// the documents and run against the built host: every line they show comes,
// with its kind and members, and no line they do not show.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "support/build_paths.h"
#include "support/headless_host.h"
#include "support/temp_dir.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

const std::string kEllipsis = "\u2026";

// One output line as a document shows it. ",…" in an object lets the line
// have more members; "[…]" and "<name>" stand for any value; a line that is
// "…" alone stands for any number of lines.
struct Shown {
  std::string text;
  bool any_lines = false;
  bool open = false;
  Json pattern;
};

void replace_every(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

Shown shown_line(const std::string& text) {
  Shown s{text};
  if (text.rfind(kEllipsis, 0) == 0) {
    s.any_lines = true;
    return s;
  }
  std::string t = text;
  replace_every(t, "[" + kEllipsis + "]", "\"<any>\"");
  s.open = t.find("," + kEllipsis) != std::string::npos;
  replace_every(t, "," + kEllipsis, "");
  s.pattern = Json::parse(t, nullptr, false);
  EXPECT_FALSE(s.pattern.is_discarded()) << "not a line of JSON: " << text;
  return s;
}

bool shown_matches(const Json& want, const Json& got, bool open = false) {
  if (want.is_string()) {
    const auto& w = want.get_ref<const std::string&>();
    if (w.size() > 2 && w.front() == '<' && w.back() == '>') return w == "<any>" || got.is_string();
    // The device label's digits differ per machine.
    static const std::regex label("linux, [0-9a-f]{6}");
    if (std::regex_match(w, label)) {
      return got.is_string() && std::regex_match(got.get_ref<const std::string&>(), label);
    }
  }
  if (want.is_object()) {
    if (!got.is_object() || (!open && got.size() != want.size())) return false;
    for (const auto& [k, v] : want.items()) {
      if (!got.contains(k) || !shown_matches(v, got[k])) return false;
    }
    return true;
  }
  if (want.is_array()) {
    if (!got.is_array() || got.size() != want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (!shown_matches(want[i], got[i])) return false;
    }
    return true;
  }
  return want == got;
}

bool shown_matches(const Shown& s, const Json& got) { return !s.any_lines && shown_matches(s.pattern, got, s.open); }

std::string all_lines(const std::vector<Json>& lines) {
  std::string t;
  for (const auto& j : lines) t += "  " + j.dump().substr(0, 300) + "\n";
  return t;
}

// Start-up, up to {"ready":true}, line by line; "…" takes what comes until
// the next shown line.
void expect_start_up(const std::vector<Shown>& shown, const std::vector<Json>& got) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i].any_lines) {
      while (j < got.size() && !(i + 1 < shown.size() && shown_matches(shown[i + 1], got[j]))) ++j;
      continue;
    }
    ASSERT_TRUE(j < got.size() && shown_matches(shown[i], got[j])) << "start-up lacks " << shown[i].text << "\n"
                                                                   << all_lines(got);
    ++j;
  }
  EXPECT_EQ(j, got.size()) << "start-up lines the document does not show:\n" << all_lines(got);
}

// After {"ready":true}: every line shown, nothing else. In order, or (for a
// piped script) in the shown order within each call only.
void expect_after_ready(const std::vector<Shown>& shown, const std::vector<Json>& got, bool in_order) {
  ASSERT_EQ(got.size(), shown.size()) << all_lines(got);
  std::set<std::size_t> used;
  std::map<std::string, std::size_t> last_of_call;
  for (std::size_t j = 0; j < got.size(); ++j) {
    std::size_t i = 0;
    if (in_order) {
      i = j;
    } else {
      while (i < shown.size() && (used.count(i) || !shown_matches(shown[i], got[j]))) ++i;
    }
    ASSERT_TRUE(i < shown.size() && shown_matches(shown[i], got[j])) << "not as shown: " << got[j].dump();
    used.insert(i);
    if (!got[j].contains("call")) continue;
    auto [at, first] = last_of_call.emplace(got[j]["call"].dump(), i);
    EXPECT_TRUE(first || at->second < i) << "out of its call's order: " << got[j].dump();
    at->second = i;
  }
}

void expect_as_shown(const std::vector<Shown>& shown, const std::vector<Json>& got, bool in_order) {
  auto ready = [](const Json& j) { return j.value("ready", false); };
  auto shown_ready = std::find_if(shown.begin(), shown.end(), [&](const Shown& s) {
    return shown_matches(s, {{"ready", true}});
  });
  auto got_ready = std::find_if(got.begin(), got.end(), ready);
  ASSERT_NE(shown_ready, shown.end()) << "the document shows no {\"ready\":true}";
  ASSERT_NE(got_ready, got.end()) << all_lines(got);
  expect_start_up({shown.begin(), shown_ready + 1}, {got.begin(), got_ready + 1});
  expect_after_ready({shown_ready + 1, shown.end()}, {got_ready + 1, got.end()}, in_order);
}

std::string doc_text(const char* name) { return read_file(fs::path(source_dir()) / name); }

// The first fenced block whose text holds `holding`, line by line.
std::vector<std::string> fenced_block(const std::string& text, const std::string& holding) {
  std::istringstream in(text);
  std::vector<std::string> block;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    const bool fence = line.find("```") != std::string::npos;
    if (fence && inside) {
      std::string all;
      for (const auto& l : block) all += l + "\n";
      if (all.find(holding) != std::string::npos) return block;
      block.clear();
    }
    if (fence) inside = !inside;
    else if (inside) block.push_back(line);
  }
  ADD_FAILURE() << "no block holds " << holding;
  return {};
}

// The "{…}" values of a text and a lone "…" between them, in order.
std::vector<Shown> shown_in_text(const std::string& t) {
  std::vector<Shown> out;
  for (std::size_t at = 0; at < t.size();) {
    if (t.compare(at, kEllipsis.size(), kEllipsis) == 0) {
      out.push_back(shown_line(kEllipsis));
      at += kEllipsis.size();
      continue;
    }
    if (t[at] != '{') {
      ++at;
      continue;
    }
    std::size_t end = at, depth = 0;
    for (bool quoted = false; end < t.size(); ++end) {
      if (quoted) {
        if (t[end] == '\\') ++end;
        else if (t[end] == '"') quoted = false;
      } else if (t[end] == '"') {
        quoted = true;
      } else if (t[end] == '{') {
        ++depth;
      } else if (t[end] == '}' && --depth == 0) {
        break;
      }
    }
    out.push_back(shown_line(t.substr(at, end + 1 - at)));
    at = end + 1;
  }
  return out;
}

TEST(HeadlessDocs, TheReadmeExampleWritesTheLinesItShows) {
  std::vector<std::string> input;
  std::vector<Shown> shown;
  for (const auto& line : fenced_block(doc_text("README.md"), "| build/nuvra-headless")) {
    if (auto q = line.find("'{"); q != std::string::npos) input.push_back(line.substr(q + 1, line.rfind('\'') - q - 1));
    if (auto c = line.find("# "); c != std::string::npos) {
      for (auto& s : shown_in_text(line.substr(c + 2))) shown.push_back(std::move(s));
    }
  }
  ASSERT_FALSE(input.empty());
  ASSERT_EQ(input.back(), R"({"quit":true})");

  // Piped: every line goes in at once, before start-up has run.
  HeadlessHost host(HeadlessHost::Options{.wait_ready = false});
  for (const auto& line : input) host.send_raw(line);
  ASSERT_EQ(host.wait_exit(60s), 0) << host.stderr_text();
  expect_as_shown(shown, host.lines(), false);
  EXPECT_EQ(host.stderr_text(), "");
}

struct Session {
  std::vector<std::string> input;
  std::vector<Shown> shown;
  std::vector<std::size_t> shown_before;  // per input line: the lines shown before it
};

Session session_of_the_protocol(const fs::path& home, const std::string& key) {
  Session s;
  for (auto line : fenced_block(doc_text("docs/headless.md"), "in   {\"call\":1")) {
    replace_every(line, "/home/me", home.string());
    replace_every(line, "<key>", key);
    if (line.rfind("in ", 0) == 0) {
      s.shown_before.push_back(s.shown.size());
      s.input.push_back(line.substr(line.find('{')));
    } else if (line.rfind("out ", 0) == 0) {
      s.shown.push_back(shown_line(line.substr(line.find_first_not_of(' ', 4))));
    }
  }
  return s;
}

// A home whose media cache holds a proxy for the session's scheme request.
struct SessionHome {
  TempDir dir{"nuvra-docs-home"};
  fs::path home = fs::canonical(dir.path());
  std::string key = std::string(64, 'c');
  SessionHome() {
    write_file(home / ".cache/com.nuvra.shell/editor-media/proxy" / (key + ".mp4"), std::string(300, 'v'));
  }
};

TEST(HeadlessDocs, TheSessionWritesTheLinesItShowsLineByLine) {
  SessionHome h;
  Session s = session_of_the_protocol(h.home, h.key);
  ASSERT_FALSE(s.input.empty());
  HeadlessHost host(HeadlessHost::Options{.home = h.home, .wait_ready = false});
  for (std::size_t n = 0; n < s.input.size(); ++n) {
    // Each line goes in once the lines shown before it have come.
    if (const std::size_t want = s.shown_before[n]; want > 0) {
      const Shown& last = s.shown[want - 1];
      ASSERT_TRUE(host.wait_for([&](const Json& j) { return shown_matches(last, j); })) << last.text << "\n"
                                                                                        << all_lines(host.lines());
    }
    host.send_raw(s.input[n]);
  }
  ASSERT_EQ(host.wait_exit(60s), 0) << host.stderr_text();
  expect_as_shown(s.shown, host.lines(), true);
  EXPECT_EQ(host.stderr_text(), "");
}

TEST(HeadlessDocs, TheSessionPipedAsOneScriptWritesTheSameLines) {
  SessionHome h;
  Session s = session_of_the_protocol(h.home, h.key);
  ASSERT_FALSE(s.input.empty());
  HeadlessHost host(HeadlessHost::Options{.home = h.home, .wait_ready = false});
  for (const auto& line : s.input) host.send_raw(line);
  ASSERT_EQ(host.wait_exit(60s), 0) << host.stderr_text();
  expect_as_shown(s.shown, host.lines(), false);
  EXPECT_EQ(read_file(h.home / "a.txt"), "hi");
}

}  // namespace
}  // namespace nuvra::test
