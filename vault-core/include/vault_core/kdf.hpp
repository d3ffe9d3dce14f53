#pragma once
// Password hashing and the account unlock key (AUK), plus the SHA-256 and
// HKDF-SHA256 primitives the library derives its keys and checks with.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "vault_core/bytes.hpp"
#include "vault_core/error.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::kdf {

inline constexpr std::string_view kAlg = "argon2id-v13";
inline constexpr std::size_t kSaltLen = 16;
inline constexpr std::size_t kAukLen = 32;
inline constexpr std::size_t kSecretKeyLen = 16;

// Password-hashing parameters, kept with the account's public record.
// Members in record order; the names are the JSON keys.
struct KdfParams {
  std::string alg;
  std::uint32_t mKib = 0;  // Argon2 memory in KiB
  std::uint32_t t = 0;     // passes
  std::uint32_t p = 0;     // lanes
  Bytes salt;              // 16 bytes

  // argon2id-v13, 128 MiB, 3 passes, 1 lane, 16 fresh random salt bytes; or NoRandom.
  static Result<KdfParams> recommended();
  // Kdf "unsupported algorithm {alg}" or "parameters out of range".
  Result<void> check() const;

  bool operator==(const KdfParams&) const = default;
};

// The 32-byte AUK: Argon2id(NFKD(password), SHA-256(label ‖ salt ‖ account id))
// XOR HKDF-SHA256(salt = account id, ikm = secret key, info = label).
Result<SecureBytes> derive_auk(std::string_view password, std::span<const std::uint8_t, kSecretKeyLen> secret_key,
                               std::string_view account_id, const KdfParams& params);

// Argon2id version 0x13 as used by derive_auk, without the parameter range
// check; Kdf with the hashing library's message if it refuses.
Result<SecureBytes> argon2id(ByteView password, ByteView salt, std::uint32_t m_kib, std::uint32_t t,
                             std::uint32_t p, std::size_t out_len, ByteView secret = {},
                             ByteView associated_data = {});

// HKDF-SHA256 (extract and expand); `length` at most 8160 bytes.
SecureBytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// SHA-256 of the parts, concatenated with no separators.
std::array<std::uint8_t, 32> sha256(std::initializer_list<ByteView> parts);
inline std::array<std::uint8_t, 32> sha256(ByteView data) { return sha256({data}); }

// NFKD of UTF-8 text, in a wiping buffer; Kdf when the text is not UTF-8.
Result<SecureString> nfkd(std::string_view text);

}  // namespace vault_core::kdf

namespace vault_core {
using kdf::KdfParams;
}  // namespace vault_core
