#pragma once
// Passwords, passphrases and usernames for the person, and strength figures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vault_core/error.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::generator {

enum class GenKind : std::uint8_t { Password = 0, Passphrase = 1, Username = 2 };
enum class UserKind : std::uint8_t { Word = 0, Plus = 1, Catchall = 2 };

// One generator setting.
struct Options {
  GenKind kind = GenKind::Password;
  std::uint64_t length = 24;
  bool upper = true;
  bool lower = true;
  bool digits = true;
  bool symbols = true;
  std::uint64_t minDigits = 1;
  std::uint64_t minSymbols = 1;
  bool avoidAmbiguous = true;
  std::uint64_t words = 5;
  std::string separator = "-";
  bool capitalize = true;
  bool addNumber = true;
  UserKind userKind = UserKind::Plus;
  std::string catchallDomain;

  bool operator==(const Options&) const = default;
};

// The domain a username gets when the default username has no "@".
inline constexpr std::string_view kPlaceholderDomain = "example.com";
// Whole draws tried before a password is built by the direct construction.
inline constexpr int kMaxPasswordDraws = 1000;

Result<SecureString> password(const Options& options);
Result<SecureString> passphrase(const Options& options);
Result<std::string> username(const Options& options, std::string_view default_username,
                             std::optional<std::string_view> page);
// Bits of the setting (not of one result).
std::uint32_t strength_bits(const Options& options);
// A quick entropy estimate of any password.
std::uint32_t estimate_bits(std::string_view password);

namespace detail {
// The direct construction alone (what password() falls back to after
// kMaxPasswordDraws failed draws), for tests of its distribution.
Result<SecureString> construct_password(const Options& options);
}  // namespace detail

}  // namespace vault_core::generator
