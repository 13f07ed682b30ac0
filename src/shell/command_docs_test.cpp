// The command reference against the command table, and the refresher that
// keeps its generated blocks.
#include "shell/command_docs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/build_paths.h"

namespace nuvra::shell {
namespace {

// Fills the body slot of a table row; building the documentation reads the other fields and calls
// no body.
void no_body(fw::CommandCall&) {}

// Binary mode keeps the newlines as stored, because blocks are compared byte for byte. A file that
// cannot be opened gives an empty string, which the caller has to check.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CommandDocs, TheReferenceHoldsEveryCommandAsTheTableGivesIt) {
  const std::string path = std::string(test::source_dir()) + "/docs/commands.md";
  const std::string doc = file_text(path);
  // An empty text would otherwise be reported as every command lacking its section, which hides
  // that the file was not read.
  ASSERT_FALSE(doc.empty()) << path;
  auto r = refresh_command_docs(doc, command_table());
  // Collected into one string so that a single failure lists all differences.
  std::string all;
  for (const auto& p : r.problems) all += "  " + p + "\n";
  EXPECT_TRUE(r.problems.empty()) << path << " does not match the command table:\n"
                                  << all
                                  << "Regenerate its blocks with: cmake --build build --target command_docs\n"
                                     "(then write the answer and errors of any section it added).";
}

// A small table in place of the real one, so that each fault shows alone.
const std::vector<CommandSpec>& small_table() {
  // Static, because callers hold a reference to it. The two rows cover a required argument, an
  // optional one and a choice between fixed words, in two run modes.
  static const std::vector<CommandSpec> t = {
      {"alpha", RunMode::Inline, {}, {{"title", fw::ArgType::Text}, {"limit", fw::ArgType::OptCount}}, no_body},
      {"beta", RunMode::Task, {}, {{"action", fw::ArgType::OneOf, {"open", "reveal"}}}, no_body},
  };
  return t;
}

// The block has to end in a newline or be empty, so that the end marker starts a line of its own;
// the refresher accepts the marker only as a whole line.
std::string section(std::string_view name, const std::string& block, std::string_view prose) {
  return "### `" + std::string(name) + "`\n\n<!-- generated: begin " + std::string(name) + " -->\n" + block +
         "<!-- generated: end -->\n\n" + std::string(prose) + "\n\n";
}

TEST(CommandDocs, ABlockSaysModeArgumentsAndOptionality) {
  const auto& t = small_table();
  const auto a = command_doc_block(t[0]);
  EXPECT_NE(a.find("Run mode: inline"), std::string::npos) << a;
  EXPECT_NE(a.find("| `title` | string | no |"), std::string::npos) << a;
  EXPECT_NE(a.find("| `limit` | unsigned integer (u64) | yes: absent or null is none |"), std::string::npos) << a;
  // Both names occur in the block, as checked above, so comparing their positions compares the
  // order of the table's rows.
  EXPECT_LT(a.find("`title`"), a.find("`limit`")) << "extraction order";
  EXPECT_NE(command_doc_block(t[1]).find("one of `open`, `reveal`"), std::string::npos);
}

TEST(CommandDocs, AStateTheCommandNeedsIsNamedWithItsRefusal) {
  // Taken from the real table, since no command of the small one needs a state; notify below is
  // the counterpart that needs none.
  const auto& open = *find_command("open_path");
  const auto b = command_doc_block(open);
  EXPECT_NE(b.find("state not managed for field `files` on command `open_path`"), std::string::npos) << b;
  EXPECT_EQ(command_doc_block(*find_command("notify")).find("state not managed"), std::string::npos);
}

TEST(CommandDocs, AMatchingDocumentHasNoProblemAndStaysTheSame) {
  const auto& t = small_table();
  const std::string doc = "# Commands\n\n" + section("alpha", command_doc_block(t[0]), "Answers null.") +
                          section("beta", command_doc_block(t[1]), "Answers a string.");
  auto r = refresh_command_docs(doc, t);
  // front() is evaluated only when the expectation fails, and the list then has an element.
  EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  // Shows that the markers, the headings and the prose pass through the copy loop without losing
  // or gaining a byte.
  EXPECT_EQ(r.text, doc);
}

TEST(CommandDocs, EachFaultIsNamedAndOnlyTheTablesPartIsRewritten) {
  const auto& t = small_table();
  struct Case {
    const char* what;
    std::string doc;
    std::string problem;
    bool fixable;
  };
  const std::string alpha = section("alpha", command_doc_block(t[0]), "Answers null.");
  const std::string beta = section("beta", command_doc_block(t[1]), "Answers a string.");
  // Alpha's section is correct in each case, so the first problem reported comes from the fault
  // named. In the stale block, beta is given as inline where the table has it as a task.
  const Case cases[] = {
      {"stale block", alpha + section("beta", "Run mode: inline.\n", "Answers a string."),
       "`beta`: the generated block differs from the table", true},
      {"missing section", alpha, "`beta`: no section in the document", true},
      {"unknown name", alpha + beta + section("gamma", "", "Gone."), "`gamma`: a section names no command of the table",
       false},
      {"two sections", alpha + beta + section("beta", command_doc_block(t[1]), "Again."), "`beta`: has two sections",
       false},
      {"wrong heading",
       alpha + "### `alpha2`\n\n<!-- generated: begin beta -->\n" + command_doc_block(t[1]) +
           "<!-- generated: end -->\n",
       "`beta`: its block is not under the heading ### `beta`", false},
      {"no end marker", alpha + "### `beta`\n\n<!-- generated: begin beta -->\nRun mode: task.\n",
       "`beta`: its generated block has no end marker", false},
  };
  for (const auto& c : cases) {
    auto r = refresh_command_docs(c.doc, t);
    ASSERT_FALSE(r.problems.empty()) << c.what;
    // Only the first problem is compared, since one fault can cause a second: a block without an
    // end marker also leaves its command listed as having no section.
    EXPECT_EQ(r.problems.front(), c.problem) << c.what;
    EXPECT_EQ(r.fixable, c.fixable) << c.what;
    // The other faults need a writer, so a second pass over their text would still report them.
    if (!c.fixable) continue;
    // Refreshed once, the document holds what the table gives and keeps its prose.
    auto again = refresh_command_docs(r.text, t);
    EXPECT_TRUE(again.problems.empty()) << c.what << ": " << again.problems.front();
    for (const char* prose : {"Answers null.", "Answers a string."}) {
      // The missing-section case never held beta's prose, so a sentence is looked for only where
      // the input had it.
      if (c.doc.find(prose) != std::string::npos) EXPECT_NE(r.text.find(prose), std::string::npos) << c.what;
    }
  }
}

}  // namespace
}  // namespace nuvra::shell
