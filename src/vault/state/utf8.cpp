/*
 * Checks and repairs UTF-8 in a single forward pass. step_at judges the bytes at one position and
 * says how far to move on; lossy_into copies or replaces that stretch, and valid_utf8 stops at the
 * first bad one. A step is at least one byte long, so both loops end.
 */
#include "vault/state/utf8.hpp"

namespace vault {
namespace {

// At `i`: the length of a valid sequence (ok), else the length of the invalid
// part to replace (at least 1).
struct Step {
  bool ok;
  std::size_t len;
};

Step step_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {true, 1};
  std::size_t need;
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
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {false, 1};
  }
  // A failure at k takes in the lead byte and the k - 1 bytes accepted so far, but not the
  // offending one. E2 82 41 gives length 2, and 41 is then read afresh as a letter.
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {false, k};
    auto d = static_cast<unsigned char>(s[i + k]);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return {false, k};
  }
  return {true, need + 1};
}

template <class Out>
void lossy_into(std::string_view bytes, std::size_t limit, Out& out) {
  // Enough for valid input; a replacement takes three bytes and may stand for one, so the output
  // can still outgrow this.
  out.reserve(out.size() + bytes.size());
  std::size_t count = 0, i = 0;
  while (i < bytes.size() && count < limit) {
    Step s = step_at(bytes, i);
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

std::string lossy_utf8(std::string_view bytes, std::size_t limit) {
  std::string out;
  lossy_into(bytes, limit, out);
  return out;
}

void append_lossy_utf8(std::string_view bytes, vault_core::SecureString& out) {
  lossy_into(bytes, std::string_view::npos, out);
}

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Step s = step_at(bytes, i);
    if (!s.ok) return false;
    i += s.len;
  }
  return true;
}

}  // namespace vault
