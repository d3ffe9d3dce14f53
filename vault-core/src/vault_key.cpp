/*
 * Wraps a vault's key for one member account, and signs, checks and opens vault records and names.
 * A grant carries the key sealed under a key derived from an X-Wing shared secret, and opening it
 * checks the account and the signature before decrypting. A record carries its details sealed
 * under the vault key, with a signature over the sealed bytes. Both sides rebuild the same
 * labelled byte strings from the fields, so changing a label, a field or the order in one of those
 * builders makes existing signatures or ciphertexts fail.
 */
#include "vault_core/vault_key.hpp"

#include <fmt/format.h>

#include "tools_text.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/device.hpp"
#include "vault_core/aead.hpp"
#include "vault_core/byte_reader.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/random.hpp"
#include "vault_core/xwing.hpp"

namespace vault_core::vault_key {

namespace {

// Covers the C0 controls, DEL and the C1 controls.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

Result<SecureBytes> new_vault_key() { return random::bytes(kVaultKeyLen); }

// Feeds the derivation of the wrap key, so a grant relabelled with another vault, epoch or account
// derives a different key and does not open.
Bytes grant_info(std::string_view vault, std::uint64_t epoch, std::string_view account) {
  return Canon::make(labels::kVaultKey).text(vault).u64(epoch).text(account).finish();
}

// Holds the same fields as grant_info under a label of its own, and serves as associated data for
// the seal.
Bytes grant_ad(std::string_view vault, std::uint64_t epoch, std::string_view account) {
  return Canon::make(labels::kVaultKeyAd).text(vault).u64(epoch).text(account).finish();
}

// Covers the wrapped bytes and the granter as well, so those fields must be final before this is
// called.
Bytes grant_sig_bytes(const VaultKeyGrant& g) {
  return Canon::make(labels::kVaultKeySig).text(g.vault).u64(g.epoch).text(g.account).text(g.by).bytes(g.wrapped).finish();
}

Result<VaultKeyGrant> grant(ByteView vault_key, std::string vault, std::uint64_t epoch, std::string member_account,
                            ByteView member_kem_pub, std::string granter_account, const Keyset& granter) {
  if (!xwing::check_public_key(member_kem_pub)) return error::fail(Error::invalid("bad X-Wing public key"));
  auto enc = xwing::encapsulate(member_kem_pub);
  if (!enc) return error::fail(enc.error());
  // Mixes in the ciphertext as well as the shared secret. This has to run before the ciphertext is
  // moved into g.wrapped below.
  const SecureBytes wrap_key = kdf::hkdf_sha256(enc->ciphertext, enc->shared_secret.view(),
                                                grant_info(vault, epoch, member_account), 32);
  auto nonce = random::bytes(aead::kNonceLen);
  if (!nonce) return error::fail(nonce.error());
  VaultKeyGrant g;
  g.wrapped = std::move(enc->ciphertext);
  const Bytes sealed =
      aead::seal_with_nonce(wrap_key.view(), nonce->view(), vault_key, grant_ad(vault, epoch, member_account));
  // The layout is ciphertext first, then the sealed key. open_grant splits it at
  // xwing::kCiphertextSize, with no stored length.
  g.wrapped.insert(g.wrapped.end(), sealed.begin(), sealed.end());
  // The strings are moved from here on, because grant_info and grant_ad still needed them above.
  g.vault = std::move(vault);
  g.epoch = epoch;
  g.account = std::move(member_account);
  g.by = std::move(granter_account);
  g.sig = granter.sign(grant_sig_bytes(g));
  return g;
}

// The caller chooses granter_sign_pub. The signature covers g.by, but this function does not match
// that account to the key, so the caller must look up the right one.
Result<SecureBytes> open_grant(const VaultKeyGrant& g, std::string_view own_account, const Keyset& own,
                               ByteView granter_sign_pub) {
  if (g.account != own_account) return error::fail(Error::invalid("vault key grant is for another account"));
  if (!device::verify_ed25519(granter_sign_pub, grant_sig_bytes(g), g.sig))
    return error::fail(Error::signature("vault key grant"));
  ByteReader r(g.wrapped);
  const auto encapsulated = r.take(xwing::kCiphertextSize);
  // What follows the ciphertext must at least hold the AEAD overhead, or there is nothing to open.
  if (!encapsulated || r.left() < aead::kOverhead) return error::fail(Error::decrypt());
  const ByteView ct = *encapsulated;
  auto shared = xwing::decapsulate(own.kem_seed(), ct);
  if (!shared) return error::fail(Error::decrypt());
  const SecureBytes wrap_key = kdf::hkdf_sha256(ct, shared->view(), grant_info(g.vault, g.epoch, g.account), 32);
  auto key = aead::open(wrap_key.view(), r.rest(),
                        grant_ad(g.vault, g.epoch, g.account));
  // A key of the wrong length is reported just like a failed decryption, so callers can rely on
  // kVaultKeyLen bytes.
  if (!key || key->size() != kVaultKeyLen) return error::fail(Error::decrypt());
  return std::move(*key);
}

// Drops control characters, then trims. In that order a control character in front of a leading
// space cannot shield the space from the trim. Dropped characters leave no gap: "My\nVault"
// becomes "MyVault".
Result<std::string> canonical_name(std::string_view name) {
  std::string kept;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t at = i;
    // next moves i past one character, so the slice from at copies its original bytes without
    // encoding them again.
    if (!is_control(tools_text::next(name, i))) kept.append(name.substr(at, i - at));
  }
  const std::string_view trimmed = tools_text::trim(kept);
  if (trimmed.empty()) return error::fail(Error::invalid("a vault needs a name"));
  // The limit counts characters, not bytes, and applies after trimming.
  if (tools_text::count_chars(trimmed) > kMaxNameChars)
    return error::fail(Error::invalid(fmt::format("vault names are at most {} characters", kMaxNameChars)));
  return std::string(trimmed);
}

Bytes vault_meta_bytes(const VaultMeta& m) {
  return Canon::make(labels::kVaultMeta)
      .text(m.vault)
      .u64(m.rev)
      .text(m.name)
      .boolean(m.deleted)
      .u64(m.epoch)
      .bytes(m.sealed)
      .text(m.by)
      .finish();
}

// Ties the sealed details to one vault and revision: details sealed for revision 3 do not open in
// a record that says revision 4.
Bytes vault_details_ad(std::string_view vault, std::uint64_t rev) {
  return Canon::make(labels::kVaultDetails).text(vault).u64(rev).finish();
}

namespace {

// Takes hex digits in either case, but no short form: "#fff" has 4 characters, not 7.
bool is_colour(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (char h : c.substr(1))
    if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) return false;
  return true;
}

}  // namespace

// A deleted record still needs a valid name and revision, but its sealed part stays empty and the
// details are not written. The colour check runs in both cases.
Result<VaultMeta> sign_meta(std::string vault, std::uint64_t rev, std::string_view name, bool deleted,
                            std::uint64_t epoch, ByteView vault_key, const VaultDetails& details,
                            std::string signing_account, const Keyset& signer) {
  if (rev < 1) return error::fail(Error::invalid("vault record revisions start at 1"));
  if (details.color && !is_colour(*details.color))
    return error::fail(Error::invalid("a vault colour must be #rrggbb"));
  auto canonical = canonical_name(name);
  if (!canonical) return error::fail(canonical.error());
  VaultMeta m;
  if (!deleted) {
    std::string json;
    sealed::write_vault_details(json, details);
    auto nonce = random::bytes(aead::kNonceLen);
    if (!nonce) return error::fail(nonce.error());
    m.sealed = aead::seal_with_nonce(vault_key, nonce->view(), as_bytes(json), vault_details_ad(vault, rev));
    // Others refuse a record whose details exceed the limit; never sign one.
    if (m.sealed.size() > kMaxSealedDetails)
      return error::fail(Error::invalid("vault record details have the wrong size"));
  }
  m.vault = std::move(vault);
  m.rev = rev;
  m.name = std::move(*canonical);
  m.deleted = deleted;
  m.epoch = epoch;
  m.by = std::move(signing_account);
  // Signing comes last because the signature covers the fields set above.
  m.sig = signer.sign(vault_meta_bytes(m));
  return m;
}

// Checks no signature; that is the work of verify_meta. A deleted record succeeds with an empty
// optional, which callers must tell apart from an error.
Result<std::optional<VaultDetails>> open_meta(const VaultMeta& meta, ByteView vault_key) {
  if (meta.deleted) return std::optional<VaultDetails>();
  if (meta.sealed.size() < aead::kOverhead) return error::fail(Error::decrypt());
  auto json = aead::open(vault_key, meta.sealed, vault_details_ad(meta.vault, meta.rev));
  if (!json) return error::fail(Error::decrypt());
  auto details = sealed::read_vault_details(json->view());
  if (!details) return error::fail(details.error());
  return std::optional<VaultDetails>(std::move(*details));
}

Bytes vault_name_bytes(std::string_view vault, std::string_view name) {
  return Canon::make(labels::kVaultName).text(vault).text(name).finish();
}

// Needs no vault key, so it can check a record without reading its details. The name must already
// equal its canonical form; it is refused, not repaired.
Result<void> verify_meta(const VaultMeta& meta, ByteView signer_pub) {
  if (meta.rev < 1) return error::fail(Error::invalid("vault record is not in canonical form"));
  auto canonical = canonical_name(meta.name);
  if (!canonical) return error::fail(canonical.error());
  if (*canonical != meta.name) return error::fail(Error::invalid("vault record is not in canonical form"));
  // Sealed details must be empty exactly when the record is deleted: a live record without them
  // fails, and so does a deleted one that has them.
  if (meta.sealed.size() > kMaxSealedDetails || meta.sealed.empty() != meta.deleted)
    return error::fail(Error::invalid("vault record details have the wrong size"));
  if (!device::verify_ed25519(signer_pub, vault_meta_bytes(meta), meta.sig))
    return error::fail(Error::signature("vault record"));
  return {};
}

Result<void> verify_name(const VaultName& name, ByteView signer_pub) {
  auto canonical = canonical_name(name.name);
  if (!canonical) return error::fail(canonical.error());
  if (*canonical != name.name) return error::fail(Error::invalid("vault name is not in canonical form"));
  if (!device::verify_ed25519(signer_pub, vault_name_bytes(name.vault, name.name), name.sig))
    return error::fail(Error::signature("vault name"));
  return {};
}

}  // namespace vault_core::vault_key
