#pragma once
// Member lists of shared vaults signed by the owner, the writer rules that
// follow from them, fingerprints and safety words.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vault_core/account.hpp"
#include "vault_core/bytes.hpp"
#include "vault_core/error.hpp"

namespace vault_core::membership {

inline constexpr std::size_t kMaxMembers = 200;
inline constexpr std::size_t kMaxRemoved = 800;

enum class Role : std::uint8_t { Viewer = 0, Editor = 1, Owner = 2 };
// "viewer", "editor", "owner".
std::string_view role_text(Role role);

// Device id → revision counter, ascending by device id.
using Counters = std::map<std::string, std::uint64_t>;

struct Member {
  std::string account;
  Role role = Role::Viewer;
  Bytes signPub;  // Ed25519, 32 bytes
  Bytes kemPub;   // X-Wing, 1,216 bytes
  std::string name;
  Counters frozen;  // consulted only while the member is a viewer
  bool operator==(const Member&) const = default;
};

struct Removed {
  std::string account;
  Bytes signPub;
  std::uint64_t lastEpoch = 0;
  Counters lastCounters;
  std::string name;
  bool operator==(const Removed&) const = default;
};

struct Membership {
  std::uint32_t v = 1;
  std::string vault;
  std::uint64_t version = 0;
  std::uint64_t epoch = 0;
  std::string owner;
  std::vector<Member> members;   // strictly ascending by account
  std::vector<Removed> removed;  // strictly ascending by account
  bool requireVerified = false;
  Bytes sig;

  bool operator==(const Membership&) const = default;

  // Sorts both lists, checks the validity rules and signs with the owner's keyset.
  static Result<Membership> sign(std::string vault, std::uint64_t version, std::uint64_t epoch, std::string owner,
                                 std::vector<Member> members, std::vector<Removed> removed, bool require_verified,
                                 const Keyset& owner_keyset);
  // The validity rules, in order (Invalid with their texts).
  Result<void> validate() const;
  // Validity rules, the owner's key, then the signature.
  Result<void> verify(ByteView owner_sign_pub) const;
  // Whether a revision by `author` from `device` at `epoch`/`counter` counts.
  bool may_write(std::string_view author, std::string_view device, std::uint64_t epoch,
                 std::uint64_t counter) const;
};

// The signed bytes (sig excluded).
Bytes membership_bytes(const Membership& m);

// SHA-256 of Canon(identity, signPub, kemPub).
std::array<std::uint8_t, 32> identity_digest(ByteView sign_pub, ByteView kem_pub);
// First 16 hex digits of the identity digest in four groups: "abcd ef01 2345 6789".
std::string fingerprint(ByteView sign_pub, ByteView kem_pub);
// Six words both people see alike, whichever of them is A.
std::vector<std::string> safety_words(ByteView sign_pub_a, ByteView kem_pub_a, ByteView sign_pub_b,
                                      ByteView kem_pub_b);

}  // namespace vault_core::membership

namespace vault_core {
using membership::Member;
using membership::Membership;
using membership::Removed;
using membership::Role;
}  // namespace vault_core
