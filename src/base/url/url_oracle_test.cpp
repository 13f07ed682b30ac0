// Our URL parser against Node's URL over the corpus in tests/fixtures: where
// we accept, href and origin must be Node's; where Node refuses, we refuse;
// where only we refuse, the input must be one of the exceptions below.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/url/url.h"
#include "support/build_paths.h"

extern char** environ;

namespace nuvra::url {
namespace {

using nlohmann::json;

const std::string kCorpus = std::string(nuvra::test::source_dir()) + "/tests/fixtures/url_corpus.jsonl";
const std::string kScript = std::string(nuvra::test::source_dir()) + "/tests/fixtures/url_oracle.js";

// Hosts Node's URL takes and we refuse. The current standard refuses the
// first ones: an "xn--" label that decodes to ASCII alone, and a domain with
// a right-to-left label whose other labels break the bidi rule (a label that
// begins with a digit). The last is only too long for DNS, which we keep
// refusing for IDNA hosts: nothing can resolve it.
const std::set<std::string> kOnlyWeRefuse = {
    "https://xn--abc-.example/",
    "https://1a.שלום/",
    "https://1.א/",
    "https://אב.1a/",
    "https://üüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüü.example/",
};

// Where Node departs from the standard we keep the standard's answer: a
// ".." that empties the path still leaves the empty segment behind; a "."
// segment after one that begins with a dot goes like any other; only a
// first segment of exactly two code points is a drive letter that ".."
// keeps; "^" is encoded in paths; the space before a query or fragment
// that ends an opaque path is encoded.
const std::map<std::string, std::string> kNodeDeparts = {
    {"foo:/..", "foo:/"},
    {"foo://a/..", "foo://a/"},
    {"foo:////.x/./", "foo:////.x/"},
    {"file:///a:b/..", "file:///"},
    {"https://example.com/{}`^|[]", "https://example.com/%7B%7D%60%5E|[]"},
    {"mailto:a b  c ?x y#z w", "mailto:a b  c%20?x%20y#z%20w"},
};

struct Entry {
  std::string input;
  std::optional<std::string> base;
};

std::vector<Entry> read_corpus() {
  std::vector<Entry> entries;
  std::ifstream in(kCorpus);
  std::string line;
  while (std::getline(in, line)) {
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    auto j = json::parse(line);
    if (j.is_array()) {
      entries.push_back({j.at(0).get<std::string>(), j.at(1).get<std::string>()});
    } else {
      entries.push_back({j.get<std::string>(), std::nullopt});
    }
  }
  return entries;
}

std::string find_node() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return {};
}

// Runs node on the script and the corpus; answers its standard output.
std::optional<std::string> run_node(const std::string& node) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> args = {node, kScript, kCorpus};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::string show(const Entry& e) { return json(e.input).dump() + (e.base ? " against " + json(*e.base).dump() : ""); }

TEST(UrlOracle, AgreesWithNodeOverTheCorpus) {
  auto node = find_node();
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  auto entries = read_corpus();
  ASSERT_GT(entries.size(), 300u);
  auto out = run_node(node);
  ASSERT_TRUE(out) << "node failed on the corpus";
  auto results = json::parse(*out);
  ASSERT_EQ(results.size(), entries.size());

  std::set<std::string> exceptions_used;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const auto& theirs = results[i];
    Expected<Url, std::string> ours = make_unexpected(std::string("no base"));
    if (e.base) {
      auto base = parse(*e.base);
      if (base) ours = parse(e.input, *base);
    } else {
      ours = parse(e.input);
    }
    if (ours) {
      if (!theirs["ok"].get<bool>()) {
        ADD_FAILURE() << show(e) << ": we accept as " << ours->href() << ", node refuses";
        continue;
      }
      if (auto d = kNodeDeparts.find(e.input); !e.base && d != kNodeDeparts.end()) {
        EXPECT_EQ(ours->href(), d->second) << show(e);
        EXPECT_NE(theirs["href"].get<std::string>(), d->second) << show(e) << ": node follows the standard now";
        continue;
      }
      EXPECT_EQ(ours->href(), theirs["href"].get<std::string>()) << show(e);
      EXPECT_EQ(ours->origin(), theirs["origin"].get<std::string>()) << show(e);
      auto again = parse(ours->href());
      ASSERT_TRUE(again) << show(e) << ": our href does not parse again";
      EXPECT_EQ(again->href(), ours->href()) << show(e);
    } else if (theirs["ok"].get<bool>()) {
      if (!e.base && kOnlyWeRefuse.count(e.input)) {
        exceptions_used.insert(e.input);
      } else {
        ADD_FAILURE() << show(e) << ": we refuse, node accepts as " << theirs["href"].get<std::string>();
      }
    }
  }
  // An exception that no longer applies is taken off the list.
  for (const auto& x : kOnlyWeRefuse) EXPECT_TRUE(exceptions_used.count(x)) << "unused exception " << x;
}

}  // namespace
}  // namespace nuvra::url
