#pragma once
// Secure randomness: every draw goes to the operating system's entropy source.
#include <cstdint>
#include <span>
#include <string>

#include "vault_core/error.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::random {

// Fills `out` from the entropy source, or NoRandom.
Result<void> fill(std::span<std::uint8_t> out);
// `n` fresh random bytes in a wiping buffer, or NoRandom.
Result<SecureBytes> bytes(std::size_t n);
// A new version-4 UUID in lower-case text form.
Result<std::string> uuid();
// Uniform in [0, n) by rejection sampling; n must be at least 1.
Result<std::uint32_t> below(std::uint32_t n);

}  // namespace vault_core::random
