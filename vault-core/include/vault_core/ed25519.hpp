#pragma once
// Ed25519 signatures (RFC 8032) with strict verification.
#include <cstddef>

#include "vault_core/bytes.hpp"

namespace vault_core::ed25519 {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

// Public key of a 32-byte private key (the RFC 8032 seed). The seed must be
// kSeedSize bytes; anything else is a programming error and aborts.
Bytes public_key(ByteView seed);

// 64-byte signature of `message` by the seed's key; the expanded key is wiped.
Bytes sign(ByteView seed, ByteView message);

// True when `public_key` is 32 bytes that decode to a curve point
// (RFC 8032 section 5.1.3: canonical y, x recoverable, no negative zero).
bool is_point(ByteView public_key);

// Strict verification: 32-byte key and 64-byte signature, neither the key nor
// R of small order, S canonical (below the group order), R compared by its
// encoding. False on any failure.
bool verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace vault_core::ed25519
