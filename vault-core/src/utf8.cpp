/*
 * Decodes byte strings as strict UTF-8 through one step function that says how far to advance and
 * whether the bytes there are well formed. Validation and the error text stop at the first fault,
 * while the lossy conversions put U+FFFD in its place and go on. Cutting off the first characters
 * does not use that step: it skips continuation bytes and validates nothing.
 */
#include "vault_core/utf8.hpp"

namespace vault_core::utf8 {
namespace {

// At `i`: the length of a well-formed sequence (ok), else how many bytes fit
// before the fault (at least 1), and whether the text ended there.
struct Step {
  bool ok;
  std::size_t len;
  bool cut = false;
};

Step step_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {true, 1};
  std::size_t need;
  // These bounds apply to the second byte alone. E0 80 80 fails at k = 1, since 80 lies below A0,
  // and gives {false, 1}.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {false, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // E2 82 at the end of input stops here with k = 2, so a lossy conversion writes one
    // replacement for both bytes.
    if (i + k >= s.size()) return {false, k, true};
    const auto d = static_cast<unsigned char>(s[i + k]);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return {false, k};
  }
  return {true, need + 1};
}

template <class Out>
void lossy_into(std::string_view bytes, std::size_t limit, Out& out) {
  out.reserve(out.size() + bytes.size());
  std::size_t count = 0, i = 0;
  while (i < bytes.size() && count < limit) {
    const Step s = step_at(bytes, i);
    if (s.ok) {
      out.append(bytes.substr(i, s.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += s.len;
    ++count;
  }
}

}  // namespace

bool valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Step s = step_at(bytes, i);
    if (!s.ok) return false;
    i += s.len;
  }
  return true;
}

std::optional<std::string> error_text(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Step s = step_at(bytes, i);
    // A cut step also has ok == false, so this test must come before the general one.
    if (s.cut) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    if (!s.ok)
      return "invalid utf-8 sequence of " + std::to_string(s.len) + " bytes from index " + std::to_string(i);
    i += s.len;
  }
  return std::nullopt;
}

std::string lossy(std::string_view bytes, std::size_t limit) {
  std::string out;
  lossy_into(bytes, limit, out);
  return out;
}

void append_lossy(std::string_view bytes, SecureString& out) { lossy_into(bytes, std::string_view::npos, out); }

// Returns a view into text, so the caller keeps that storage alive. A stray continuation byte at
// the start counts as a character.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace vault_core::utf8
