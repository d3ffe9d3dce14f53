/*
 * Reduces a device key, a revision and a signature to one digest, keeps such digests in a sorted
 * set without duplicates, and stores the set as an authenticated file. The file holds a format
 * tag, a big-endian count, the digests in rising order and an HMAC over all of that. Opening
 * checks the HMAC before it parses anything. The contents are authenticated but not encrypted.
 */
#include "vault_core/verified.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "vault_core/byte_reader.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/kdf.hpp"

namespace vault_core::verified {

namespace {

constexpr std::string_view kFileTag = "TVVSIG01";
constexpr std::size_t kTagLen = 32;
constexpr std::size_t kHeadLen = 8 + 4;  // the format tag and the count

// mac returns a plain digest with no way to report failure, so a failed HMAC ends the process
// instead of passing on a zeroed tag.
[[noreturn]] void die(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

std::array<std::uint8_t, 4> be32(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

Digest mac(ByteView key, ByteView data) {
  Digest out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ||
      len != out.size())
    die("HMAC-SHA-256 failed");
  return out;
}

}  // namespace

Digest digest(ByteView device_key, std::string_view rev, ByteView sig) {
  // The lengths keep the field borders distinct. Without them, rev "1" with signature bytes "23"
  // would hash like rev "12" with "3".
  const auto key_len = be32(device_key.size()), rev_len = be32(rev.size()), sig_len = be32(sig.size());
  return kdf::sha256({as_bytes(labels::kVerifiedSig), key_len, device_key, rev_len, as_bytes(rev), sig_len, sig});
}

// The binary search relies on the order that add maintains.
bool Set::contains(const Digest& d) const { return std::binary_search(entries_.begin(), entries_.end(), d); }

void Set::add(std::vector<Digest> more) {
  if (more.empty()) return;
  std::sort(more.begin(), more.end());
  const std::size_t old = entries_.size();
  entries_.insert(entries_.end(), more.begin(), more.end());
  // Merges two sorted runs: {1, 3} plus {2, 3} becomes 1, 2, 3, 3, and unique then drops the
  // second 3. The border is kept as an index because insert may invalidate iterators.
  std::inplace_merge(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(old), entries_.end());
  entries_.erase(std::unique(entries_.begin(), entries_.end()), entries_.end());
}

SecureBytes file_key(ByteView auk, std::string_view account_id) {
  return kdf::hkdf_sha256(as_bytes(account_id), auk, as_bytes(labels::kVerified), 32);
}

Bytes seal(const Set& set, ByteView key) {
  const auto& entries = set.entries();
  Bytes out;
  // Two entries take 12 + 64 + 32 = 108 bytes.
  out.reserve(kHeadLen + entries.size() * sizeof(Digest) + kTagLen);
  out.insert(out.end(), kFileTag.begin(), kFileTag.end());
  const auto count = be32(entries.size());
  out.insert(out.end(), count.begin(), count.end());
  for (const Digest& d : entries) out.insert(out.end(), d.begin(), d.end());
  const Digest tag = mac(key, out);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

std::optional<Set> open(ByteView file, ByteView key) {
  if (file.size() < kTagLen) return std::nullopt;
  const ByteView body = file.first(file.size() - kTagLen);
  const Digest want = mac(key, body);
  // Compares in constant time, so timing does not show how many tag bytes matched.
  if (CRYPTO_memcmp(want.data(), file.data() + body.size(), kTagLen) != 0) return std::nullopt;
  ByteReader r(body);
  const auto tag = r.take(kFileTag.size());
  const auto count = r.u32();
  // The remaining length must match the count exactly, so trailing bytes are refused and the
  // allocation below is bounded by kMaxEntries.
  if (!tag || as_text(*tag) != kFileTag || !count || *count > kMaxEntries || r.left() != *count * sizeof(Digest))
    return std::nullopt;
  std::vector<Digest> entries(*count);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto d = r.take(sizeof(Digest));
    if (!d) return std::nullopt;
    std::copy(d->begin(), d->end(), entries[i].begin());
    // Entries must rise strictly, which refuses duplicates too and leaves one accepted order for a
    // set.
    if (i > 0 && !(entries[i - 1] < entries[i])) return std::nullopt;
  }
  Set out;
  out.add(std::move(entries));
  return out;
}

}  // namespace vault_core::verified
