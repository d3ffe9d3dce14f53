#pragma once
// X-Wing hybrid key encapsulation: ML-KEM-768 with X25519, combined by
// SHA3-256. The decapsulation key is a 32-byte seed.
#include <cstddef>

#include "vault_core/bytes.hpp"
#include "vault_core/error.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::xwing {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 1216;   // ML-KEM ek (1,184) || X25519 (32)
inline constexpr std::size_t kCiphertextSize = 1120;  // ML-KEM ct (1,088) || X25519 (32)
inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kEncapsSeedSize = 64;    // ML-KEM m || X25519 ephemeral secret

struct Encapsulated {
  Bytes ciphertext;
  SecureBytes shared_secret;
};

// The decapsulation key expanded from its seed: SHAKE256(seed) to 96 bytes,
// bytes 0..63 are ML-KEM's (d, z), bytes 64..95 the X25519 secret.
class DecapsulationKey {
 public:
  // `seed` must be kSeedSize bytes (else abort).
  explicit DecapsulationKey(ByteView seed);

  const Bytes& public_key() const { return public_; }
  // Invalid "bad X-Wing ciphertext" for a ciphertext of the wrong size.
  Result<SecureBytes> decapsulate(ByteView ciphertext) const;

 private:
  SecureBytes mlkem_dk_;
  SecureBytes x25519_sk_;
  Bytes public_;
};

// The 1,216-byte public key of a seed.
Bytes public_key(ByteView seed);

// 1,216 bytes whose ML-KEM part passes the encapsulation-key check.
bool check_public_key(ByteView public_key);

// Encapsulation with fresh randomness. Invalid "bad X-Wing public key" for a
// key that fails check_public_key; NoRandom.
Result<Encapsulated> encapsulate(ByteView public_key);
// Derandomised form; `eseed` must be kEncapsSeedSize bytes (else abort).
Result<Encapsulated> encapsulate_derand(ByteView public_key, ByteView eseed);

// Decapsulation with the seed (expands it first).
Result<SecureBytes> decapsulate(ByteView seed, ByteView ciphertext);

}  // namespace vault_core::xwing
