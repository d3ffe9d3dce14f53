#pragma once
// P-256 pieces the key stores share: ECDH in software, and the ECIES of the
// hardware store (X9.63 KDF with SHA-256; AES-128-GCM whose key and 16-byte IV
// both come from the KDF).
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "vault_core/bytes.hpp"
#include "vault_core/secure.hpp"

namespace vault_native::ec {

// The x-coordinate of scalar × peer (32 bytes); `own_public` is the scalar's
// point. None when a key is not on the curve.
std::optional<vault_core::SecureBytes> ecdh_x(const vault_core::SecureBytes& scalar,
                                              const vault_core::Bytes& own_public,
                                              vault_core::ByteView peer_public);

inline constexpr std::size_t kEciesTagLen = 16;

// Ciphertext: ephemeral public key (65 bytes) ‖ AES-GCM ciphertext ‖ tag (16).
std::expected<vault_core::Bytes, std::string> ecies_seal(vault_core::ByteView recipient_public,
                                                         vault_core::ByteView plaintext);

// The ephemeral public key of a ciphertext that is long enough and starts with
// a curve point; none otherwise.
std::optional<vault_core::ByteView> ecies_ephemeral(vault_core::ByteView ciphertext);

// Opens a ciphertext with the x-coordinate of the recipient's ECDH with its
// ephemeral public key.
std::expected<vault_core::SecureBytes, std::string> ecies_open(vault_core::ByteView shared_x,
                                                               vault_core::ByteView ciphertext);

}  // namespace vault_native::ec
