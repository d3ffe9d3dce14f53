#include "computer_use/text.hpp"

#include <utf8proc.h>

namespace computer_use::text {

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(bytes.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      // Skip one byte plus any continuation bytes of the broken sequence.
      ++p, --left;
      while (left > 0 && (*p & 0xC0) == 0x80) ++p, --left;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    p += n;
    left -= n;
  }
  return out;
}

std::vector<std::string> graphemes(std::string_view utf8) {
  std::vector<std::string> out;
  std::string repaired = repair_utf8(utf8);
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(repaired.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(repaired.size());
  utf8proc_int32_t prev = -1;
  utf8proc_int32_t state = 0;
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) break;
    if (prev < 0 || utf8proc_grapheme_break_stateful(prev, cp, &state)) out.emplace_back();
    out.back().append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    prev = cp;
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace computer_use::text
