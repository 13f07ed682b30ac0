/*
 * Turns accelerator text into GTK's form in one pass without keeping any state. The text is cut at
 * its plus signs; each word but the last must be a modifier, and the last must be a key. Modifiers
 * are gathered as bits, so their order and repetition in the input do not show in the result. Text
 * that does not fit comes back as an error message, not an exception.
 */
#include "platform/linux/accelerator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "runtime/text.h"

namespace nuvra::platform::linux_gtk {

namespace {

// Modifier words, in the order GTK writes them.
enum Mod { kCtrl = 1, kShift = 2, kAlt = 4, kSuper = 8 };

// Expects a word already in lower case. Zero means "not a modifier", which works because each Mod
// value is a nonzero bit.
int modifier(const std::string& w) {
  if (w == "cmdorctrl" || w == "commandorcontrol" || w == "ctrl" || w == "control") return kCtrl;
  if (w == "shift") return kShift;
  if (w == "alt" || w == "option" || w == "altgr") return kAlt;
  if (w == "cmd" || w == "command" || w == "super" || w == "meta") return kSuper;
  return 0;
}

// Key names that differ between the two forms (GDK key names on the right).
std::string key_name(const std::string& key) {
  // clang-format off
  static const std::array<std::pair<std::string_view, std::string_view>, 30> kNames{{
      {"space", "space"},         {"tab", "Tab"},          {"enter", "Return"},     {"return", "Return"},
      {"escape", "Escape"},       {"esc", "Escape"},       {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"insert", "Insert"},       {"home", "Home"},        {"end", "End"},          {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},  {"up", "Up"},            {"down", "Down"},        {"left", "Left"},
      {"right", "Right"},         {"arrowup", "Up"},       {"arrowdown", "Down"},   {"arrowleft", "Left"},
      {"arrowright", "Right"},    {"plus", "plus"},        {"minus", "minus"},      {"comma", "comma"},
      {"period", "period"},       {"slash", "slash"},      {"backslash", "backslash"}, {"semicolon", "semicolon"},
      {"quote", "apostrophe"},    {"backquote", "grave"},
  }};
  // clang-format on
  std::string l = rt::ascii_lowercase(key);
  // "Ctrl+" leaves an empty last word; the empty result makes the caller report an unknown key.
  if (l.empty()) return {};
  for (const auto& [from, to] : kNames) {
    if (l == from) return std::string(to);
  }
  // Letters come out in upper case, so "p" and "P" give the same key. A character of several UTF-8
  // bytes does not enter this branch and ends as unknown.
  if (key.size() == 1) {
    unsigned char c = key[0];
    if (std::isalpha(c)) return std::string(1, char(std::toupper(c)));
    if (std::isdigit(c)) return key;
    static constexpr std::string_view kPunct[][2] = {{"-", "minus"},        {"=", "equal"},     {",", "comma"},
                                                     {".", "period"},       {"/", "slash"},     {";", "semicolon"},
                                                     {"'", "apostrophe"},   {"`", "grave"},     {"[", "bracketleft"},
                                                     {"]", "bracketright"}, {"\\", "backslash"}};
    for (const auto& p : kPunct) {
      if (key == p[0]) return std::string(p[1]);
    }
    return {};
  }
  // At most two digits reach stoi, so it cannot overflow; a lone "f" was already taken as a
  // letter. "f05" gives "F5", while "f25" is refused.
  if ((l[0] == 'f') && l.size() <= 3 && std::all_of(l.begin() + 1, l.end(), ::isdigit)) {
    int n = std::stoi(l.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return {};
}

}  // namespace

Expected<std::string, std::string> to_gtk_accelerator(std::string_view accelerator) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (true) {
    // For "Ctrl++" the first plus, at 4, ends "Ctrl"; the second, at 5, is both the start of the
    // rest and the last character, so it becomes the key.
    auto plus = accelerator.find('+', pos);
    // A trailing "+" key ("Ctrl++") is the plus key itself.
    if (plus == accelerator.size() - 1 && plus == pos) {
      parts.emplace_back("+");
      break;
    }
    parts.emplace_back(accelerator.substr(pos, plus == std::string_view::npos ? accelerator.npos : plus - pos));
    if (plus == std::string_view::npos) break;
    pos = plus + 1;
  }
  int mods = 0;
  std::string key;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string word = rt::ascii_lowercase(parts[i]);
    while (!word.empty() && word.front() == ' ') word.erase(word.begin());
    while (!word.empty() && word.back() == ' ') word.pop_back();
    bool last = i + 1 == parts.size();
    if (!last) {
      int m = modifier(word);
      if (!m) return make_unexpected("unknown modifier \"" + parts[i] + "\"");
      mods |= m;
      continue;
    }
    // "Ctrl+Shift" ends in a modifier and gets its own message here, before key_name would call it
    // an unknown key.
    if (modifier(word)) return make_unexpected(std::string("the accelerator has no key"));
    key = key_name(parts[i] == "+" ? std::string("plus") : parts[i]);
    if (key.empty()) return make_unexpected("unknown key \"" + parts[i] + "\"");
  }
  // The fixed order gives "Shift+Ctrl+P" and "Ctrl+Shift+P" the same text, "<Ctrl><Shift>P".
  std::string out;
  if (mods & kCtrl) out += "<Ctrl>";
  if (mods & kShift) out += "<Shift>";
  if (mods & kAlt) out += "<Alt>";
  if (mods & kSuper) out += "<Super>";
  return out + key;
}

}  // namespace nuvra::platform::linux_gtk
