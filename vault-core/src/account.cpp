/*
 * Creates accounts and opens them again. Three seeds form a keyset, which is written as JSON and
 * sealed under the key derived from the password, the secret key and the account id; the public
 * keys are stored beside it in clear. Unlocking derives the same key, opens and parses the keyset,
 * rebuilds it and then compares the recomputed public keys with the stored ones. The account id
 * goes into both the key derivation and the associated data, so a keyset moved to another account
 * id does not open.
 */
#include "vault_core/account.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "tools_text.hpp"
#include "vault_core/aead.hpp"
#include "vault_core/b64.hpp"
#include "vault_core/sealed.hpp"

#include "vault_core/canon.hpp"
#include "vault_core/ed25519.hpp"
#include "vault_core/random.hpp"
#include "vault_core/xwing.hpp"

namespace vault_core::account {

// The seeds are drawn separately, so none can be computed from another. A failed draw returns
// before a Keyset exists.
Result<Keyset> Keyset::generate() {
  auto s = random::bytes(kSeedLen);
  if (!s) return error::fail(s.error());
  auto k = random::bytes(kSeedLen);
  if (!k) return error::fail(k.error());
  auto b = random::bytes(kSeedLen);
  if (!b) return error::fail(b.error());
  return Keyset(s->view(), k->view(), b->view());
}

Keyset Keyset::from_seeds(ByteView sign_seed, ByteView kem_seed, ByteView backup_seed) {
  // A wrong length aborts instead of returning an error, so lengths of outside data must be
  // checked first, as decode_seed does.
  if (sign_seed.size() != kSeedLen || kem_seed.size() != kSeedLen || backup_seed.size() != kSeedLen) std::abort();
  return Keyset(sign_seed, kem_seed, backup_seed);
}

Bytes Keyset::sign(ByteView message) const { return ed25519::sign(signSeed_.view(), message); }

Bytes Keyset::sign_pub() const { return ed25519::public_key(signSeed_.view()); }

Bytes Keyset::kem_pub() const { return xwing::public_key(kemSeed_.view()); }

namespace {

// Sealing and opening must build exactly these bytes; a different label or account id makes the
// tag check fail.
Bytes keyset_ad(std::string_view account_id) { return Canon::make(labels::kKeyset).text(account_id).finish(); }

// The encoder returns an ordinary string, so its whole capacity is wiped once the text has been
// copied into the SecureString.
SecureString seed_text(ByteView seed) {
  std::string text = b64::encode(seed);
  SecureString out(text);
  wipe(text.data(), text.capacity());
  return out;
}

Result<SecureBytes> decode_seed(std::string_view text) {
  auto decoded = b64::decode(text);
  if (!decoded) return error::fail(decoded.error());
  SecureBytes seed(*decoded);
  // The wipe comes before the length check, so a seed of the wrong length is cleared from the
  // ordinary buffer too.
  wipe(decoded->data(), decoded->capacity());
  if (seed.size() != kSeedLen) return error::fail(Error::invalid("keyset seed length"));
  return seed;
}

}  // namespace

Result<CreatedAccount> create_account_with(std::string_view password, std::string account_id, KdfParams kdf,
                                           std::span<const std::uint8_t, kdf::kSecretKeyLen> secret_key,
                                           Keyset keyset) {
  // Checked before the derivation, so a password that is too short costs no key derivation.
  if (tools_text::count_chars(password) < kMinPasswordChars)
    return error::fail(Error::invalid(fmt::format("the master password must be at least {} characters", kMinPasswordChars)));
  auto auk = kdf::derive_auk(password, secret_key, account_id, kdf);
  if (!auk) return error::fail(auk.error());

  std::string json;
  {
    // The inner scope ends the life of the encoded seeds as soon as json holds them.
    sealed::KeysetJson k;
    k.v = 1;
    k.sign_seed = seed_text(keyset.sign_seed());
    k.kem_seed = seed_text(keyset.kem_seed());
    k.backup_seed = seed_text(keyset.backup_seed());
    sealed::write_keyset(json, k);
  }
  auto nonce = random::bytes(aead::kNonceLen);
  if (!nonce) {
    // json holds the private seeds at this point, so this early return has to wipe it just as the
    // normal path does.
    wipe(json.data(), json.capacity());
    return error::fail(nonce.error());
  }
  // Must run before account_id is moved into the public record below, because the associated data
  // is built from it.
  Bytes ct = aead::seal_with_nonce(auk->view(), nonce->view(), as_bytes(json), keyset_ad(account_id));
  wipe(json.data(), json.capacity());

  AccountPublic pub;
  pub.v = 1;
  pub.accountId = std::move(account_id);
  pub.kdf = std::move(kdf);
  pub.keysetCt = std::move(ct);
  // The public keys are computed while keyset still owns its seeds; it is moved out in the return
  // statement.
  pub.signPub = keyset.sign_pub();
  pub.kemPub = keyset.kem_pub();
  return CreatedAccount{std::move(pub), SecureBytes(secret_key), std::move(keyset), std::move(*auk)};
}

Result<Keyset> unlock_with_auk(const AccountPublic& account, ByteView auk) {
  if (account.v != 1) return error::fail(Error::invalid("unsupported account version"));
  // A ciphertext too short for nonce and tag gives the same error as a failed open, so a wrong
  // password and a damaged keyset look alike to the caller.
  if (account.keysetCt.size() < aead::kOverhead) return error::fail(Error::unlock());
  auto plain = aead::open(auk, account.keysetCt, keyset_ad(account.accountId));
  if (!plain) return error::fail(Error::unlock());
  auto k = sealed::read_keyset(plain->view());
  // From here on the text has passed authentication, so errors describe the content instead of
  // reporting a failed unlock.
  if (!k) return error::fail(k.error());
  if (k->v != 1) return error::fail(Error::invalid("unsupported keyset version"));
  auto sign = decode_seed(k->sign_seed.view());
  if (!sign) return error::fail(sign.error());
  auto kem = decode_seed(k->kem_seed.view());
  if (!kem) return error::fail(kem.error());
  auto backup = decode_seed(k->backup_seed.view());
  if (!backup) return error::fail(backup.error());
  Keyset keyset = Keyset::from_seeds(sign->view(), kem->view(), backup->view());
  // The stored public keys lie outside the sealed keyset, so its tag says nothing about them.
  // Without this comparison a replaced key would go unnoticed, and others could encrypt to a key
  // this account does not hold.
  if (account.signPub.size() != ed25519::kPublicKeySize || keyset.sign_pub() != account.signPub ||
      keyset.kem_pub() != account.kemPub)
    return error::fail(Error::signature("the server's copy of this account's public keys does not match its private keys"));
  return keyset;
}

Result<Unlocked> unlock(const AccountPublic& account, std::string_view password,
                        std::span<const std::uint8_t, kdf::kSecretKeyLen> secret_key) {
  auto auk = kdf::derive_auk(password, secret_key, account.accountId, account.kdf);
  if (!auk) return error::fail(auk.error());
  auto keyset = unlock_with_auk(account, auk->view());
  if (!keyset) return error::fail(keyset.error());
  // The derived key is handed back with the keyset, so callers can make subkeys from it without
  // repeating the derivation.
  return Unlocked{std::move(*keyset), std::move(*auk)};
}

// The purpose goes into the HKDF info after a fixed prefix, so different purposes give unrelated
// 32-byte keys from the same auk and salt.
SecureBytes auk_subkey(ByteView auk, ByteView salt, std::string_view purpose) {
  std::string info(labels::kPrefix);
  info += purpose;
  return kdf::hkdf_sha256(salt, auk, as_bytes(info), 32);
}

}  // namespace vault_core::account
