#pragma once
// ECDSA on P-256 with SHA-256: SEC1 public keys, strict DER signatures,
// verification with either form of s, and RFC 6979 deterministic signing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "vault_core/bytes.hpp"
#include "vault_core/error.hpp"
#include "vault_core/secure.hpp"

// OpenSSL's EVP_PKEY.
struct evp_pkey_st;
struct evp_pkey_ctx_st;

namespace vault_core::p256 {

inline constexpr std::size_t kScalarSize = 32;
inline constexpr std::size_t kUncompressedSize = 65;
inline constexpr std::size_t kCompressedSize = 33;
inline constexpr std::size_t kMaxDerSize = 72;

// A SEC1 public key, uncompressed (0x04, X, Y) or compressed (0x02/0x03, X),
// that is a point of the curve; returns its 65-byte uncompressed form.
// Any other encoding (hybrid, infinity, wrong length, off the curve) is none.
std::optional<Bytes> parse_public_key(ByteView sec1);

// r and s as 32-byte big-endian integers.
struct Signature {
  std::array<std::uint8_t, 32> r{};
  std::array<std::uint8_t, 32> s{};
  bool operator==(const Signature&) const = default;
};

// Strict DER: a SEQUENCE of exactly two INTEGERs with minimal lengths and
// contents, both positive and in 1..n-1, and nothing after the SEQUENCE.
std::optional<Signature> parse_der(ByteView der);
// The minimal DER encoding (8 to 72 bytes); r and s must be in 1..n-1.
Bytes encode_der(const Signature& sig);

// s above n/2 is replaced by n - s.
bool is_low_s(const Signature& sig);
Signature to_low_s(const Signature& sig);

// ECDSA verification over SHA-256(message) under a SEC1 public key; s is
// folded to its low form first, so a signature and its high-S twin both pass.
bool verify(ByteView public_key, ByteView message, const Signature& sig);

// A public key decoded once for many verifications. Copies share one
// read-only key object, which several threads may use at the same time.
class PublicKey {
 public:
  // The keys parse_public_key accepts; none for any other.
  static std::optional<PublicKey> parse(ByteView sec1);
  // As verify() above, without decoding the key again.
  bool verify(ByteView message, const Signature& sig) const;

 private:
  PublicKey(std::shared_ptr<evp_pkey_st> key, std::shared_ptr<evp_pkey_ctx_st> verifier)
      : key_(std::move(key)), verifier_(std::move(verifier)) {}
  std::shared_ptr<evp_pkey_st> key_;
  // A verifying context set up once, copied for each check: setting one up
  // looks the algorithm up in the library, which threads do one at a time.
  std::shared_ptr<evp_pkey_ctx_st> verifier_;
};

// A private scalar with its public point. The scalar is wiped on destruction.
class SigningKey {
 public:
  // A uniformly random scalar in 1..n-1 (rejection sampling), or NoRandom.
  static Result<SigningKey> generate();
  // Exactly 32 big-endian bytes in 1..n-1, else none.
  static std::optional<SigningKey> from_scalar(ByteView scalar);

  // 65-byte uncompressed SEC1 public key.
  const Bytes& public_key() const { return public_; }
  // The 32-byte big-endian secret scalar.
  const SecureBytes& scalar() const { return scalar_; }

  // ECDSA over SHA-256(message), nonce by RFC 6979 (HMAC-SHA-256, no extra
  // input); s is left as computed.
  Signature sign(ByteView message) const;
  Bytes sign_der(ByteView message) const { return encode_der(sign(message)); }

 private:
  SigningKey(SecureBytes scalar, Bytes pub) : scalar_(std::move(scalar)), public_(std::move(pub)) {}
  SecureBytes scalar_;
  Bytes public_;
};

}  // namespace vault_core::p256
