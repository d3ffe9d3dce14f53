#pragma once
// Signatures this computer has verified: a set of digests, each naming one
// device key, one revision id and one signature that was found to be that
// key's signature over the body the id is the hash of. Kept in a file sealed
// with a key derived from the account unlock key; a file that does not open
// gives an empty set (it only costs the checks again).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vault_core/bytes.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::verified {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of a label and the length-prefixed key, revision id and signature.
Digest digest(ByteView device_key, std::string_view rev, ByteView sig);

// Ascending and without repeats.
class Set {
 public:
  Set() = default;
  bool contains(const Digest& d) const;
  // Adds the digests (in any order, repeats allowed).
  void add(std::vector<Digest> more);
  // Only the digests `keep` answers yes for.
  template <class Keep>
  void keep_if(Keep&& keep) {
    std::erase_if(entries_, [&](const Digest& d) { return !keep(d); });
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Digest>& entries() const { return entries_; }
  bool operator==(const Set&) const = default;

 private:
  std::vector<Digest> entries_;
};

// More digests than this make a file that is not read.
inline constexpr std::size_t kMaxEntries = 1'000'000;

// The file's key: HKDF-SHA256 of the account unlock key, salted with the account id.
SecureBytes file_key(ByteView auk, std::string_view account_id);

// The file: an 8-byte tag of the format, the count (4 bytes, big-endian), the
// digests ascending, then HMAC-SHA256 under `key` of all that precedes it.
Bytes seal(const Set& set, ByteView key);
// None when the bytes are not such a file under `key`: wrong size, tag or
// count, digests out of order, or a MAC that does not hold.
std::optional<Set> open(ByteView file, ByteView key);

}  // namespace vault_core::verified
