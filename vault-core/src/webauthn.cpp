/*
 * Plays the authenticator's part in WebAuthn: it creates passkeys, signs logins with them, and
 * converts them to and from vault items. Registration generates a P-256 key and a random
 * credential id, packs both into authenticator data and wraps that in a CBOR attestation object. A
 * login builds shorter authenticator data for the same site and signs it together with the client
 * data hash. Both take the site hash, flags and counter from one shared helper.
 */
#include "vault_core/webauthn.hpp"

#include <cstdio>
#include <cstdlib>

#include "tools_text.hpp"
#include "vault_core/b64.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/p256.hpp"
#include "vault_core/random.hpp"

namespace vault_core::webauthn {

namespace {

constexpr std::uint8_t kFlagUp = 0x01;
constexpr std::uint8_t kFlagUv = 0x04;
constexpr std::uint8_t kFlagBe = 0x08;
constexpr std::uint8_t kFlagBs = 0x10;
constexpr std::uint8_t kFlagAt = 0x40;

// User presence and the two backup flags are set in each result. A registration with user
// verification gives 0x5D, a login without it 0x19.
std::uint8_t flags(bool user_verified, bool attested) {
  return static_cast<std::uint8_t>(kFlagUp | kFlagBe | kFlagBs | (user_verified ? kFlagUv : 0) |
                                   (attested ? kFlagAt : 0));
}

// Upper case is refused, not folded, so the caller must pass the id in lower case.
bool valid_rp_id(std::string_view id) {
  if (id.empty() || id.size() > 253 || id.front() == '.' || id.back() == '.') return false;
  for (const char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

// CBOR head (RFC 8949), definite length, shortest form.
void cbor_head(Bytes& out, std::uint8_t major, std::uint64_t len) {
  // The major type fills the top three bits. A 32-byte string has major type 2 and a length above
  // 23, so its head is 0x58 0x20.
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (len <= 23) {
    out.push_back(static_cast<std::uint8_t>(m | len));
  } else if (len <= 0xFF) {
    out.push_back(m | 24);
    out.push_back(static_cast<std::uint8_t>(len));
  } else if (len <= 0xFFFF) {
    out.push_back(m | 25);
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    // This branch writes four length bytes, so len must stay below 2^32.
    out.push_back(m | 26);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
  }
}

void cbor_text(Bytes& out, std::string_view text) {
  cbor_head(out, 3, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

void cbor_bytes(Bytes& out, ByteView bytes) {
  cbor_head(out, 2, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// COSE_Key of an uncompressed SEC1 point: {1: 2, 3: -7, -1: 1, -2: x, -3: y}.
Bytes cose_key(ByteView sec1) {
  Bytes out = {0xA5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21};
  // Byte 0 of the point is its format prefix, so x starts at 1 and y at 33. The point must be 65
  // bytes long.
  cbor_bytes(out, sec1.subspan(1, 32));
  out.push_back(0x22);
  cbor_bytes(out, sec1.subspan(33, 32));
  return out;
}

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

Bytes auth_data_head(std::string_view rp_id, std::uint8_t flag_byte) {
  Bytes out;
  // The hash gives 32 bytes, and with one flag byte and four counter bytes the head is 37 bytes
  // long.
  append(out, kdf::sha256(as_bytes(rp_id)));
  out.push_back(flag_byte);
  out.insert(out.end(), 4, 0);  // signature counter
  return out;
}

}  // namespace

// Tolerates surrounding whitespace and trailing padding, both removed before decoding.
Result<Bytes> from_b64url(std::string_view text) {
  std::string_view s = tools_text::trim(text);
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  auto r = b64::decode_url(s);
  if (!r) return error::fail(Error::invalid("bad base64url"));
  return std::move(*r);
}

// Returns nullopt if the item is of another kind, a needed field is missing or a value does not
// decode. A missing username just becomes empty.
std::optional<Passkey> Passkey::from_item(const item::Item& item) {
  if (item.kind != item::Kind::Passkey) return std::nullopt;
  const auto key_text = item.get("privateKey");
  if (!key_text) return std::nullopt;
  auto key = from_b64url(*key_text);
  if (!key) return std::nullopt;
  SecureBytes scalar{ByteView(*key)};
  // The decoded key sits in an ordinary buffer. Wiping it before the length check means the early
  // returns below leave no copy there.
  wipe(key->data(), key->size());
  if (scalar.size() != 32) return std::nullopt;
  const auto rp = item.get("rpId");
  if (!rp) return std::nullopt;
  const auto handle_text = item.get("userHandle");
  const auto id_text = item.get("credentialId");
  if (!handle_text || !id_text) return std::nullopt;
  auto handle = from_b64url(*handle_text);
  auto id = from_b64url(*id_text);
  if (!handle || !id) return std::nullopt;
  Passkey pk;
  pk.rpId = std::string(*rp);
  pk.username = std::string(item.get("username").value_or(""));
  pk.userHandle = std::move(*handle);
  pk.credentialId = std::move(*id);
  pk.privateKey = std::move(scalar);
  return pk;
}

// Writes the binary fields as base64url, the form from_item reads back. The title and the URL are
// extra: from_item does not use them.
std::map<std::string, std::pair<SecureString, item::FieldKind>, std::less<>> Passkey::to_fields(
    std::string_view title) const {
  using item::FieldKind;
  std::map<std::string, std::pair<SecureString, FieldKind>, std::less<>> fields;
  fields["title"] = {SecureString(title), FieldKind::Text};
  fields["username"] = {SecureString(username), FieldKind::Text};
  fields["urls"] = {SecureString("https://" + rpId), FieldKind::Url};
  fields["rpId"] = {SecureString(rpId), FieldKind::Text};
  fields["userHandle"] = {SecureString(b64::encode_url(userHandle)), FieldKind::Text};
  fields["credentialId"] = {SecureString(b64::encode_url(credentialId)), FieldKind::Text};
  std::string key = b64::encode_url(privateKey);
  fields["privateKey"] = {SecureString(key), FieldKind::Secret};
  // The encoded key is a plain string, so it is wiped once the SecureString holds its own copy.
  wipe(key.data(), key.size());
  return fields;
}

// Returns the new passkey along with the attestation object; storing the passkey is left to the
// caller. The user handle must be 1 to 64 bytes.
Result<Registration> create(std::string_view rp_id, std::string_view user_name, ByteView user_handle,
                            bool user_verified) {
  if (!valid_rp_id(rp_id)) return error::fail(Error::invalid("the site's id is not a host name"));
  if (user_handle.empty() || user_handle.size() > 64)
    return error::fail(Error::invalid("the site sent a user id of the wrong size"));
  auto key = p256::SigningKey::generate();
  if (!key) return error::fail(key.error());
  auto credential_id = random::bytes(16);
  if (!credential_id) return error::fail(credential_id.error());

  Bytes auth = auth_data_head(rp_id, flags(user_verified, true));
  append(auth, kAaguid);
  // These two bytes are the credential id's length, big-endian: 0x0010 is 16. They must change
  // along with the size passed to random::bytes above.
  auth.push_back(0x00);
  auth.push_back(0x10);
  append(auth, credential_id->view());
  append(auth, cose_key(key->public_key()));

  // Opens a map of three pairs, so the count in this byte must match the keys written below. The
  // statement for format "none" is an empty map.
  Bytes att = {0xA3};
  cbor_text(att, "fmt");
  cbor_text(att, "none");
  cbor_text(att, "attStmt");
  att.push_back(0xA0);
  cbor_text(att, "authData");
  cbor_bytes(att, auth);

  Registration reg;
  reg.passkey.rpId = std::string(rp_id);
  reg.passkey.username = std::string(user_name);
  reg.passkey.userHandle.assign(user_handle.begin(), user_handle.end());
  reg.passkey.credentialId.assign(credential_id->begin(), credential_id->end());
  reg.passkey.privateKey = key->scalar();
  reg.attestationObject = std::move(att);
  return reg;
}

// The parentheses around the name keep the standard assert macro from expanding here.
Result<Assertion>(assert)(const Passkey& passkey, ByteView client_data_hash, bool user_verified) {
  if (client_data_hash.size() != 32)
    return error::fail(Error::invalid("the client data hash must be 32 bytes"));
  // No credential data is attached at login, so this is just the 37-byte head.
  Bytes auth = auth_data_head(passkey.rpId, flags(user_verified, false));
  const auto key = p256::SigningKey::from_scalar(passkey.privateKey.view());
  if (!key) return error::fail(Error::invalid("bad passkey key"));
  // The signed message is the authenticator data followed by the hash, 37 + 32 = 69 bytes. The
  // returned data must be the same bytes, or the site's signature check fails.
  Bytes message = auth;
  append(message, client_data_hash);
  Assertion out;
  out.signature = key->sign_der(message);
  out.authenticatorData = std::move(auth);
  return out;
}

}  // namespace vault_core::webauthn
