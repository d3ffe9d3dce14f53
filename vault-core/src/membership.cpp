/*
 * Builds, signs and checks the owner-signed list of who belongs to a vault, and derives the
 * digests by which people compare identities. Signing sorts the lists, validates them and signs
 * their canonical bytes; verifying runs the same validation, ties the owner's entry to a key the
 * caller supplies, then checks the signature over the same bytes. The write check reads the lists
 * alone and looks at no signature, so a membership from elsewhere has to be verified first.
 */
#include "vault_core/membership.hpp"

#include <algorithm>
#include <set>

#include "vault_core/canon.hpp"
#include "vault_core/device.hpp"
#include "vault_core/kdf.hpp"
#include "digest_words.hpp"

namespace vault_core::membership {

namespace {

Error invalid(const char* text) { return Error::invalid(text); }

// The count goes first so that the end of the pairs is fixed by the bytes themselves. Iteration
// order becomes part of what is signed.
void add_counters(Canon& c, const Counters& counters) {
  c.u64(counters.size());
  for (const auto& [device, counter] : counters) c.text(device).u64(counter);
}

}  // namespace

// These strings go into the signed bytes, so changing one makes existing signatures over that role
// fail.
std::string_view role_text(Role role) {
  switch (role) {
    case Role::Viewer:
      return "viewer";
    case Role::Editor:
      return "editor";
    case Role::Owner:
      return "owner";
  }
  // Reached only when the value is none of the enumerators; it then reads as a viewer.
  return "viewer";
}

Result<void> Membership::validate() const {
  if (v != 1 || version < 1 || epoch < 1) return error::fail(invalid("membership is not version 1"));
  if (members.empty() || members.size() > kMaxMembers || removed.size() > kMaxRemoved)
    return error::fail(invalid("membership has the wrong number of members"));
  std::size_t owners = 0;
  bool owner_matches = false;
  for (const Member& m : members) {
    if (m.role == Role::Owner) {
      ++owners;
      // Holds the answer for the last owner seen, which is enough because a second owner is
      // refused below anyway.
      owner_matches = m.account == owner;
    }
  }
  if (owners != 1 || !owner_matches) return error::fail(invalid("a vault has exactly one owner"));
  // One set spans both lists, so an account can be neither repeated in a list nor be a member and
  // removed at once.
  std::set<std::string_view> seen;
  for (const Member& m : members)
    if (!seen.insert(m.account).second) return error::fail(invalid("a person is listed twice in a membership"));
  for (const Removed& r : removed)
    if (!seen.insert(r.account).second) return error::fail(invalid("a person is listed twice in a membership"));
  // Strict order gives a given set of people a single byte form. A list of one entry skips the
  // loop and passes.
  for (std::size_t i = 1; i < members.size(); ++i)
    if (!(members[i - 1].account < members[i].account))
      return error::fail(invalid("membership is not in canonical order"));
  for (std::size_t i = 1; i < removed.size(); ++i)
    if (!(removed[i - 1].account < removed[i].account))
      return error::fail(invalid("membership is not in canonical order"));
  // Removing someone therefore needs a higher epoch: at epoch 5 a lastEpoch of 4 passes and 5 is
  // refused.
  for (const Removed& r : removed)
    if (r.lastEpoch >= epoch) return error::fail(invalid("a removed member cannot hold the current key"));
  return {};
}

// The order of these calls is the signed format, and both sign and verify rely on it. The
// signature itself is left out, since it is computed from the result.
Bytes membership_bytes(const Membership& m) {
  Canon c = Canon::make(labels::kMembership);
  c.u64(m.v).text(m.vault).u64(m.version).u64(m.epoch).text(m.owner).boolean(m.requireVerified);
  c.u64(m.members.size());
  for (const Member& p : m.members) {
    c.text(p.account).text(role_text(p.role)).bytes(p.signPub).bytes(p.kemPub).text(p.name);
    add_counters(c, p.frozen);
  }
  c.u64(m.removed.size());
  for (const Removed& p : m.removed) {
    c.text(p.account).bytes(p.signPub).u64(p.lastEpoch).text(p.name);
    add_counters(c, p.lastCounters);
  }
  return std::move(c).finish();
}

Result<Membership> Membership::sign(std::string vault, std::uint64_t version, std::uint64_t epoch, std::string owner,
                                    std::vector<Member> members, std::vector<Removed> removed,
                                    bool require_verified, const Keyset& owner_keyset) {
  // Callers may pass the lists in any order. Duplicates survive the sort and are then refused by
  // validate.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.account < b.account; });
  std::stable_sort(removed.begin(), removed.end(),
                   [](const Removed& a, const Removed& b) { return a.account < b.account; });
  Membership m;
  m.v = 1;
  m.vault = std::move(vault);
  m.version = version;
  m.epoch = epoch;
  m.owner = std::move(owner);
  m.members = std::move(members);
  m.removed = std::move(removed);
  m.requireVerified = require_verified;
  if (auto ok = m.validate(); !ok) return error::fail(ok.error());
  const auto own = std::find_if(m.members.begin(), m.members.end(),
                                [&](const Member& p) { return p.account == m.owner; });
  // Signing with a key other than the one listed for the owner would give a membership that verify
  // refuses.
  if (own == m.members.end() || own->signPub != owner_keyset.sign_pub())
    return error::fail(invalid("the owner's own key must be in the membership"));
  m.sig = owner_keyset.sign(membership_bytes(m));
  return m;
}

// The key comes from the caller and not from the membership, which could otherwise vouch for
// itself.
Result<void> Membership::verify(ByteView owner_sign_pub) const {
  if (auto ok = validate(); !ok) return ok;
  const auto own =
      std::find_if(members.begin(), members.end(), [&](const Member& p) { return p.account == owner; });
  if (own == members.end() || !std::ranges::equal(own->signPub, owner_sign_pub))
    return error::fail(Error::signature("the membership names another key for its owner"));
  if (!device::verify_ed25519(owner_sign_pub, membership_bytes(*this), sig))
    return error::fail(Error::signature("membership"));
  return {};
}

// Decides from the author's entry whether a revision counts; an author in neither list is refused.
bool Membership::may_write(std::string_view author, std::string_view device, std::uint64_t rev_epoch,
                           std::uint64_t counter) const {
  for (const Member& m : members) {
    if (m.account != author) continue;
    if (rev_epoch > epoch) return false;
    if (m.role == Role::Editor || m.role == Role::Owner) return true;
    // A viewer keeps what was written up to the frozen counter of each device. With 7 stored for a
    // device, counter 7 passes and 8 fails, and a device without an entry fails.
    const auto f = m.frozen.find(std::string(device));
    return f != m.frozen.end() && counter <= f->second;
  }
  for (const Removed& r : removed) {
    // A removed author's revision must come from an epoch up to lastEpoch and also stay within the
    // device's last counter.
    if (r.account != author || r.lastEpoch < rev_epoch) continue;
    const auto f = r.lastCounters.find(std::string(device));
    return f != r.lastCounters.end() && counter <= f->second;
  }
  return false;
}

std::array<std::uint8_t, 32> identity_digest(ByteView sign_pub, ByteView kem_pub) {
  return kdf::sha256(Canon::make(labels::kIdentity).bytes(sign_pub).bytes(kem_pub).data());
}

// Shows the first 16 hex digits, 64 bits of the digest, in four groups.
std::string fingerprint(ByteView sign_pub, ByteView kem_pub) {
  const std::string hex = to_hex(identity_digest(sign_pub, kem_pub));
  return hex.substr(0, 4) + " " + hex.substr(4, 4) + " " + hex.substr(8, 4) + " " + hex.substr(12, 4);
}

std::vector<std::string> safety_words(ByteView sign_pub_a, ByteView kem_pub_a, ByteView sign_pub_b,
                                      ByteView kem_pub_b) {
  auto lo = identity_digest(sign_pub_a, kem_pub_a);
  auto hi = identity_digest(sign_pub_b, kem_pub_b);
  // Ordering the digests gives both people the same words, whichever of them is passed first.
  if (hi < lo) std::swap(lo, hi);
  return detail::digest_words(kdf::sha256(Canon::make(labels::kSafetyWords).bytes(lo).bytes(hi).data()));
}

}  // namespace vault_core::membership
