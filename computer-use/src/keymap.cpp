/*
 * Turns key text such as "cmd+shift+a" into a key code and a set of modifier bits by looking names
 * up in fixed tables. chord() needs exactly one key, placed last, and throws ActionError for a
 * part it does not know. modifier_flags() reads modifiers only and skips unknown words. The tables
 * are built on first use and not changed afterwards.
 */
#include "computer_use/keymap.hpp"

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "computer_use/errors.hpp"

namespace computer_use::keymap {
namespace {

// Changes ASCII letters only, whatever the locale; the bytes of other characters stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const std::unordered_map<std::string, uint64_t>& modifiers() {
  static const std::unordered_map<std::string, uint64_t> table = {
      {"cmd", kCommand}, {"command", kCommand}, {"super", kCommand}, {"meta", kCommand},
      {"win", kCommand}, {"ctrl", kControl},    {"control", kControl}, {"alt", kOption},
      {"option", kOption}, {"opt", kOption},    {"shift", kShift},   {"fn", kFunction},
  };
  return table;
}

// Names must be in lower case here, because chord() lowers the text before the lookup. Several
// names may share one code, as "return" and "enter" do.
const std::unordered_map<std::string, uint16_t>& keys() {
  static const std::unordered_map<std::string, uint16_t> table = {
      {"a", 0},   {"b", 11},  {"c", 8},   {"d", 2},   {"e", 14},  {"f", 3},   {"g", 5},
      {"h", 4},   {"i", 34},  {"j", 38},  {"k", 40},  {"l", 37},  {"m", 46},  {"n", 45},
      {"o", 31},  {"p", 35},  {"q", 12},  {"r", 15},  {"s", 1},   {"t", 17},  {"u", 32},
      {"v", 9},   {"w", 13},  {"x", 7},   {"y", 16},  {"z", 6},   {"0", 29},  {"1", 18},
      {"2", 19},  {"3", 20},  {"4", 21},  {"5", 23},  {"6", 22},  {"7", 26},  {"8", 28},
      {"9", 25},  {"-", 27},  {"=", 24},  {"[", 33},  {"]", 30},  {"\\", 42}, {";", 41},
      {"'", 39},  {",", 43},  {".", 47},  {"/", 44},  {"`", 50},  {" ", 49},
      {"return", 36}, {"enter", 36}, {"kp_enter", 76}, {"tab", 48}, {"space", 49},
      {"delete", 51}, {"backspace", 51}, {"forwarddelete", 117}, {"del", 117},
      {"escape", 53}, {"esc", 53}, {"left", 123}, {"arrowleft", 123}, {"right", 124},
      {"arrowright", 124}, {"down", 125}, {"arrowdown", 125}, {"up", 126}, {"arrowup", 126},
      {"home", 115}, {"end", 119}, {"pageup", 116}, {"page_up", 116}, {"pagedown", 121},
      {"page_down", 121}, {"capslock", 57},
      {"f1", 122}, {"f2", 120}, {"f3", 99},  {"f4", 118},  {"f5", 96},  {"f6", 97},
      {"f7", 98},  {"f8", 100}, {"f9", 101}, {"f10", 109}, {"f11", 103}, {"f12", 111},
      {"minus", 27}, {"equal", 24}, {"comma", 43}, {"period", 47}, {"slash", 44},
  };
  return table;
}

// Characters typed with shift, each stored under the code of its unshifted key: "!" has 18, the
// same as "1" in keys(). chord() adds the shift bit.
const std::unordered_map<std::string, uint16_t>& shifted() {
  static const std::unordered_map<std::string, uint16_t> table = {
      {"!", 18}, {"@", 19}, {"#", 20}, {"$", 21}, {"%", 23}, {"^", 22}, {"&", 26},
      {"*", 28}, {"(", 25}, {")", 29}, {"_", 27}, {"+", 24}, {"{", 33}, {"}", 30},
      {"|", 42}, {":", 41}, {"\"", 39}, {"<", 43}, {">", 47}, {"?", 44}, {"~", 50},
  };
  return table;
}

// Keeps empty pieces, so "cmd+" gives "cmd" and "", which lets chord() notice that the key is
// missing.
std::vector<std::string> split_keep_empty(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

uint64_t modifier_flags(std::string_view text) {
  std::string low = lower(text);
  uint64_t flags = 0;
  std::string piece;
  // Ends the current word; empty words from repeated separators are ignored, so "ctrl + alt" works
  // like "ctrl+alt".
  auto flush = [&] {
    if (piece.empty()) return;
    if (auto it = modifiers().find(piece); it != modifiers().end()) flags |= it->second;
    piece.clear();
  };
  for (char c : low) {
    if (c == '+' || c == ' ')
      flush();
    else
      piece.push_back(c);
  }
  flush();
  return flags;
}

Chord chord(std::string_view text) {
  std::vector<std::string> pieces = split_keep_empty(text, '+');
  // A plus sign as the key looks like two separators: "cmd++" splits into "cmd", "" and "". The
  // last two pieces are replaced by "+". Text ending in "++" has at least three pieces, so the
  // resize cannot underflow.
  if (text.ends_with("++")) {
    pieces.resize(pieces.size() - 2);
    pieces.emplace_back("+");
  }
  if (pieces.empty() || pieces.back().empty())
    throw ActionError(fmt::format("empty key in \"{}\"", text));
  Chord c;
  // Everything before the last piece must be a modifier; repeating one changes nothing, since the
  // bits are or-ed.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    auto it = modifiers().find(lower(pieces[i]));
    if (it == modifiers().end())
      throw ActionError(fmt::format("unknown modifier \"{}\" in \"{}\"", pieces[i], text));
    c.flags |= it->second;
  }
  const std::string& name = pieces.back();
  // keys() is tried first and ignores case, so "A" gives the same chord as "a", without shift.
  // Only then does shifted() apply: "cmd+!" gives code 18 with the command and shift bits.
  if (auto it = keys().find(lower(name)); it != keys().end()) {
    c.key = it->second;
  } else if (auto sh = shifted().find(name); sh != shifted().end()) {
    c.key = sh->second;
    c.flags |= kShift;
  } else {
    throw ActionError(fmt::format("unknown key \"{}\" in \"{}\"", name, text));
  }
  return c;
}

}  // namespace computer_use::keymap
