/*
 * Does P-256 key agreement and ECIES sealing and opening with OpenSSL. Sealing makes a fresh
 * ephemeral key, runs ECDH against the recipient, derives key and IV from the shared x-coordinate,
 * then encrypts. Opening starts from a shared x-coordinate that the caller supplies, so the
 * recipient's private key may live elsewhere. Both directions must feed the KDF the same ephemeral
 * public key bytes, or the tag will not match.
 */
#include "linux/ec.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include "vault_core/byte_reader.hpp"
#include "vault_core/p256.hpp"

namespace vault_native::ec {

namespace {

using vault_core::Bytes;
using vault_core::ByteView;
using vault_core::SecureBytes;
namespace p256 = vault_core::p256;

// x963() yields 32 bytes in one run: 0 to 15 are the AES key, 16 to 31 the IV.
constexpr std::size_t kAesKeyLen = 16;
constexpr std::size_t kIvLen = 16;

// An EC key of P-256 from its public point, and its scalar when given.
EVP_PKEY* make_key(const SecureBytes* scalar, ByteView pub) {
  // Each step below runs only if the ones before it worked, and the OpenSSL free functions accept
  // null, so one clean-up path serves success and failure alike. The caller owns the returned key;
  // null means it could not be built.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn = nullptr;
  EVP_PKEY* key = nullptr;
  bool ok = bld != nullptr &&
            OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) == 1;
  if (ok && scalar != nullptr) {
    // The builder keeps a pointer to this number until OSSL_PARAM_BLD_to_param() runs, so it must
    // not be freed earlier.
    bn = BN_secure_new();
    ok = bn != nullptr && BN_bin2bn(scalar->data(), static_cast<int>(scalar->size()), bn) != nullptr &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn) == 1;
  }
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  EVP_PKEY_CTX* ctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr) : nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) {
    (void)EVP_PKEY_fromdata(ctx, &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  BN_clear_free(bn);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

// ANSI X9.63 KDF with SHA-256: the AES key and then the IV.
std::optional<SecureBytes> x963(ByteView shared_x, ByteView shared_info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the KDF, so this one can go at once.
  EVP_KDF_free(kdf);
  if (!ctx) return std::nullopt;
  // A writable array, because OSSL_PARAM takes a non-const pointer; the length 0 passed with it
  // means "use strlen".
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(shared_x.data()),
                                        shared_x.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(shared_info.data()),
                                        shared_info.size()),
      OSSL_PARAM_construct_end()};
  SecureBytes out(kAesKeyLen + kIvLen);
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// AES-128-GCM without associated data; `out` receives the ciphertext and the
// tag (sealing) or the plaintext (opening, where `in` ends with the tag).
bool aes_gcm(bool seal, const SecureBytes& key_iv, ByteView in, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  // When opening, `in` must hold at least the 16 tag bytes, or this subtraction wraps round.
  // ecies_open() ensures it through ecies_ephemeral(). For 20 bytes of input, the body is 4 and
  // the tag starts at offset 4.
  const std::size_t body = seal ? in.size() : in.size() - kEciesTagLen;
  int n = 0;
  // The cipher is set first without key or IV, because the IV length must change from GCM's
  // default of 12 to 16 before the IV is loaded.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kIvLen), nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key_iv.data(), key_iv.data() + kAesKeyLen, -1) == 1;
  if (ok && !seal) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kEciesTagLen),
                             const_cast<std::uint8_t*>(in.data() + body)) == 1;
  }
  ok = ok && EVP_CipherUpdate(ctx, out, &n, in.data(), static_cast<int>(body)) == 1 &&
       static_cast<std::size_t>(n) == body;
  // When opening, this is where the tag is checked. Plaintext is already in `out` by then, so the
  // caller must drop it if this fails.
  ok = ok && EVP_CipherFinal_ex(ctx, out + n, &n) == 1 && n == 0;
  if (ok && seal) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kEciesTagLen), out + body) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

std::optional<SecureBytes> ecdh_x(const SecureBytes& scalar, const Bytes& own_public, ByteView peer_public) {
  EVP_PKEY* own = make_key(&scalar, own_public);
  EVP_PKEY* peer = make_key(nullptr, peer_public);
  std::optional<SecureBytes> out;
  EVP_PKEY_CTX* ctx = own ? EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr) : nullptr;
  std::size_t length = 0;
  // The first derive call only asks for the size; a P-256 x-coordinate is 32 bytes, and another
  // size gives no result.
  if (ctx && peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
      EVP_PKEY_derive(ctx, nullptr, &length) == 1 && length == 32) {
    SecureBytes secret(length);
    if (EVP_PKEY_derive(ctx, secret.data(), &length) == 1 && length == 32) out = std::move(secret);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  return out;
}

std::expected<Bytes, std::string> ecies_seal(ByteView recipient_public, ByteView plaintext) {
  auto ephemeral = p256::SigningKey::generate();
  if (!ephemeral) return std::unexpected(ephemeral.error().text());
  auto shared = ecdh_x(ephemeral->scalar(), ephemeral->public_key(), recipient_public);
  if (!shared) return std::unexpected("key agreement failed");
  const Bytes& eph = ephemeral->public_key();
  // The ephemeral public key is the KDF's shared info, so changing it in the ciphertext changes
  // the derived key as well. A new ephemeral key for each seal is also what keeps a key and IV
  // pair from repeating.
  auto key_iv = x963(*shared, eph);
  if (!key_iv) return std::unexpected("key derivation failed");
  // 65 + plaintext + 16 bytes: a 32-byte secret seals to 113.
  Bytes out(eph.size() + plaintext.size() + kEciesTagLen);
  std::copy(eph.begin(), eph.end(), out.begin());
  if (!aes_gcm(true, *key_iv, plaintext, out.data() + eph.size())) return std::unexpected("AES-GCM failed");
  return out;
}

std::optional<ByteView> ecies_ephemeral(ByteView ciphertext) {
  vault_core::ByteReader r(ciphertext);
  const auto eph = r.take(p256::kUncompressedSize);
  // 0x04 marks an uncompressed point. The shortest accepted ciphertext is 65 + 16 = 81 bytes,
  // which holds an empty plaintext. The result is a view into `ciphertext` and must not outlive
  // it.
  if (!eph || r.left() < kEciesTagLen || (*eph)[0] != 0x04 || !p256::parse_public_key(*eph)) return std::nullopt;
  return eph;
}

std::expected<SecureBytes, std::string> ecies_open(ByteView shared_x, ByteView ciphertext) {
  auto eph = ecies_ephemeral(ciphertext);
  if (!eph) return std::unexpected("the ciphertext is malformed");
  auto key_iv = x963(shared_x, *eph);
  if (!key_iv) return std::unexpected("key derivation failed");
  const ByteView sealed = ciphertext.subspan(eph->size());
  // Cannot wrap: ecies_ephemeral() has made sure that at least the tag follows the public key.
  SecureBytes plain(sealed.size() - kEciesTagLen);
  if (!aes_gcm(false, *key_iv, sealed, plain.data())) return std::unexpected("the ciphertext does not open");
  return plain;
}

}  // namespace vault_native::ec
