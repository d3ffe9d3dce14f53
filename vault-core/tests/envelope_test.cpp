/*
 * Tests the byte layout an envelope is hashed over and the checks on its shape. Each test starts
 * from one valid envelope; the table then changes a copy and expects either a pass or the exact
 * message of the first rule broken. Since the revision id is a hash of the other content, a change
 * to hashed content passes only if the id is computed again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_hex.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/kdf.hpp"

namespace envelope_test {

using namespace vault_core;
using vault_core::test::run;

namespace {

// Builds an envelope that passes check_shape, with the ciphertext at its smallest accepted size of
// 296 bytes.
Envelope shaped() {
  Envelope e;
  e.vault = "0a-1";
  e.item = "b2";
  e.device = "c3";
  e.counter = 4;
  e.epoch = 1;
  e.wik = run(1, 72);
  e.ct = Bytes(296, 7);
  e.sig = Bytes(1, 0x30);
  // Has to come last: the id covers the fields set above, so a later change to one of them would
  // leave it stale.
  e.rev = e.expected_rev();
  return e;
}

}  // namespace

TEST(Envelope, BodyAndRevisionId) {
  const Envelope e = shaped();
  EXPECT_TRUE(e.check_shape());
  // Spells out the hashed content by hand, so a changed field order or tag shows up here. Neither
  // rev nor sig is part of it: rev is the hash of these bytes.
  const Bytes body = Canon::make("telvar-vault/v1/rev")
                         .u64(1)
                         .text("0a-1")
                         .text("b2")
                         .text("c3")
                         .u64(4)
                         .u64(1)
                         .bytes(e.wik)
                         .bytes(e.ct)
                         .finish();
  EXPECT_EQ(e.body(), body);
  EXPECT_EQ(e.rev, to_hex(kdf::sha256(body)));
  // A SHA-256 digest has 32 bytes, hence 64 hex digits.
  EXPECT_EQ(e.rev.size(), 64u);
  EXPECT_EQ(envelope::rev_id(body), e.rev);
}

TEST(Envelope, ShapeRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Envelope&)> change;
    std::string expected;  // empty: passes
  };
  // Two entries break two rules at once to fix the order: version before vault id, and vault id
  // before item id. Counter 0 also leaves the id stale, yet the counter message wins, so the hash
  // comparison comes later. The accepted limits for vault and ct recompute rev, while sig 80
  // passes without that because the signature is not hashed.
  const Case cases[] = {
      {"v 2", [](Envelope& e) { e.v = 2; e.vault = ""; }, "unsupported revision version 2"},
      {"v 0", [](Envelope& e) { e.v = 0; }, "unsupported revision version 0"},
      {"vault upper, item bad too", [](Envelope& e) { e.vault = "0A"; e.item = ""; }, "bad vault id"},
      {"vault empty", [](Envelope& e) { e.vault = ""; }, "bad vault id"},
      {"vault 65", [](Envelope& e) { e.vault = std::string(65, 'a'); }, "bad vault id"},
      {"vault 64", [](Envelope& e) { e.vault = std::string(64, 'a'); e.rev = e.expected_rev(); }, ""},
      {"item g", [](Envelope& e) { e.item = "g"; }, "bad item id"},
      {"device space", [](Envelope& e) { e.device = "c 3"; }, "bad device id"},
      {"rev empty", [](Envelope& e) { e.rev = ""; }, "bad rev id"},
      {"counter 0", [](Envelope& e) { e.counter = 0; }, "counter and epoch start at 1"},
      {"epoch 0", [](Envelope& e) { e.epoch = 0; }, "counter and epoch start at 1"},
      {"wik 71", [](Envelope& e) { e.wik.pop_back(); }, "bad wrapped item key length"},
      {"wik 73", [](Envelope& e) { e.wik.push_back(0); }, "bad wrapped item key length"},
      {"ct 295", [](Envelope& e) { e.ct.resize(295); }, "ciphertext size out of range"},
      {"ct 262145", [](Envelope& e) { e.ct.resize(262145); }, "ciphertext size out of range"},
      {"ct 262144", [](Envelope& e) { e.ct.resize(262144); e.rev = e.expected_rev(); }, ""},
      {"sig 0", [](Envelope& e) { e.sig.clear(); }, "bad signature length"},
      {"sig 81", [](Envelope& e) { e.sig.resize(81); }, "bad signature length"},
      {"sig 80", [](Envelope& e) { e.sig.resize(80); }, ""},
      {"counter changed", [](Envelope& e) { e.counter = 5; }, "revision id does not match its content"},
      {"epoch changed", [](Envelope& e) { e.epoch = 2; }, "revision id does not match its content"},
      {"wik changed", [](Envelope& e) { e.wik[0] ^= 1; }, "revision id does not match its content"},
      {"ct changed", [](Envelope& e) { e.ct[100] ^= 1; }, "revision id does not match its content"},
      {"device changed", [](Envelope& e) { e.device = "c4"; }, "revision id does not match its content"},
      {"rev upper", [](Envelope& e) { e.rev[0] = 'A'; }, "bad rev id"},
  };
  for (const Case& c : cases) {
    // A fresh envelope for each case keeps one change from leaking into the next.
    Envelope e = shaped();
    c.change(e);
    auto r = e.check_shape();
    // An empty expected text means that the shape must be accepted; there is no error to read
    // then.
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), error::Kind::Invalid) << c.name;
    EXPECT_EQ(r.error().detail(), c.expected) << c.name;
  }
}

}  // namespace envelope_test
