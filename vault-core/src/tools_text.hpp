/*
 * Reads UTF-8 one character at a time without a failure path: the decoding step turns a malformed
 * byte into U+FFFD and moves on by one byte, so a loop over it ends for any input. Decoding,
 * counting, white-space search and trimming run on that step, and the positions they give are byte
 * offsets into the original text. The case helpers change ASCII letters only, so multi-byte
 * characters pass through them intact.
 */
#pragma once
// Small UTF-8 text helpers shared by the item tools.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vault_core::tools_text {

inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one scalar value at `i` and advances `i`; an invalid byte reads as
// U+FFFD and consumes one byte.
inline char32_t next(std::string_view s, std::size_t& i) {
  // There is no bounds check before this read, so the caller keeps `i` below `s.size()`.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  // The smallest value that needs this many bytes. C0 80 decodes to 0, which is below 0x80, and is
  // refused as an overlong form.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text consumes its lead byte alone; the bytes after it are
  // read again on the next calls.
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

inline std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  // A character takes at least one byte, so the byte count is an upper bound and the vector does
  // not grow again.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next(s, i));
  return out;
}

inline std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next(s, i);
  return n;
}

// `Text` is any string of char (std::string, SecureString).
template <class Text>
void append_utf8(Text& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 gives C3 A9: the upper bits 3 go into the lead byte, the low six bits 0x29 into the
    // second.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Position of the first white-space character at or after `from`, and its
// encoded length; npos when there is none.
inline std::size_t find_space(std::string_view s, std::size_t from, std::size_t* len = nullptr) {
  for (std::size_t i = from; i < s.size();) {
    const std::size_t at = i;
    if (is_white_space(next(s, i))) {
      if (len) *len = i - at;
      return at;
    }
  }
  return std::string_view::npos;
}

// Removes leading and trailing Unicode white space.
inline std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    if (!is_white_space(next(s, i))) break;
    begin = i;
  }
  // `end` moves behind each character that is not white space, so blanks in the middle stay and
  // only the trailing run is cut. Text of white space alone gives an empty view.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    if (!is_white_space(next(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace vault_core::tools_text
