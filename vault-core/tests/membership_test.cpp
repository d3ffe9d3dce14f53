/*
 * Tests the signed member list of a vault. Membership::sign sorts and validates the list before
 * signing, and verify applies the same validation before it looks at the owner's key and the
 * signature, so the kind of error tells which stage refused. may_write then answers from the list
 * who may have written an entry, and the fingerprint and safety words let people compare
 * identities. Most tests alter a copy of the list in Fixture, which makes the stored signature
 * stale unless the test signs again.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>

#include "test_hex.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/membership.hpp"
#include "vault_core/word_list.hpp"

namespace membership_test {

using namespace vault_core;
using vault_core::test::run;

namespace {

// Three consecutive 32-byte seeds, so the keys are the same on every run: keyset(1) uses the bytes
// 1 to 32, 33 to 64 and 65 to 96.
Keyset keyset(std::uint8_t first) { return Keyset::from_seeds(run(first, 32), run(first + 32, 32), run(first + 64, 32)); }

// The default signing key is mere filler, which is enough for ordinary members. The owner needs
// the real one, because sign and verify compare it.
Member member(std::string account, Role role, Bytes sign_pub = Bytes(32, 9)) {
  return Member{std::move(account), role, std::move(sign_pub), run(5, 1216), "name " + account, {}};
}

// One known device, dev, with 5 as its last counter; MayWrite depends on both values.
Removed removed(std::string account, std::uint64_t last_epoch) {
  return Removed{std::move(account), Bytes(32, 3), last_epoch, {{"dev", 5}}, "gone"};
}

// Owner "o" (keyset 1), editor "e", viewer "v" with a frozen device; one removed "r".
struct Fixture {
  Keyset owner = keyset(1);
  Membership m;
  Fixture() {
    Member viewer = member("v", Role::Viewer);
    viewer.frozen = {{"dev7", 7}};
    // Version 3, epoch 2. The members are handed over out of order so that the sorting in sign can
    // be seen, and the removed member's last epoch, 1, has to be below the current one.
    m = *Membership::sign("vault1", 3, 2, "o", {viewer, member("o", Role::Owner, owner.sign_pub()), member("e", Role::Editor)},
                          {removed("r", 1)}, true, owner);
  }
};

}  // namespace

TEST(Membership, SignSortsVerifiesAndBytesLayout) {
  Fixture f;
  ASSERT_EQ(f.m.members.size(), 3u);
  EXPECT_EQ(f.m.members[0].account, "e");
  EXPECT_EQ(f.m.members[1].account, "o");
  EXPECT_EQ(f.m.members[2].account, "v");
  EXPECT_EQ(f.m.v, 1u);
  EXPECT_EQ(f.m.sig.size(), 64u);
  EXPECT_TRUE(f.m.verify(f.owner.sign_pub()));

  Canon c = Canon::make("telvar-vault/v1/membership");
  // In order: format version, vault, version, epoch, owner, the requireVerified flag as 1, and the
  // number of members.
  c.u64(1).text("vault1").u64(3).u64(2).text("o").u64(1).u64(3);
  for (const Member& p : f.m.members) {
    c.text(p.account).text(membership::role_text(p.role)).bytes(p.signPub).bytes(p.kemPub).text(p.name);
    // Each list is preceded by its length, so an entry cannot move from one list to the next
    // without changing the signed bytes.
    c.u64(p.frozen.size());
    for (const auto& [d, n] : p.frozen) c.text(d).u64(n);
  }
  // The removed list: one entry with account, key, last epoch and name, then one device counter.
  c.u64(1).text("r").bytes(Bytes(32, 3)).u64(1).text("gone").u64(1).text("dev").u64(5);
  EXPECT_EQ(membership::membership_bytes(f.m), c.data());

  // Received unsorted, the same list is refused.
  Membership swapped = f.m;
  // The signature no longer fits either, yet the order is what gets reported, because validation
  // runs first. verify does not sort on the reader's behalf.
  std::swap(swapped.members[0], swapped.members[2]);
  auto r = swapped.verify(f.owner.sign_pub());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "membership is not in canonical order");
}

TEST(Membership, ValidityRulesInOrder) {
  const Fixture f;
  // The padding to four digits keeps text order equal to number order. Without it m10 would sort
  // before m2, and the large lists would fail for their order instead of their size.
  auto many = [](std::size_t n, Role first) {
    std::vector<Member> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(member(fmt::format("m{:04}", i), i == 0 ? first : Role::Editor));
    return out;
  };
  auto many_removed = [](std::size_t n) {
    std::vector<Removed> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(removed(fmt::format("r{:04}", i), 1));
    return out;
  };
  struct Case {
    const char* name;
    std::function<void(Membership&)> change;
    const char* expected;  // nullptr: valid
  };
  // Where a change breaks two rules, the expected text fixes which is checked first, as with epoch
  // 0 and swapped members. The limits are 200 members and 800 removed, both still valid together.
  // A removed member's last epoch must be strictly below the current one: 2 is refused in epoch 2.
  const Case cases[] = {
      {"v 2", [](Membership& m) { m.v = 2; }, "membership is not version 1"},
      {"version 0", [](Membership& m) { m.version = 0; }, "membership is not version 1"},
      {"epoch 0, also bad order", [](Membership& m) { m.epoch = 0; std::swap(m.members[0], m.members[1]); }, "membership is not version 1"},
      {"no members", [](Membership& m) { m.members.clear(); }, "membership has the wrong number of members"},
      {"201 members", [&](Membership& m) { m.members = many(201, Role::Owner); m.owner = "m0000"; }, "membership has the wrong number of members"},
      {"801 removed", [&](Membership& m) { m.removed = many_removed(801); }, "membership has the wrong number of members"},
      {"200 and 800", [&](Membership& m) { m.members = many(200, Role::Owner); m.owner = "m0000"; m.removed = many_removed(800); }, nullptr},
      {"two owners", [](Membership& m) { m.members[0].role = Role::Owner; }, "a vault has exactly one owner"},
      {"no owner", [](Membership& m) { m.members[1].role = Role::Editor; }, "a vault has exactly one owner"},
      {"owner names another", [](Membership& m) { m.owner = "e"; }, "a vault has exactly one owner"},
      {"member twice", [](Membership& m) { m.members[2].account = "o"; }, "a person is listed twice in a membership"},
      {"member and removed", [](Membership& m) { m.removed[0].account = "e"; }, "a person is listed twice in a membership"},
      {"members unsorted", [](Membership& m) { std::swap(m.members[0], m.members[2]); }, "membership is not in canonical order"},
      {"removed unsorted", [](Membership& m) { m.removed = {removed("s", 1), removed("q", 1)}; }, "membership is not in canonical order"},
      {"removed holds epoch", [](Membership& m) { m.removed[0].lastEpoch = m.epoch; }, "a removed member cannot hold the current key"},
  };
  for (const Case& c : cases) {
    Membership m = f.m;
    c.change(m);
    // validate looks only at the content, so the changed list of 200 and 800 passes although its
    // signature is stale.
    auto r = m.validate();
    if (!c.expected) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), error::Kind::Invalid) << c.name;
    EXPECT_EQ(r.error().detail(), c.expected) << c.name;
    // verify applies the same rules first.
    EXPECT_EQ(m.verify(f.owner.sign_pub()).error().detail(), c.expected) << c.name;
  }
  // sign applies them after sorting.
  auto s = Membership::sign("v", 1, 1, "o", {member("o", Role::Owner, f.owner.sign_pub()), member("o", Role::Editor)}, {},
                            false, f.owner);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().detail(), "a person is listed twice in a membership");
  // The list names the public key of keyset 2 while keyset 1 signs. Signing is refused, since
  // verify could not accept such a list under either key.
  s = Membership::sign("v", 1, 1, "o", {member("o", Role::Owner, keyset(2).sign_pub())}, {}, false, f.owner);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), error::Kind::Invalid);
  EXPECT_EQ(s.error().detail(), "the owner's own key must be in the membership");
}

TEST(Membership, VerifySignatureFailures) {
  const Fixture f;
  // The right signature under another key is refused by name.
  const Keyset other = keyset(2);
  Membership resigned = f.m;
  // This signature is valid for the other key, but the owner's entry in the list still carries the
  // first key, and verify demands that the two agree.
  resigned.sig = other.sign(membership::membership_bytes(resigned));
  auto r = resigned.verify(other.sign_pub());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Signature);
  EXPECT_EQ(r.error().detail(), "the membership names another key for its owner");
  EXPECT_EQ(resigned.verify(f.owner.sign_pub()).error().detail(), "membership");

  // Each change leaves a list that still passes validation, otherwise the error kind would be
  // Invalid. That makes the signature the only thing that can catch it. The last one shortens the
  // signature itself, which is reported in the same way.
  const std::function<void(Membership&)> changes[] = {
      [](Membership& m) { m.requireVerified = false; },
      [](Membership& m) { m.members[0].name += "x"; },
      [](Membership& m) { m.members[2].frozen.begin()->second = 8; },
      [](Membership& m) { m.members[0].role = Role::Viewer; },
      [](Membership& m) { m.members[0].kemPub[0] ^= 1; },
      [](Membership& m) { m.removed[0].lastCounters["dev"] = 6; },
      [](Membership& m) { m.removed[0].name = "back"; },
      [](Membership& m) { m.version = 4; },
      [](Membership& m) { m.vault = "vault2"; },
      [](Membership& m) { m.sig.pop_back(); },
  };
  for (const auto& change : changes) {
    Membership m = f.m;
    change(m);
    auto v = m.verify(f.owner.sign_pub());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), error::Kind::Signature);
    EXPECT_EQ(v.error().detail(), "membership");
  }
}

TEST(Membership, MayWrite) {
  Fixture f;
  // The same values the fixture signed; the rows for r below rest on them.
  f.m.removed[0].lastEpoch = 1;
  f.m.removed[0].lastCounters = {{"dev", 5}};
  struct Case {
    const char* author;
    const char* device;
    std::uint64_t epoch, counter;
    bool expected;
  } cases[] = {
      {"e", "any", 2, 100, true},   {"e", "any", 3, 1, false},     {"o", "x", 1, 1, true},
      {"v", "dev7", 2, 7, true},    {"v", "dev7", 2, 8, false},    {"v", "dev8", 2, 1, false},
      {"v", "dev7", 3, 1, false},   {"r", "dev", 1, 5, true},      {"r", "dev", 2, 1, false},
      {"r", "dev", 1, 6, false},    {"r", "dev2", 1, 1, false},    {"stranger", "dev", 1, 1, false},
      {"E", "any", 2, 1, false},
  };
  // A current owner or editor may write from any device in any epoch up to the current 2. The
  // viewer is held to the frozen device, so dev7 passes at counter 7 and fails at 8. The removed
  // member is held to both the last epoch and the last counters: dev passes at epoch 1 and counter
  // 5, but not at epoch 2 or counter 6. Accounts are matched with case.
  for (const Case& c : cases)
    EXPECT_EQ(f.m.may_write(c.author, c.device, c.epoch, c.counter), c.expected)
        << c.author << " " << c.device << " " << c.epoch << " " << c.counter;
}

TEST(Membership, FingerprintAndSafetyWords) {
  const Bytes sa = run(1, 32), ka = run(2, 1216), sb = run(3, 32), kb = run(4, 1216);
  const std::string fp = membership::fingerprint(sa, ka);
  // Four groups of four hex digits and three spaces, which shows the first 8 bytes of the identity
  // digest.
  ASSERT_EQ(fp.size(), 19u);
  const std::string hex = to_hex(kdf::sha256(Canon::make("telvar-vault/v1/identity").bytes(sa).bytes(ka).data()));
  EXPECT_EQ(fp, hex.substr(0, 4) + " " + hex.substr(4, 4) + " " + hex.substr(8, 4) + " " + hex.substr(12, 4));

  const auto ab = membership::safety_words(sa, ka, sb, kb);
  // The order of the two people must not matter, as each side puts its own keys first.
  EXPECT_EQ(ab, membership::safety_words(sb, kb, sa, ka));
  ASSERT_EQ(ab.size(), 6u);
  // Computed by hand: digests in byte order, then six 32-bit indexes.
  auto da = membership::identity_digest(sa, ka), db = membership::identity_digest(sb, kb);
  // Sorting the digests is what makes both sides hash the same bytes.
  if (db < da) std::swap(da, db);
  const auto s = kdf::sha256(Canon::make("telvar-vault/v1/safety-words").bytes(da).bytes(db).data());
  for (std::size_t i = 0; i < 6; ++i) {
    // Big-endian again: 00 01 00 00 is 65536, and 65536 % 7776 gives index 3328.
    const std::uint32_t n = std::uint32_t{s[4 * i]} << 24 | std::uint32_t{s[4 * i + 1]} << 16 |
                            std::uint32_t{s[4 * i + 2]} << 8 | s[4 * i + 3];
    EXPECT_EQ(ab[i], secret_key::WORD_LIST[n % 7776]);
  }
  // Replacing only one person's KEM key must change the words, so they cover more than the signing
  // keys.
  EXPECT_NE(ab, membership::safety_words(sa, ka, sb, run(5, 1216)));
}

}  // namespace membership_test
