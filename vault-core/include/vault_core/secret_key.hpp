#pragma once
// The texts a person holds an account by: the Secret Key ("KM1-…"), the
// recovery code of older accounts ("RC1-…") and the 12-word recovery phrase.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vault_core/error.hpp"
#include "vault_core/secure.hpp"
#include "vault_core/word_list.hpp"

namespace vault_core::secret_key {

// The 16-byte Secret Key; wiped when destroyed.
class SecretKey {
 public:
  static constexpr std::size_t kSize = 16;

  explicit SecretKey(std::span<const std::uint8_t, kSize> bytes);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  // Forgiving parse of a typed key: case, white space, hyphens, the "KM1"
  // prefix, O for 0 and I/L for 1. BadSecretKey with one of four reasons.
  static Result<SecretKey> parse(std::string_view text);
  // "KM1" and seven groups of four, each led by "-" (38 characters).
  SecureString display() const;

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
  bool operator==(const SecretKey&) const = default;

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

// none: not a recovery code (the caller takes the text as a password);
// otherwise the canonical "RC1-XXXXXX-…" text, or BadSecretKey when the text
// is marked "RC1" but malformed.
Result<std::optional<SecureString>> parse_recovery_code(std::string_view text);

// A new canonical phrase: 11 random recovery words and their check word.
Result<SecureString> recovery_phrase();

// none: not a recovery phrase; otherwise the canonical phrase (12 lower-case
// words joined by single spaces), or Plain with a sentence for the person.
Result<std::optional<SecureString>> parse_recovery_phrase(std::string_view text);

// The Secret Key of a canonical recovery phrase.
SecretKey phrase_secret_key(std::string_view phrase);

// Drops every Unicode white-space character and every "-".
SecureString strip_separators(std::string_view text);
// The words of a typed phrase: split at white space, "," and ";", quotes,
// parentheses and full stops trimmed, lower-cased, list numbers dropped.
std::vector<SecureString> phrase_words(std::string_view text);
// The check word of 11 recovery words (a word of RECOVERY_WORDS).
std::string_view phrase_check_word(std::span<const std::string_view> words);

}  // namespace vault_core::secret_key

namespace vault_core {
using secret_key::SecretKey;
}  // namespace vault_core
