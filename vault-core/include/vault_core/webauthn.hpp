#pragma once
// Passkeys: the authenticator side of WebAuthn with P-256 keys, "none"
// attestation and CTAP2 canonical CBOR, and the mapping to passkey items.
//
// The assertion function is named `assert`; call it as
// `(webauthn::assert)(...)` so that the standard assert macro cannot expand it.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vault_core/bytes.hpp"
#include "vault_core/error.hpp"
#include "vault_core/item.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::webauthn {

// Identifier of this authenticator model, the same in every registration.
inline constexpr std::array<std::uint8_t, 16> kAaguid = {0x7e, 0x1a, 0x4c, 0x52, 0x9b, 0x3d, 0x4f, 0x08,
                                                         0xa6, 0xe2, 0x3c, 0x91, 0xd5, 0xb0, 0xf4, 0x7a};

struct Passkey {
  std::string rpId;
  std::string username;
  Bytes userHandle;
  Bytes credentialId;
  SecureBytes privateKey;  // 32-byte big-endian P-256 scalar

  // The passkey of an item of kind passkey, or none.
  static std::optional<Passkey> from_item(const item::Item& item);
  // The fields of a new passkey item: name to (value, kind).
  std::map<std::string, std::pair<SecureString, item::FieldKind>, std::less<>> to_fields(
      std::string_view title) const;
};

// A new credential and its attestation object (178 bytes).
struct Registration {
  Passkey passkey;
  Bytes attestationObject;
};

// Assertion authenticator data (37 bytes) and the DER signature.
struct Assertion {
  Bytes authenticatorData;
  Bytes signature;
};

Result<Registration> create(std::string_view rp_id, std::string_view user_name, ByteView user_handle,
                            bool user_verified);
Result<Assertion>(assert)(const Passkey& passkey, ByteView client_data_hash, bool user_verified);
// Unpadded base64url (trailing "=" and surrounding white space tolerated);
// Invalid "bad base64url" otherwise.
Result<Bytes> from_b64url(std::string_view text);

}  // namespace vault_core::webauthn
