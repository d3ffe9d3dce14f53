#pragma once
// Six words of the built-in word list picked by the first 24 bytes of a digest.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vault_core/word_list.hpp"

namespace vault_core::detail {

inline std::vector<std::string> digest_words(const std::array<std::uint8_t, 32>& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < 6; ++i) {
    const std::uint32_t n = std::uint32_t{s[4 * i]} << 24 | std::uint32_t{s[4 * i + 1]} << 16 |
                            std::uint32_t{s[4 * i + 2]} << 8 | std::uint32_t{s[4 * i + 3]};
    out.emplace_back(secret_key::WORD_LIST[n % secret_key::WORD_LIST.size()]);
  }
  return out;
}

}  // namespace vault_core::detail
