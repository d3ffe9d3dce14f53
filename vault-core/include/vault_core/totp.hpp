#pragma once
// Time-based one-time passwords (RFC 6238 over RFC 4226) from a "totp" field:
// an otpauth://totp/ link or a bare base32 secret.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "vault_core/error.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::totp {

enum class Algorithm : std::uint8_t { SHA1 = 0, SHA256 = 1, SHA512 = 2 };

struct Totp {
  SecureBytes secret;
  std::uint64_t period = 30;
  std::uint32_t digits = 6;
  Algorithm algorithm = Algorithm::SHA1;

  // Reads a link or a bare secret; Invalid with the detail on failure.
  static Result<Totp> parse(std::string_view text);
  // The code at `unix_seconds` and the seconds it stays valid (period..1).
  std::pair<std::string, std::uint64_t> code_at(std::uint64_t unix_seconds) const;
};

}  // namespace vault_core::totp

namespace vault_core {
using totp::Totp;
}  // namespace vault_core
