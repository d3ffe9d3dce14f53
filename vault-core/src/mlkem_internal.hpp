#pragma once
// Key generation as the FIPS 203 initial public draft defined it: G(d)
// without the parameter byte. Published known answers from that period
// (intermediate values, unlucky sampling, the accumulated hashes) use it;
// nothing in the library does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "vault_core/mlkem.hpp"

namespace vault_core::mlkem::internal {

KeyPair keygen_internal_draft(ByteView d, ByteView z);

// SHA3-256 and SHAKE256 of the concatenated parts (shared with X-Wing).
void sha3_256(std::initializer_list<ByteView> parts, std::uint8_t out[32]);
void shake256(std::initializer_list<ByteView> parts, std::uint8_t* out, std::size_t out_len);

// A failed library call or a broken caller promise ends the process.
[[noreturn]] inline void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "assertion failed: %s\n", what);
    std::abort();
  }
}

}  // namespace vault_core::mlkem::internal
