/*
 * Exercises the secret storage calls against a pair of in-memory maps, so the fallback between the
 * data-protection and legacy keychains can be checked without the system keychain. The fixture
 * installs the fake as the process-wide backend before a test and puts the previous one back
 * afterwards. Tests seed or inspect the maps directly, script a status for a chosen operation,
 * then call the platform functions, which reach the fake through that backend. Each fake operation
 * passes one gate before it touches a map.
 */
#include <gtest/gtest.h>

#include <map>

#include "vault_native/keychain.hpp"

namespace keychain_test {

using namespace vault_native;
namespace ks = keychain_status;
using vault_core::as_bytes;
using vault_core::as_text;

namespace {

// Two keychains in memory. Without the entitlement every data-protection call
// answers -34018; `fail_next` makes chosen calls answer a given status.
class ScriptedKeychain final : public KeychainBackend {
 public:
  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::string> dp, legacy;
  bool entitled = true;
  // A scripted status is used up by the first matching call. An entry that no call reaches stays
  // queued and would hit a later call in the same test.
  std::map<std::string, int> fail_next;  // "add:dp", "copy:legacy", ... -> status
  // Calls are logged before their outcome is decided, so refused ones appear too and the last
  // entry shows where an operation stopped.
  std::vector<std::string> calls;

  KeychainStatus add(bool d, std::string_view s, std::string_view a, vault_core::ByteView data) override {
    if (auto st = gate("add", d)) return *st;
    auto& m = store(d);
    // A duplicate add leaves the stored value alone, as the real keychain does, so replacing a
    // value takes more than an add.
    if (m.contains(Key(s, a))) return {ks::kDuplicateItem, "The specified item already exists in the keychain."};
    m[Key(s, a)] = std::string(as_text(data));
    return {};
  }
  KeychainStatus update(bool d, std::string_view s, std::string_view a, vault_core::ByteView data) override {
    if (auto st = gate("update", d)) return *st;
    auto& m = store(d);
    if (!m.contains(Key(s, a))) return {ks::kItemNotFound, {}};
    m[Key(s, a)] = std::string(as_text(data));
    return {};
  }
  KeychainStatus copy_data(bool d, std::string_view s, std::string_view a, vault_core::SecureBytes& out) override {
    if (auto st = gate("copy", d)) return *st;
    auto& m = store(d);
    auto it = m.find(Key(s, a));
    if (it == m.end()) return {ks::kItemNotFound, {}};
    auto bytes = as_bytes(it->second);
    out.assign(bytes.begin(), bytes.end());
    return {};
  }
  KeychainStatus find(bool d, std::string_view s, std::string_view a) override {
    if (auto st = gate("find", d)) return *st;
    return store(d).contains(Key(s, a)) ? KeychainStatus{} : KeychainStatus{ks::kItemNotFound, {}};
  }
  KeychainStatus remove(bool d, std::string_view s, std::string_view a) override {
    if (auto st = gate("remove", d)) return *st;
    return store(d).erase(Key(s, a)) ? KeychainStatus{} : KeychainStatus{ks::kItemNotFound, {}};
  }

 private:
  std::map<Key, std::string>& store(bool d) { return d ? dp : legacy; }
  // Returns a status when the operation must stop, or nullopt to let it continue to the map. A
  // scripted status takes precedence over the entitlement check, so a test can fail a
  // data-protection call in its own way even when entitled is false.
  std::optional<KeychainStatus> gate(const std::string& op, bool d) {
    const std::string name = op + (d ? ":dp" : ":legacy");
    calls.push_back(name);
    if (auto it = fail_next.find(name); it != fail_next.end()) {
      // The code is copied out first because erase invalidates the iterator.
      const int code = it->second;
      fail_next.erase(it);
      // Only -25308 carries text. Other scripted codes have an empty message, which lets tests see
      // the numeric form, such as "error code -61".
      return KeychainStatus{code, code == -25308 ? "User interaction is not allowed." : ""};
    }
    if (d && !entitled) return KeychainStatus{ks::kMissingEntitlement, {}};
    return std::nullopt;
  }
};

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chain = std::make_shared<ScriptedKeychain>();
    // The previous backend is kept because the setting outlives the test; without the restore in
    // TearDown, later tests would run against this fake.
    old = set_keychain_backend(chain);
  }
  void TearDown() override { set_keychain_backend(old); }
  std::string get(const char* account = "acct") {
    auto r = platform::secret_get(kService, account);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    if (!r || !*r) return "<none>";
    return std::string(as_text((*r)->view()));
  }
  static constexpr const char* kService = "com.telvar.vault.secret-key";
  std::shared_ptr<ScriptedKeychain> chain;
  std::shared_ptr<KeychainBackend> old;
};

}  // namespace

TEST_F(KeychainTest, PutReplacesAndGetReadsBack) {
  ASSERT_TRUE(platform::secret_put(kService, "acct", as_bytes("one")));
  ASSERT_TRUE(platform::secret_put(kService, "acct", as_bytes("two")));
  EXPECT_EQ(get(), "two");
  EXPECT_EQ(chain->dp.size(), 1u);
  EXPECT_TRUE(chain->legacy.empty());
  EXPECT_EQ(get("other"), "<none>");
}

TEST_F(KeychainTest, LegacyItemIsReturnedAndMovedForward) {
  chain->legacy[{kService, "acct"}] = "old-key";
  EXPECT_EQ(get(), "old-key");
  // The read itself made this copy; nothing in the test wrote to dp.
  EXPECT_EQ(chain->dp.at({kService, "acct"}), "old-key");
  EXPECT_EQ(chain->legacy.at({kService, "acct"}), "old-key");  // left in place
  EXPECT_EQ(secret_exists(kService, "acct", true), true);
}

TEST_F(KeychainTest, FailedMoveForwardIsIgnored) {
  chain->legacy[{kService, "acct"}] = "old-key";
  chain->fail_next["add:dp"] = -25308;
  EXPECT_EQ(get(), "old-key");
  EXPECT_TRUE(chain->dp.empty());
}

TEST_F(KeychainTest, WithoutEntitlementEverythingUsesLegacy) {
  chain->entitled = false;
  ASSERT_TRUE(platform::secret_put(kService, "acct", as_bytes("k1")));
  EXPECT_EQ(chain->legacy.at({kService, "acct"}), "k1");
  EXPECT_EQ(get(), "k1");
  EXPECT_EQ(secret_exists(kService, "acct", true), false);  // -34018 reads as false
  EXPECT_EQ(secret_exists(kService, "acct", false), true);
  // The data-protection removal answers -34018 here, and the delete must still go on to the legacy
  // item and succeed.
  ASSERT_TRUE(platform::secret_delete(kService, "acct"));
  EXPECT_TRUE(chain->legacy.empty());
  EXPECT_EQ(get(), "<none>");
}

TEST_F(KeychainTest, DeleteRemovesBothAndRepeats) {
  chain->dp[{kService, "acct"}] = "a";
  chain->legacy[{kService, "acct"}] = "b";
  ASSERT_TRUE(platform::secret_delete(kService, "acct"));
  EXPECT_TRUE(chain->dp.empty());
  EXPECT_TRUE(chain->legacy.empty());
  // Both stores now answer item-not-found, which delete counts as success.
  EXPECT_TRUE(platform::secret_delete(kService, "acct"));
  EXPECT_EQ(secret_exists(kService, "acct", true), false);
  EXPECT_EQ(secret_exists(kService, "acct", false), false);
}

TEST_F(KeychainTest, OtherStatusesAreErrorsWithTheirText) {
  chain->dp[{kService, "acct"}] = "a";
  chain->legacy[{kService, "acct"}] = "b";

  chain->fail_next["copy:dp"] = -25308;
  auto got = platform::secret_get(kService, "acct");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Keychain: User interaction is not allowed.");

  chain->fail_next["copy:legacy"] = -61;
  // The dp map still holds "a", so the scripted not-found is what pushes the read on to legacy,
  // where -61 is waiting.
  chain->fail_next["copy:dp"] = ks::kItemNotFound;
  got = platform::secret_get(kService, "acct");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Keychain: error code -61");

  chain->fail_next["add:dp"] = -4;
  auto put = platform::secret_put(kService, "acct", as_bytes("x"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().text(), "Keychain: error code -4");
  // The value is still "a", so the put tried its add before any update could overwrite it, and an
  // add error other than duplicate ended it.
  EXPECT_EQ(chain->dp.at({kService, "acct"}), "a");

  // A failed first delete leaves the legacy copy untouched.
  chain->fail_next["remove:dp"] = -25308;
  auto del = platform::secret_delete(kService, "acct");
  ASSERT_FALSE(del);
  EXPECT_EQ(chain->legacy.size(), 1u);
  EXPECT_EQ(chain->calls.back(), "remove:dp");

  chain->fail_next["remove:legacy"] = -25308;
  EXPECT_FALSE(platform::secret_delete(kService, "acct"));

  chain->fail_next["find:dp"] = -25308;
  auto exists = secret_exists(kService, "acct", true);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().text(), "Keychain: User interaction is not allowed.");
}

TEST_F(KeychainTest, EntitlementMissingOnlyForReadStillFindsLegacy) {
  chain->legacy[{kService, "acct"}] = "b";
  // The entitled flag stays true, so an add to dp would succeed if attempted; the empty map below
  // therefore shows that the move was skipped, not refused.
  chain->fail_next["copy:dp"] = ks::kMissingEntitlement;
  EXPECT_EQ(get(), "b");
  EXPECT_TRUE(chain->dp.empty());  // no move after a missing entitlement
}

}  // namespace keychain_test
