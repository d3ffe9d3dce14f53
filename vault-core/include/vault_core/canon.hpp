/*
 * Builds unambiguous byte strings by appending to one buffer: make() starts it with a label, the
 * field methods extend it in call order, and data() or finish() hands it out. Each field carries
 * its length, so "ab","c" and "a","bc" give different bytes. The result holds no field names or
 * types, so whoever rebuilds a string must use the same label, fields and order.
 */
#pragma once
// Canonical byte strings: a domain label followed by length-prefixed fields.
#include <cstdint>
#include <string_view>

#include "vault_core/bytes.hpp"

namespace vault_core {

class Canon {
 public:
  // A builder holding exactly the label's bytes.
  static Canon make(std::string_view label);

  // Appends a field: 32-bit big-endian length, then the bytes.
  Canon& bytes(ByteView field) &;
  // Inside this overload the object is an lvalue, so the call picks the & version and does not
  // recurse. The returned reference points at the same builder: a chain begun on a temporary must
  // end in the same expression.
  Canon&& bytes(ByteView field) && { return std::move(bytes(field)); }
  Canon& text(std::string_view field) & { return bytes(as_bytes(field)); }
  Canon&& text(std::string_view field) && { return std::move(bytes(as_bytes(field))); }
  // Unsigned integers enter as 8-byte big-endian fields; booleans as 0 or 1.
  Canon& u64(std::uint64_t value) &;
  Canon&& u64(std::uint64_t value) && { return std::move(u64(value)); }
  // A flag takes 12 bytes, like any integer: length 00 00 00 08, then seven zeros and 00 or 01.
  Canon& boolean(bool value) & { return u64(value ? 1 : 0); }
  Canon&& boolean(bool value) && { return std::move(u64(value ? 1 : 0)); }

  const Bytes& data() const& { return buf_; }
  // Empties the builder instead of copying, so a named one needs std::move(c).finish() and should
  // not be extended afterwards.
  Bytes finish() && { return std::move(buf_); }

 private:
  Bytes buf_;
};

// Every domain-separation label of the system.
namespace labels {
// Not a whole label but the stem to which account::auk_subkey adds its purpose. The labels below
// spell it out themselves, so editing it here leaves them unchanged.
inline constexpr std::string_view kPrefix = "telvar-vault/v1/";
inline constexpr std::string_view kSalt = "telvar-vault/v1/salt";
inline constexpr std::string_view kSecretKey = "telvar-vault/v1/secret-key";
inline constexpr std::string_view kKeyset = "telvar-vault/v1/keyset";
inline constexpr std::string_view kSkCheck = "telvar-vault/v1/sk-check";
inline constexpr std::string_view kRcCheck = "telvar-vault/v1/rc-check";
inline constexpr std::string_view kPhraseCheck = "telvar-vault/v1/phrase-check";
inline constexpr std::string_view kPhrase = "telvar-vault/v1/phrase";
inline constexpr std::string_view kDevice = "telvar-vault/v1/device";
inline constexpr std::string_view kDeviceRevoke = "telvar-vault/v1/device-revoke";
// Also the start of kRevCt, yet the two cannot be confused: after this label comes a length whose
// first byte is 00 for fields under 16 MiB, where kRevCt has "-".
inline constexpr std::string_view kRev = "telvar-vault/v1/rev";
inline constexpr std::string_view kRevCt = "telvar-vault/v1/rev-ct";
inline constexpr std::string_view kItemKey = "telvar-vault/v1/item-key";
inline constexpr std::string_view kVaultKey = "telvar-vault/v1/vault-key";
inline constexpr std::string_view kVaultKeyAd = "telvar-vault/v1/vault-key-ad";
inline constexpr std::string_view kVaultKeySig = "telvar-vault/v1/vault-key-sig";
inline constexpr std::string_view kVaultMeta = "telvar-vault/v1/vault-meta";
inline constexpr std::string_view kVaultName = "telvar-vault/v1/vault-name";
inline constexpr std::string_view kVaultDetails = "telvar-vault/v1/vault-details";
inline constexpr std::string_view kIdentity = "telvar-vault/v1/identity";
inline constexpr std::string_view kSafetyWords = "telvar-vault/v1/safety-words";
inline constexpr std::string_view kMembership = "telvar-vault/v1/membership";
inline constexpr std::string_view kLinkRequest = "telvar-vault/v1/link-request";
inline constexpr std::string_view kLinkWords = "telvar-vault/v1/link-words";
inline constexpr std::string_view kLinkKey = "telvar-vault/v1/link-key";
inline constexpr std::string_view kLinkAnswer = "telvar-vault/v1/link-answer";
inline constexpr std::string_view kLinkConfirm = "telvar-vault/v1/link-confirm";
inline constexpr std::string_view kAuditItem = "telvar-vault/v1/audit-item";
inline constexpr std::string_view kBackupPassphrase = "telvar-vault/v1/backup-passphrase";
inline constexpr std::string_view kDeviceKey = "telvar-vault/v1/device-key";
inline constexpr std::string_view kDraft = "telvar-vault/v1/draft";
inline constexpr std::string_view kDrafts = "telvar-vault/v1/drafts";
inline constexpr std::string_view kVerified = "telvar-vault/v1/verified";
inline constexpr std::string_view kVerifiedSig = "telvar-vault/v1/verified-sig";
}  // namespace labels

}  // namespace vault_core
