/*
 * Draws random bytes from the operating system through getentropy and shapes them into buffers,
 * UUIDs and bounded numbers. Everything goes through fill, whose failure is passed up as an error.
 */
#include "vault_core/random.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace vault_core::random {

Result<void> fill(std::span<std::uint8_t> out) {
  // getentropy takes at most 256 bytes per call.
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(256, out.size() - done);
    if (::getentropy(out.data() + done, chunk) != 0) return error::fail(Error::no_random());
    done += chunk;
  }
  return {};
}

Result<SecureBytes> bytes(std::size_t n) {
  SecureBytes out(n);
  if (auto r = fill(out); !r) return error::fail(r.error());
  return out;
}

Result<std::string> uuid() {
  std::array<std::uint8_t, 16> b{};
  if (auto r = fill(b); !r) return error::fail(r.error());
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, which marks a random UUID;
  // the other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

Result<std::uint32_t> below(std::uint32_t n) {
  if (n == 0) {
    std::fputs("assertion failed: n > 0\n", stderr);
    std::abort();
  }
  // The largest multiple of n that fits. For n = 10 it is 4294967290, so the top six values are
  // redrawn; keeping them would favour the remainders 0 to 5.
  const std::uint32_t zone = (UINT32_MAX / n) * n;
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    if (auto r = fill(b); !r) return error::fail(r.error());
    const std::uint32_t x = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                            (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    if (x < zone) return x % n;
  }
}

}  // namespace vault_core::random
