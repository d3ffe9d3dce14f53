#pragma once
// The built-in word list (the EFF long list: 7,776 lower-case words, "abacus"
// to "zoom", four of them hyphenated) and its views. Each view is built once,
// on first use, safely across threads, and is read-only afterwards.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vault_core::secret_key {

// The stored text: one word per line, with a final line break (62,144 bytes).
std::string_view word_list_text();

// An ordered view of words; the strings live for the whole process.
class WordList {
 public:
  enum class Which : std::uint8_t { All, Recovery };
  constexpr explicit WordList(Which which) : which_(which) {}

  std::span<const std::string_view> words() const;
  std::size_t size() const { return words().size(); }
  std::string_view operator[](std::size_t i) const { return words()[i]; }
  auto begin() const { return words().begin(); }
  auto end() const { return words().end(); }

 private:
  Which which_;
};

// Membership in RECOVERY_WORDS.
class WordSet {
 public:
  bool contains(std::string_view word) const;
  std::size_t size() const;
};

// All 7,776 words in stored order (safety words, link words, generator).
inline constexpr WordList WORD_LIST{WordList::Which::All};
// WORD_LIST without the hyphenated words: 7,772 words (recovery phrases).
inline constexpr WordList RECOVERY_WORDS{WordList::Which::Recovery};
inline constexpr WordSet RECOVERY_WORD_SET{};

}  // namespace vault_core::secret_key
