/*
 * Defines the bytes that identify a revision and checks that an envelope is well formed. The
 * revision id is the SHA-256, in lower-case hex, of a canonical body holding the version, ids,
 * counters, wrapped key and ciphertext. check_shape tests the plain fields first and then compares
 * rev with a digest computed without copying the ciphertext into a body. The signature is checked
 * for length only; whether it is genuine is not decided here.
 */
#include "vault_core/envelope.hpp"

#include <fmt/format.h>

#include <array>

#include "vault_core/canon.hpp"
#include "vault_core/kdf.hpp"

namespace vault_core::envelope {

// Only lower-case hex digits and hyphens pass, so an id has no second spelling in upper case.
bool is_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLen) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  return true;
}

// Neither rev nor sig is part of the body: rev is derived from it, so including it would be
// circular. Changing the fields or their order changes each revision id, and body_digest must
// change with it.
Bytes body(std::uint32_t v, std::string_view vault, std::string_view item, std::string_view device,
           std::uint64_t counter, std::uint64_t epoch, ByteView wik, ByteView ct) {
  return Canon::make(labels::kRev)
      .u64(v)
      .text(vault)
      .text(item)
      .text(device)
      .u64(counter)
      .u64(epoch)
      .bytes(wik)
      .bytes(ct)
      .finish();
}

std::string rev_id(ByteView body) { return to_hex(kdf::sha256(body)); }

Bytes Envelope::body() const { return envelope::body(v, vault, item, device, counter, epoch, wik, ct); }

std::string Envelope::expected_rev() const { return rev_id(body()); }

namespace {

// The SHA-256 of the body, hashed from its pieces: the fields before the
// ciphertext framed as Canon frames them, then the ciphertext where it is.
std::array<std::uint8_t, 32> body_digest(const Envelope& e) {
  // Writes the length that Canon would put before the ciphertext. The cast cannot lose bits when
  // called from check_shape, which has already limited the size to kMaxCtLen.
  const auto ct_len = static_cast<std::uint32_t>(e.ct.size());
  const std::uint8_t ct_head[4] = {static_cast<std::uint8_t>(ct_len >> 24), static_cast<std::uint8_t>(ct_len >> 16),
                                   static_cast<std::uint8_t>(ct_len >> 8), static_cast<std::uint8_t>(ct_len)};
  const Bytes head = Canon::make(labels::kRev)
                         .u64(e.v)
                         .text(e.vault)
                         .text(e.item)
                         .text(e.device)
                         .u64(e.counter)
                         .u64(e.epoch)
                         .bytes(e.wik)
                         .finish();
  // Hashing the three pieces in this order gives the same digest as hashing body() whole, so the
  // result agrees with expected_rev.
  return kdf::sha256({head, ByteView(ct_head, 4), e.ct});
}

// Whether `rev` is the 64 lower-case hex digits of `digest`.
bool is_hex_of(std::string_view rev, const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (rev.size() != 64) return false;
  // Each byte covers two characters, high half first: 0xA7 must appear as "a7". Upper-case digits
  // do not match.
  for (std::size_t i = 0; i < digest.size(); ++i)
    if (rev[2 * i] != kHex[digest[i] >> 4] || rev[2 * i + 1] != kHex[digest[i] & 0x0F]) return false;
  return true;
}

}  // namespace

// Returns the first problem found. The size limits come before the digest, so oversized ciphertext
// is refused without being hashed.
Result<void> Envelope::check_shape() const {
  if (v != 1) return error::fail(Error::invalid(fmt::format("unsupported revision version {}", v)));
  // The names are paired with the fields so that the message can say which id is bad.
  const std::pair<std::string_view, const std::string*> ids[] = {
      {"vault", &vault}, {"item", &item}, {"device", &device}, {"rev", &rev}};
  for (const auto& [name, id] : ids)
    if (!is_id(*id)) return error::fail(Error::invalid(fmt::format("bad {} id", name)));
  if (counter < 1 || epoch < 1) return error::fail(Error::invalid("counter and epoch start at 1"));
  if (wik.size() != kWikLen) return error::fail(Error::invalid("bad wrapped item key length"));
  if (ct.size() < kMinCtLen || ct.size() > kMaxCtLen) return error::fail(Error::invalid("ciphertext size out of range"));
  if (sig.empty() || sig.size() > kMaxSigLen) return error::fail(Error::invalid("bad signature length"));
  if (!is_hex_of(rev, body_digest(*this)))
    return error::fail(Error::invalid("revision id does not match its content"));
  return {};
}

}  // namespace vault_core::envelope
