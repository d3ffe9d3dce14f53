#pragma once
// ML-KEM-768 (FIPS 203) on SHA3-256, SHA3-512, SHAKE128 and SHAKE256.
#include <cstddef>

#include "vault_core/bytes.hpp"
#include "vault_core/error.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::mlkem {

inline constexpr std::size_t kEncapsKeySize = 1184;
inline constexpr std::size_t kDecapsKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kRandomSize = 32;  // each of d, z and m

struct KeyPair {
  Bytes encaps_key;        // ek, 1,184 bytes
  SecureBytes decaps_key;  // dk, 2,400 bytes
};

struct Encapsulated {
  SecureBytes shared_secret;  // K, 32 bytes
  Bytes ciphertext;           // c, 1,088 bytes
};

// ML-KEM.KeyGen_internal(d, z); d and z must be 32 bytes each (else abort).
KeyPair keygen_internal(ByteView d, ByteView z);
// ML-KEM.KeyGen with fresh d and z, or NoRandom.
Result<KeyPair> keygen();

// The encapsulation-key check: 1,184 bytes whose 768 coefficients are all
// below q.
bool check_encaps_key(ByteView ek);

// ML-KEM.Encaps_internal(ek, m); m must be 32 bytes (else abort). A key that
// fails the check is Invalid "bad ML-KEM encapsulation key".
Result<Encapsulated> encaps_internal(ByteView ek, ByteView m);
// ML-KEM.Encaps with a fresh m; also NoRandom.
Result<Encapsulated> encaps(ByteView ek);

// ML-KEM.Decaps with its input checks (ciphertext and key sizes, the hash of
// the embedded encapsulation key) and implicit rejection: a ciphertext that
// does not re-encrypt to itself yields J(z || c), chosen without branching.
// Errors: Invalid "bad ML-KEM ciphertext", "bad ML-KEM decapsulation key".
Result<SecureBytes> decaps(ByteView dk, ByteView ct);

}  // namespace vault_core::mlkem
