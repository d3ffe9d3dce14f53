/*
 * Turns bytes into hex and base64, and decodes base64 strictly. Standard text is decoded in groups
 * of four with the last group handled apart, because padding may occur there; URL text is decoded
 * symbol by symbol and must have no padding. Both decoders refuse non-zero leftover bits, so two
 * different texts cannot stand for the same bytes, and both wipe partial output on failure. The
 * strict functions say what is wrong and where, while decode and decode_url reduce that to one
 * general error; decode also trims white space first.
 */
#include "vault_core/b64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "vault_core/secure.hpp"

namespace vault_core {

std::string to_hex(ByteView bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The high half comes first: 0xA5 becomes "a5".
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

namespace b64 {
namespace {

// Decoded bytes may be secrets: a decode that fails part-way wipes what it
// has written before the storage is given back.
struct WipeUnlessKept {
  // Refers to the buffer, which must therefore be declared before the guard so that it is still
  // alive when the guard's destructor runs.
  Bytes& out;
  bool kept = false;
  ~WipeUnlessKept() {
    // Clears the capacity, not just the size, so bytes past the current end go too. The buffer
    // keeps its length.
    if (!kept) wipe(out.data(), out.capacity());
  }
};

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(ByteView in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Unpadded output may be
  // shorter.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes from the top: "Man" is 0x4D616E and
    // becomes "TWFu".
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  // One leftover byte fills two symbols, the last four bits being zero: "M" becomes "TQ==", or
  // "TQ" without padding.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    // Two leftover bytes fill three symbols with two zero bits at the end: "Ma" becomes "TWE=".
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::array<int, 256> table_of(const char* alphabet) {
  std::array<int, 256> t{};
  // -1 marks a byte outside the alphabet. '=' is among these, so the decoders must handle padding
  // themselves.
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

const std::array<int, 256>& std_table() {
  static const auto t = table_of(kStd);
  return t;
}
const std::array<int, 256>& url_table() {
  static const auto t = table_of(kUrl);
  return t;
}

// Unpadded decoding of `body` (no '=' inside); reports in the strict decoder's words.
std::expected<Bytes, std::string> decode_body(std::string_view body, const std::array<int, 256>& t,
                                              std::size_t total_len) {
  const std::size_t rem = body.size() % 4;
  if (rem == 1) {
    // One symbol cannot carry a byte.
    const std::size_t off = body.size() - 1;
    const auto c = static_cast<unsigned char>(body[off]);
    // A bad last symbol is reported in preference to the bad length. total_len serves just for the
    // length message.
    if (t[c] < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, off));
    return std::unexpected(fmt::format("Invalid input length: {}", total_len));
  }
  Bytes out;
  // Enough for the whole result, so push_back does not reallocate; a reallocation would free a
  // block of decoded bytes that the guard cannot reach.
  out.reserve(body.size() / 4 * 3 + 2);
  WipeUnlessKept guard{out};
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    const int v = t[c];
    if (v < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
    // Old bits run off the top of acc harmlessly: at most 12 low bits are still needed, and bits
    // counts them.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // The unused low bits of the last symbol must be zero. "TQ" passes, while "TR" leaves 0001 over
  // and is refused, although both would give the byte 0x4D.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const std::size_t off = body.size() - 1;
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(body[off]), off));
  }
  guard.kept = true;
  return out;
}

}  // namespace

std::string encode(ByteView bytes) { return encode_with(bytes, kStd, true); }
std::string encode_url(ByteView bytes) { return encode_with(bytes, kUrl, false); }

std::expected<Bytes, std::string> decode_strict(std::string_view text) {
  Bytes out;
  if (auto ok = decode_strict_into(text, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// Replaces what out held before. On failure its content is wiped but its length may not be zero,
// so callers must go by the result and not by the size.
std::expected<void, std::string> decode_strict_into(std::string_view text, Bytes& out) {
  const auto& t = std_table();
  const auto bad_symbol = [](std::size_t off, unsigned char c) {
    return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, off));
  };
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;
  // A lone trailing byte outside the alphabet (a line feed, say) is named first.
  if (rem == 1) {
    // '=' is let through here because the last-group loop judges its position.
    const auto last = static_cast<unsigned char>(text[len - 1]);
    if (last != '=' && t[last] < 0) return bad_symbol(len - 1, last);
  }
  // Every group but the last holds four alphabet symbols ('=' included as invalid).
  std::size_t full = len - rem;
  // The last complete group is held back since it may contain padding: 8 characters give full = 4,
  // while 10 give full = 8 with two left over.
  if (rem == 0 && full >= 4) full -= 4;
  out.clear();
  // Covers the last group too, so the later resize and push_back calls do not move decoded bytes
  // to a new block.
  out.reserve(len / 4 * 3 + 3);
  WipeUnlessKept guard{out};
  out.resize(full / 4 * 3);
  std::uint8_t* to = out.data();
  for (std::size_t i = 0; i < full; i += 4) {
    const auto at = [&](std::size_t j) { return t[static_cast<unsigned char>(text[i + j])]; };
    const int a = at(0), b = at(1), c = at(2), d = at(3);
    // Valid values are 0 to 63 and invalid ones -1, so the OR is negative exactly when at least
    // one of the four is invalid. The loop then finds the first for the message.
    if ((a | b | c | d) < 0) {
      for (std::size_t j = 0; j < 4; ++j)
        if (at(j) < 0) return bad_symbol(i + j, static_cast<unsigned char>(text[i + j]));
    }
    const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    to[0] = static_cast<std::uint8_t>(v >> 16);
    to[1] = static_cast<std::uint8_t>(v >> 8);
    to[2] = static_cast<std::uint8_t>(v);
    to += 3;
  }
  // The last group: up to four symbols, padding only at its end.
  std::array<std::uint32_t, 4> morsels{};
  std::size_t count = 0, pads = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; full + k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[full + k]);
    if (c == '=') {
      // A group needs two symbols to hold one byte, so '=' in its first two places is an error.
      if (k < 2) return bad_symbol(full + (pads > 0 ? first_pad : k), c);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // A symbol after padding is blamed on the first '=': "TQ=A" reports offset 2.
    if (pads > 0) return bad_symbol(full + first_pad, static_cast<unsigned char>('='));
    if (t[c] < 0) return bad_symbol(full + k, c);
    last_symbol = c;
    morsels[count++] = static_cast<std::uint32_t>(t[c]);
  }
  if (len > 0 && count < 2) return std::unexpected(fmt::format("Invalid input length: {}", full + count));
  // Symbols and padding must fill the group exactly: "TQ==" passes, "TQ" and "TQ=" do not. Empty
  // text has a sum of 0 and passes.
  if ((pads + count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  // Two symbols give 1 byte, three give 2 and four give 3.
  const std::size_t nbytes = count * 6 / 8;
  // The symbols are packed against the top of the word, and unused places stay zero.
  const std::uint32_t num = (morsels[0] << 26) | (morsels[1] << 20) | (morsels[2] << 14) | (morsels[3] << 8);
  // Selects the bits below the decoded bytes, 0x00FFFFFF for one byte. The zero case is kept apart
  // because there is nothing to decode.
  const std::uint32_t mask = nbytes == 0 ? ~0u : (~0u >> (nbytes * 8));
  if (count > 0 && (num & mask) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, full + count - 1));
  }
  for (std::size_t b = 0; b < nbytes; ++b) out.push_back(static_cast<std::uint8_t>(num >> (24 - 8 * b)));
  guard.kept = true;
  return {};
}

Result<Bytes> decode(std::string_view text) {
  // Trim Unicode white space (UTF-8) at both ends.
  auto space_len_front = [](std::string_view s) -> std::size_t {
    // Reads the first byte unchecked, so s must not be empty; both trimming loops test for that.
    const auto c0 = static_cast<unsigned char>(s[0]);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
    if (s.size() >= 2 && c0 == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) return 2;
    if (s.size() >= 3) {
      const auto c1 = static_cast<unsigned char>(s[1]), c2 = static_cast<unsigned char>(s[2]);
      if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                                   // U+1680
      if (c0 == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
      if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                                   // U+205F
      if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                                   // U+3000
    }
    return 0;
  };
  auto space_len_back = [&](std::string_view s) -> std::size_t {
    // A tail counts just when its full length is one space character. For U+3000 (E3 80 80) the
    // tails of one and two bytes fail and the one of three matches, so no character is cut in
    // half.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      std::string_view tail = s.substr(s.size() - n);
      if (space_len_front(tail) == n) return n;
    }
    return 0;
  };
  while (!text.empty()) {
    const std::size_t n = space_len_front(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = space_len_back(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  auto r = decode_strict(text);
  // The detailed message, with its symbol and offset, is dropped here.
  if (!r) return error::fail(Error::invalid("bad base64"));
  return std::move(*r);
}

Result<Bytes> decode_url(std::string_view text) {
  // Padding is refused outright and nothing is trimmed: "TQ" decodes, "TQ==" and " TQ" fail.
  if (text.find('=') != std::string_view::npos) return error::fail(Error::invalid("bad base64"));
  auto r = decode_body(text, url_table(), text.size());
  if (!r) return error::fail(Error::invalid("bad base64"));
  return std::move(*r);
}

}  // namespace b64
}  // namespace vault_core
