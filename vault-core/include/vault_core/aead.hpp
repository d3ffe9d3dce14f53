#pragma once
// XChaCha20-Poly1305 sealing (nonce ‖ ciphertext ‖ tag) and size-class padding.
#include <cstddef>

#include "vault_core/bytes.hpp"
#include "vault_core/error.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::aead {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 24;
inline constexpr std::size_t kTagLen = 16;
// A sealed value is always this much longer than its plaintext.
inline constexpr std::size_t kOverhead = kNonceLen + kTagLen;

// Seals under a fresh random nonce; NoRandom when the nonce cannot be drawn.
// `key` must be 32 bytes.
Result<Bytes> seal(ByteView key, ByteView plaintext, ByteView associated_data);

// Seals under the caller's nonce (24 bytes); never reuse a nonce with one key.
Bytes seal_with_nonce(ByteView key, ByteView nonce, ByteView plaintext, ByteView associated_data);

// Opens nonce ‖ ciphertext ‖ tag; any failure (short input, wrong key or
// associated data, altered byte) is Decrypt and yields no plaintext.
Result<SecureBytes> open(ByteView key, ByteView sealed, ByteView associated_data);

// 4-byte big-endian length, the data, zeros up to 256/512/1024/2048/4096 bytes
// or the next multiple of 4096.
SecureBytes pad(ByteView data);

// The data inside a padded value (a view into `padded`), or Invalid
// "padding too short" / "bad padding".
Result<ByteView> unpad(ByteView padded);

}  // namespace vault_core::aead
