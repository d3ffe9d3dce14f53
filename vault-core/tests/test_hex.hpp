/*
 * Turns hex text and counted byte runs into Bytes, so tests can write keys and expected values
 * inline.
 */
#pragma once
// Hex input for known-answer tests.
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "vault_core/bytes.hpp"

namespace vault_core::test {

inline Bytes from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex");
  };
  Bytes out;
  // A last digit without a partner is dropped unread: "abc" gives the one byte 0xab.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// Bytes first, first+1, … (count of them).
inline Bytes run(std::uint8_t first, std::size_t count) {
  Bytes out(count);
  // The cast wraps past 255: run(254, 3) gives 254, 255, 0.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

}  // namespace vault_core::test
