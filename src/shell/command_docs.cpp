/*
 * Turns the run mode, states and arguments of each command into Markdown and splices that text
 * into the reference between a begin and an end marker. refresh_command_docs copies the document
 * into out.text line by line, puts the output of command_doc_block in place of each closed block
 * of a known command, then appends a section for each command it has not met. One byte position,
 * pos, drives the scan and moves past whatever was copied or replaced. What differs is collected
 * as problems, and one that the rewrite cannot cure clears fixable.
 */
#include "shell/command_docs.h"

#include <map>
#include <set>

namespace nuvra::shell {

namespace {

constexpr std::string_view kBegin = "<!-- generated: begin ";
constexpr std::string_view kBeginEnd = " -->";
constexpr std::string_view kEnd = "<!-- generated: end -->";

// command_doc_block adds the words before and the full stop after, so these texts carry neither. A
// mode that is neither Task nor Inline gets the Sync wording, so a new mode needs its own case
// here.
std::string_view mode_text(RunMode m) {
  if (m == RunMode::Task) return "task, on the runtime's task pool";
  return m == RunMode::Inline ? "inline, on the main loop, before the next call is handled"
                              : "synchronous, on the main loop, before the next call is handled";
}

// What each argument type reads, as the reference names it.
struct TypeName {
  fw::ArgType type;
  std::string_view text;
};

// An optional type shares the text of its required twin, since optionality has its own column. A
// type without a row here would leave the type cell empty.
constexpr TypeName kTypeNames[] = {
    {fw::ArgType::Text, "string"},
    {fw::ArgType::OptText, "string"},
    {fw::ArgType::Bool, "boolean"},
    {fw::ArgType::OptBool, "boolean"},
    {fw::ArgType::Count, "unsigned integer (u64)"},
    {fw::ArgType::OptCount, "unsigned integer (u64)"},
    {fw::ArgType::OptEdge, "unsigned integer (u32)"},
    {fw::ArgType::Json, "any JSON value"},
    {fw::ArgType::OptJson, "any JSON value"},
    {fw::ArgType::Texts, "array of strings"},
    {fw::ArgType::OptTexts, "array of strings"},
    {fw::ArgType::OptFields, "object of strings"},
    {fw::ArgType::OptObject, "object"},
    {fw::ArgType::OneOf, "one of "},
    {fw::ArgType::Channel, "channel"},
};

// For a OneOf with the variants open and reveal, the table text ends in a space and the loop adds
// both names, with a comma only between them.
std::string type_text(const fw::ArgSpec& a) {
  std::string s;
  for (const auto& t : kTypeNames) {
    if (t.type == a.type) s = t.text;
  }
  for (std::size_t i = 0; i < a.variants.size(); ++i) {
    if (i) s += ", ";
    s += "`" + std::string(a.variants[i]) + "`";
  }
  if (a.check) s += ", then the command's own check";
  return s;
}

// Json has its own answer because null reaches the command as a value there, while an optional
// type takes null as absent.
std::string optional_text(fw::ArgType t) {
  if (fw::is_optional_arg(t)) return "yes: absent or null is none";
  if (t == fw::ArgType::Json) return "no: null is a value";
  return "no";
}

std::string begin_marker(std::string_view name) {
  return std::string(kBegin) + std::string(name) + std::string(kBeginEnd);
}

std::string heading(std::string_view name) { return "### `" + std::string(name) + "`"; }

// One line of the document and where the next one starts.
struct Line {
  std::string_view text;
  std::size_t next;
};

// The text leaves out the newline and next steps over it: in "ab\ncd", position 0 gives "ab" and
// 3, position 3 gives "cd" and 5. While pos is inside the document next is larger, so loops over
// it end.
Line line_at(std::string_view doc, std::size_t pos) {
  auto nl = doc.find('\n', pos);
  if (nl == std::string_view::npos) return {doc.substr(pos), doc.size()};
  return {doc.substr(pos, nl - pos), nl + 1};
}

}  // namespace

// The result is compared byte for byte with the document, so a change of wording here makes the
// stored blocks stale until they are refreshed.
std::string command_doc_block(const CommandSpec& c) {
  std::string out = "Run mode: " + std::string(mode_text(c.mode)) + ".\n";
  for (const auto& s : c.states) {
    out += "\nNeeds the managed state of field `" + std::string(s.field) +
           "`; while it is missing, the call is refused with \"state not managed for field `" + std::string(s.field) +
           "` on command `" + std::string(c.name) + "`. You must call `.manage()` before using this command\".\n";
  }
  if (c.args.empty()) {
    out += "\nNo named arguments are read before the body runs.\n";
    return out;
  }
  out += "\nArguments, read in this order:\n\n| name | type | optional |\n|---|---|---|\n";
  for (const auto& a : c.args) {
    out += "| `" + std::string(a.key) + "` | " + type_text(a) + " | " + optional_text(a.type) + " |\n";
  }
  return out;
}

CommandDocs refresh_command_docs(std::string_view doc, const std::vector<CommandSpec>& table) {
  // Keys and pointers refer into the caller's table, which has to stay unchanged during the call.
  std::map<std::string_view, const CommandSpec*> by_name;
  for (const auto& c : table) by_name.emplace(c.name, &c);
  std::set<std::string, std::less<>> seen;
  CommandDocs out;
  auto problem = [&](std::string_view name, const std::string& what, bool fixable) {
    out.problems.push_back("`" + std::string(name) + "`: " + what);
    if (!fixable) out.fixable = false;
  };
  std::string last_heading;
  std::size_t pos = 0;
  while (pos < doc.size()) {
    Line l = line_at(doc, pos);
    out.text.append(doc.substr(pos, l.next - pos));
    pos = l.next;
    // A heading of whatever level replaces the last one, so the command's own heading must be the
    // nearest above its marker.
    if (l.text.rfind("#", 0) == 0) last_heading = std::string(l.text);
    // The size test comes before the subtractions below. A begin marker without a name has 25
    // characters, its two ends sharing one space; 22 and 4 are needed, so it is passed over as
    // ordinary text instead of giving a negative length.
    if (l.text.rfind(kBegin, 0) != 0 || l.text.size() < kBegin.size() + kBeginEnd.size() ||
        l.text.substr(l.text.size() - kBeginEnd.size()) != kBeginEnd) {
      continue;
    }
    std::string_view name = l.text.substr(kBegin.size(), l.text.size() - kBegin.size() - kBeginEnd.size());
    // The block's own lines, up to its end marker.
    std::size_t body = pos, end = std::string_view::npos;
    for (std::size_t p = pos; p < doc.size();) {
      Line b = line_at(doc, p);
      if (b.text == kEnd) {
        end = p;
        break;
      }
      // Another begin marker ends the search, so an unclosed block cannot swallow the next section
      // up to that one's end marker.
      if (b.text.rfind(kBegin, 0) == 0) break;
      p = b.next;
    }
    // pos still stands at the first line of the body here, so after the continue those lines are
    // copied as ordinary text.
    if (end == std::string_view::npos) {
      problem(name, "its generated block has no end marker", false);
      continue;
    }
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      problem(name, "a section names no command of the table", false);
      continue;
    }
    // A second section or a wrong heading is reported, yet its block is still brought up to date
    // below.
    if (!seen.insert(std::string(name)).second) problem(name, "has two sections", false);
    if (last_heading != heading(name)) {
      problem(name, "its block is not under the heading " + heading(name), false);
    }
    std::string want = command_doc_block(*it->second);
    if (doc.substr(body, end - body) != want) problem(name, "the generated block differs from the table", true);
    out.text += want;
    // end is the start of the end marker's line, so the next round of the loop copies the marker
    // itself.
    pos = end;
  }
  for (const auto& c : table) {
    if (seen.count(c.name)) continue;
    problem(c.name, "no section in the document", true);
    // Without this newline, the added section would start on the unfinished last line of the
    // document.
    if (!out.text.empty() && out.text.back() != '\n') out.text += '\n';
    out.text +=
        "\n" + heading(c.name) + "\n\n" + begin_marker(c.name) + "\n" + command_doc_block(c) + std::string(kEnd) + "\n";
  }
  return out;
}

}  // namespace nuvra::shell
