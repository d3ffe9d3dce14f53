/*
 * Links a new device to an account by passing it a secret sealed to a key it generated. new_link
 * makes the public request and the private seed; the other side runs check_request, compares the
 * QR text or the words, and calls seal_answer; the new device calls open_answer with its seed.
 * request_digest ties the steps together, as the QR text, both word lists and the encryption key
 * depend on it. The two sides must therefore hold identical request fields, or the comparison and
 * the decryption fail.
 */
#include "vault_core/link.hpp"

#include <fmt/format.h>

#include <limits>

#include "digest_words.hpp"
#include "vault_core/membership.hpp"
#include "tools_text.hpp"
#include "vault_core/aead.hpp"
#include "vault_core/byte_reader.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/random.hpp"
#include "vault_core/xwing.hpp"

namespace vault_core::link {

namespace {

bool is_hex_id(std::string_view id) {
  // 32 hex digits are the 16 random bytes new_link draws. Either letter case is accepted.
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The first `max` scalar values of `s`, dropping control characters when asked.
std::string cut(std::string_view s, std::size_t max, bool drop_controls) {
  std::string out;
  std::size_t n = 0;
  // The loop has no step of its own: tools_text::next moves i past the character it reads, and
  // `at` remembers where that began.
  for (std::size_t i = 0; i < s.size() && n < max;) {
    const std::size_t at = i;
    const char32_t c = tools_text::next(s, i);
    // Dropped characters do not count towards the limit: "a", newline, "bc" with max 2 gives "ab".
    // The ranges are the ASCII controls, DEL and the controls from 0x80 to 0x9F.
    if (drop_controls && (c <= 0x1F || (c >= 0x7F && c <= 0x9F))) continue;
    out.append(s.substr(at, i - at));
    ++n;
  }
  return out;
}

}  // namespace

// The seed is returned beside the request, not in it: the request is meant to be passed on, while
// the seed stays with the new device for open_answer.
Result<NewLink> new_link(std::string_view label, std::string_view platform, std::uint64_t at_ms) {
  auto seed = random::bytes(xwing::kSeedSize);
  if (!seed) return error::fail(seed.error());
  NewLink out;
  out.request.kemPub = xwing::public_key(seed->view());
  auto id = random::bytes(16);
  if (!id) return error::fail(id.error());
  out.request.v = 1;
  out.request.linkId = to_hex(id->view());
  out.request.label = cut(label, kMaxLabelChars, true);
  out.request.platform = cut(platform, kMaxPlatformChars, false);
  out.request.at = at_ms;
  // Moved last, after the public key has been computed from it.
  out.seed = std::move(*seed);
  return out;
}

// Checks form and age alone. That the request comes from the expected device is settled by
// qr_matches or the words.
Result<void> check_request(const LinkRequest& r, std::uint64_t now_ms) {
  if (r.v != 1 || !is_hex_id(r.linkId)) return error::fail(Error::invalid("not a version 1 link request"));
  if (!xwing::check_public_key(r.kemPub))
    return error::fail(Error::invalid("the link request's key is not an X-Wing public key"));
  // Clamped at both ends, since unsigned arithmetic would wrap: a now_ms smaller than kMaxAgeMs
  // would otherwise give a huge `oldest` and reject valid requests.
  const std::uint64_t oldest = now_ms >= kMaxAgeMs ? now_ms - kMaxAgeMs : 0;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t newest = now_ms <= max - kMaxAheadMs ? now_ms + kMaxAheadMs : max;
  // Both limits are inclusive. The allowance ahead accepts a new device whose clock runs somewhat
  // fast.
  if (r.at < oldest || r.at > newest)
    return error::fail(Error::invalid("this link request expired; start again on the new device"));
  return {};
}

// Covers the six request fields in a fixed order under its own label. Adding or reordering fields
// changes the digest, so both devices have to agree on them.
std::array<std::uint8_t, 32> request_digest(const LinkRequest& r) {
  return kdf::sha256(Canon::make(labels::kLinkRequest)
                         .u64(r.v)
                         .text(r.linkId)
                         .bytes(r.kemPub)
                         .text(r.label)
                         .text(r.platform)
                         .u64(r.at)
                         .data());
}

// For a valid request this is 105 characters: 8 for the prefix with its colon, 32 for the id, a
// colon, and 64 for the digest in hex.
std::string qr_text(const LinkRequest& r) { return fmt::format("KMLINK1:{}:{}", r.linkId, to_hex(request_digest(r))); }

// Rebuilds the text from the request received and compares it with the one scanned, so a change to
// any request field shows up as a mismatch. Outer whitespace and ASCII letter case are ignored.
bool qr_matches(const LinkRequest& r, std::string_view scanned) {
  const std::string want = qr_text(r);
  const std::string_view got = tools_text::trim(scanned);
  // Equal lengths keep the index below within both strings.
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (tools_text::ascii_lower(got[i]) != tools_text::ascii_lower(want[i])) return false;
  return true;
}

// Hashes the request together with the digest of the two identity keys, so the words differ if
// either side holds other keys or another request.
std::vector<std::string> confirm_words(const LinkRequest& r, ByteView sign_pub, ByteView kem_pub) {
  const auto identity = membership::identity_digest(sign_pub, kem_pub);
  auto out = detail::digest_words(
      kdf::sha256(Canon::make(labels::kLinkConfirm).bytes(request_digest(r)).bytes(identity).data()));
  out.resize(4);
  return out;
}

// Splits at spaces, tabs, line breaks and commas, with runs counting as one, and lowers ASCII
// letters: "Alpha,  beta" becomes "alpha" and "beta". Word count and order must match exactly.
bool confirm_matches(const LinkRequest& r, ByteView sign_pub, ByteView kem_pub, std::string_view typed) {
  std::vector<std::string> given;
  std::string word;
  for (const char c : typed) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
      if (!word.empty()) given.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  if (!word.empty()) given.push_back(std::move(word));
  return given == confirm_words(r, sign_pub, kem_pub);
}

// Depends on the request alone, so both devices can show these before any identity keys are known.
// The separate label keeps them unrelated to confirm_words.
std::vector<std::string> words(const LinkRequest& r) {
  return detail::digest_words(kdf::sha256(Canon::make(labels::kLinkWords).bytes(request_digest(r)).data()));
}

// Sealing and opening must pass the same bytes here. Another account or an altered request gives
// another key, and decryption fails.
Bytes answer_key_info(const std::array<std::uint8_t, 32>& request_digest, std::string_view account_id) {
  return Canon::make(labels::kLinkKey).bytes(request_digest).text(account_id).finish();
}

Bytes answer_ad(std::string_view link_id, std::string_view account_id) {
  return Canon::make(labels::kLinkAnswer).text(link_id).text(account_id).finish();
}

// The answer is the encapsulated key followed directly by the sealed JSON. No lengths are stored,
// as the first part has the fixed size open_answer takes off the front.
Result<Bytes> seal_answer(const LinkRequest& r, const LinkSecret& secret) {
  if (!xwing::check_public_key(r.kemPub)) return error::fail(Error::invalid("bad X-Wing public key"));
  auto enc = xwing::encapsulate(r.kemPub);
  if (!enc) return error::fail(enc.error());
  const SecureBytes key = kdf::hkdf_sha256(enc->ciphertext, enc->shared_secret.view(),
                                           answer_key_info(request_digest(r), secret.account_id), 32);
  std::string json;
  sealed::write_link_secret(json, secret);
  auto nonce = random::bytes(aead::kNonceLen);
  if (!nonce) {
    // The JSON holds the secret in plain text, so it is wiped on this early exit as well as after
    // sealing.
    wipe(json.data(), json.capacity());
    return error::fail(nonce.error());
  }
  const Bytes sealed =
      aead::seal_with_nonce(key.view(), nonce->view(), as_bytes(json), answer_ad(r.linkId, secret.account_id));
  wipe(json.data(), json.capacity());
  // The ciphertext is moved out only now, because the key derivation above used it as salt.
  Bytes out = std::move(enc->ciphertext);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// Reverses seal_answer with the seed from new_link. Failures up to decryption give the same error,
// which does not tell a wrong account from a damaged answer.
Result<LinkSecret> open_answer(ByteView seed, const LinkRequest& r, std::string_view expected_account,
                               ByteView answer) {
  ByteReader in(answer);
  const auto encapsulated = in.take(xwing::kCiphertextSize);
  // Sizes are tested before any key work: a full encapsulated key, at least the cipher's overhead
  // after it, and a seed of the exact length.
  if (!encapsulated || in.left() < aead::kOverhead || seed.size() != xwing::kSeedSize)
    return error::fail(Error::decrypt());
  const ByteView ct = *encapsulated;
  auto shared = xwing::decapsulate(seed, ct);
  if (!shared) return error::fail(Error::decrypt());
  const SecureBytes key =
      kdf::hkdf_sha256(ct, shared->view(), answer_key_info(request_digest(r), expected_account), 32);
  auto plain = aead::open(key.view(), in.rest(), answer_ad(r.linkId, expected_account));
  if (!plain) return error::fail(Error::decrypt());
  auto secret = sealed::read_link_secret(plain->view());
  if (!secret) return error::fail(secret.error());
  // The account in the decrypted content is compared too, since the key and associated data show
  // only which account the sealer used for them.
  if (secret->account_id != expected_account) return error::fail(Error::invalid("the answer is for another account"));
  return std::move(*secret);
}

}  // namespace vault_core::link
