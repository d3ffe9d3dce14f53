// The process-wide vault state: the lock, installing and dropping the record,
// the clock, the server choice and the start of the background threads.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "dev_agent.hpp"
#include "vault/cards/card_token.hpp"
#include "vault/state/state.hpp"
#include "vault/sync/servers.hpp"

namespace vault_state_test {

namespace {

using namespace vault;

// Builds a complete unlocked record without a server or a stored file. Session and keys come from
// the same keyset, which a later test compares, and `at` becomes lastActivity. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
state::UnlockedVault make_unlocked(std::uint64_t at = 1000) {
  auto keyset = vault_core::account::Keyset::generate();
  EXPECT_TRUE(keyset);
  vault_core::AccountPublic account;
  account.accountId = "acct-1";
  account.signPub = keyset->sign_pub();
  account.kemPub = keyset->kem_pub();
  vault_core::SecureBytes auk(32, 7);
  state::UnlockedKeys keys = state::UnlockedKeys::of(auk.view(), *keyset);
  auto device_key = vault_core::SoftwareDeviceKey::generate("de-1");
  EXPECT_TRUE(device_key);
  records::DeviceFile file;
  file.deviceId = "de-1";
  return state::UnlockedVault(file, "local", vault_core::Session(account, *keyset), state::OpenedDeviceKey(std::move(*device_key)),
                              std::move(keys), at);
}

// The state under test belongs to the process, so it is reset on both sides of each test: before,
// against what other tests left, and after, so that no unlocked record stays behind.
class VaultStateTest : public ::testing::Test {
 protected:
  void SetUp() override { state::reset_vault_state_for_tests(); }
  void TearDown() override { state::reset_vault_state_for_tests(); }
};

TEST_F(VaultStateTest, LockedAtStartAndBodiesAnswerLocked) {
  auto guard = state::unlocked_vault(state::Activity::Stamp);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error(), "The vault is locked.");
  // The body would answer 1; getting the error shows that it was not run on a locked vault.
  auto answer = state::with_unlocked(state::Activity::Unchanged, [](state::UnlockedVault&) -> std::expected<int, std::string> { return 1; });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The vault is locked.");
  // The lock was released: it can be taken again at once.
  EXPECT_FALSE(state::lock_vault_state()->unlocked);
}

TEST_F(VaultStateTest, InstallClearsLockedBecauseAndLockKeepsIt) {
  state::lock_vault();  // on a locked state: nothing changes
  // The guard is a temporary and is gone at the end of this statement. Held in a variable, it
  // would still own the lock when install needs it.
  state::lock_vault_state()->lockedBecause = "Locked after 15 minutes without use.";
  state::install_unlocked_vault(make_unlocked());
  {
    // This block exists to release the lock before lock_vault takes it below.
    auto g = state::lock_vault_state();
    EXPECT_TRUE(g->unlocked);
    EXPECT_FALSE(g->lockedBecause);
    EXPECT_EQ(g->unlocked->keys().auk.size(), 32u);
    // The keys and the session have to speak for the same account, so their signing keys are
    // compared.
    EXPECT_EQ(g->unlocked->keys().keyset().sign_pub(), g->unlocked->session().account_public().signPub);
    g->lockedBecause = "why";
  }
  state::lock_vault();
  auto g = state::lock_vault_state();
  EXPECT_FALSE(g->unlocked);
  // Locking drops the record but leaves the reason set beforehand; installing is what clears it.
  EXPECT_EQ(g->lockedBecause, "why");
}

TEST_F(VaultStateTest, ACardTokenAskedForBeforeALockIsNotKept) {
  const vault_core::SecureString key("production|client-a"), token("tok-1");
  // The generation is read before the token is requested and handed back with it, so that a token
  // arriving after a lock can be recognised as belonging to an earlier session.
  const auto asked = cards::card_token_generation();
  state::install_unlocked_vault(make_unlocked());
  state::lock_vault();  // while the token was on its way
  // The expiry is the largest possible and the lookup time is 0, so expiry cannot be the cause of
  // the refusal; the outdated generation is.
  cards::keep_card_token(key, token, std::numeric_limits<std::uint64_t>::max(), asked);
  EXPECT_FALSE(cards::cached_card_token(key.view(), 0));
  // The same token with the current generation is kept, which shows that nothing else was wrong
  // with it.
  cards::keep_card_token(key, token, std::numeric_limits<std::uint64_t>::max(), cards::card_token_generation());
  EXPECT_TRUE(cards::cached_card_token(key.view(), 0));
  cards::clear_card_token();
  EXPECT_FALSE(cards::cached_card_token(key.view(), 0));
}

TEST_F(VaultStateTest, InstallReplacesAndRunsAfterInstallStepsInOrderWithoutTheLock) {
  std::vector<std::string> ran;
  // Registered in the opposite order to the one expected below: the steps run by their place in
  // AfterInstall, not by registration.
  state::register_after_install(state::AfterInstall::PasskeyIdentities, [&] {
    ran.push_back("passkeys");
  });
  state::register_after_install(state::AfterInstall::AutoBackup, [&] {
    // Takes the lock itself, so install must have released it.
    auto g = state::lock_vault_state();
    ran.push_back("backup " + g->unlocked->server_id());
  });
  state::install_unlocked_vault(make_unlocked(1));
  auto second = make_unlocked(2);
  // The different server id lets the steps' output tell the second record from the first, which
  // says "local".
  second.set_home_server("s2");
  state::install_unlocked_vault(std::move(second));
  EXPECT_EQ(ran, (std::vector<std::string>{"backup local", "passkeys", "backup s2", "passkeys"}));
  EXPECT_EQ(state::lock_vault_state()->unlocked->lastActivity, 2u);
  // The callbacks refer to `ran`, a local of this test. Left registered, they would write to a
  // destroyed vector at the next install.
  state::register_after_install(state::AfterInstall::PasskeyIdentities, nullptr);
  state::register_after_install(state::AfterInstall::AutoBackup, nullptr);
}

// The rules the record keeps for what its device file holds.
TEST_F(VaultStateTest, TheRecordKeepsTheDeviceFileRules) {
  // Not installed in the process-wide state, so the record can be used here without the lock.
  auto v = make_unlocked();
  using Change = state::UnlockedVault::ListSeenChange;
  const auto list = [](std::string owner, std::uint64_t version) {
    vault_core::Membership m;
    m.vault = "a1";
    m.owner = std::move(owner);
    m.version = version;
    return m;
  };
  // A verified member list moves the note only forward, under the owner seen.
  const std::vector<std::pair<vault_core::Membership, bool>> lists = {
      {list("bob", 2), true}, {list("bob", 2), false}, {list("bob", 1), false}, {list("cy", 5), false}, {list("bob", 3), true}};
  for (const auto& [m, moved] : lists) EXPECT_EQ(v.note_member_list(m), moved) << m.owner << " " << m.version;
  EXPECT_EQ(v.device().lists.at("a1"), (records::ListSeen{"bob", 3}));
  // The account's fact holds, also against another owner.
  const std::vector<std::tuple<std::string, std::uint64_t, Change>> facts = {
      {"bob", 3, Change::Unchanged}, {"bob", 1, Change::Unchanged}, {"bob", 4, Change::Newer}, {"cy", 2, Change::OwnerReplaced}};
  for (const auto& [owner, version, change] : facts) {
    EXPECT_EQ(v.take_list_owner("a1", {owner, version}), change) << owner << " " << version;
  }
  EXPECT_EQ(v.device().lists.at("a1"), (records::ListSeen{"cy", 2}));
  // For a vault without a note the fact is stored and reported as Added.
  EXPECT_EQ(v.take_list_owner("a2", {"dee", 1}), Change::Added);

  // A served vault record is kept only over an older one.
  const auto meta = [](std::uint64_t rev, std::string name) {
    vault_core::VaultMeta m;
    m.vault = "a1";
    m.rev = rev;
    m.name = std::move(name);
    return m;
  };
  // Revision 2 is taken because none is held yet. An equal revision is refused like a lower one,
  // so the name stays "Two" against "Other two".
  EXPECT_TRUE(v.take_newer_vault_meta("a1", meta(2, "Two")));
  EXPECT_FALSE(v.take_newer_vault_meta("a1", meta(2, "Other two")));
  EXPECT_FALSE(v.take_newer_vault_meta("a1", meta(1, "One")));
  EXPECT_EQ(v.device().metas.at("a1").name, "Two");
  // Revision 1 replaces revision 2 here: this path does not compare revisions.
  v.keep_vault_meta(meta(1, "Own"));  // this computer's own change replaces what it holds
  EXPECT_EQ(v.device().metas.at("a1").name, "Own");

  // What a place took: this computer's revisions only, the highest counter per vault.
  vault_core::Envelope e;
  e.vault = "a1";
  e.device = "de-1";
  e.counter = 4;
  // Counter 4 is noted once; the same counter again and the lower 3 change nothing. Counter 9 is
  // higher but comes from de-2, while the record's device is de-1, so the note stays at 4.
  EXPECT_TRUE(v.note_taken("s1", e));
  EXPECT_FALSE(v.note_taken("s1", e));
  e.counter = 3;
  EXPECT_FALSE(v.note_taken("s1", e));
  e.device = "de-2";
  e.counter = 9;
  EXPECT_FALSE(v.note_taken("s1", e));
  EXPECT_EQ(v.device().taken.at("s1").at("a1"), 4u);

  // Refusals: each line once, the oldest dropped past the most kept.
  v.note_refusal("first");
  v.note_refusal("first");
  EXPECT_EQ(v.refusals(), std::vector<std::string>{"first"});
  for (std::size_t i = 0; i < state::kMaxRefusals; ++i) v.note_refusal("line " + std::to_string(i));
  EXPECT_EQ(v.refusals().size(), state::kMaxRefusals);
  EXPECT_EQ(v.refusals().front(), "line 0");
}

TEST_F(VaultStateTest, StampingRule) {
  state::install_unlocked_vault(make_unlocked(5));
  ASSERT_TRUE(state::with_unlocked(state::Activity::Unchanged, [](state::UnlockedVault&) -> std::expected<void, std::string> {
    return {};
  }));
  EXPECT_EQ(state::lock_vault_state()->unlocked->lastActivity, 5u);
  // Read before the stamp, so the stamped time can be equal or later but not earlier.
  std::uint64_t before = state::now_ms();
  // The returned guard ends with this statement and frees the lock for the next line.
  ASSERT_TRUE(state::unlocked_vault(state::Activity::Stamp));
  EXPECT_GE(state::lock_vault_state()->unlocked->lastActivity, before);
}

TEST_F(VaultStateTest, ABodyThatThrowsLeavesTheStateUsable) {
  state::install_unlocked_vault(make_unlocked());
  // The exception passes through with_unlocked to the caller. The lock has to be released on the
  // way, or the call below could not take it.
  EXPECT_THROW(state::with_unlocked(state::Activity::Stamp,
                                    [](state::UnlockedVault& v) -> std::expected<void, std::string> {
                                      v.seenSeq = 9;
                                      throw std::runtime_error("boom");
                                    }),
               std::runtime_error);
  auto g = state::unlocked_vault(state::Activity::Unchanged);
  ASSERT_TRUE(g);
  // Changes are not rolled back: a body that fails halfway leaves what it had already written.
  EXPECT_EQ((*g)->seenSeq, 9u);  // what the failed body left
}

TEST_F(VaultStateTest, ClockInMilliseconds) {
  // A time before the epoch becomes 0 and does not wrap to a huge unsigned number. Nanoseconds are
  // cut, not rounded: 999999 ns add 0 ms, and 123456789 ns add 123.
  EXPECT_EQ(state::ms_since_epoch(-1, 999999999), 0u);
  EXPECT_EQ(state::ms_since_epoch(0, 0), 0u);
  EXPECT_EQ(state::ms_since_epoch(1, 999999), 1000u);
  EXPECT_EQ(state::ms_since_epoch(1700000000, 123456789), 1700000000123u);
  EXPECT_GT(state::now_ms(), 1700000000000u);
}

TEST_F(VaultStateTest, ServerOverrideLengths) {
  // Lengths from 1 to 120 are accepted. The empty text and 121 characters are ignored without an
  // error, so the selection stays unset until the call with 120.
  sync::set_server_override("");
  EXPECT_FALSE(state::lock_vault_state()->selectedServer);
  sync::set_server_override(std::string(121, 's'));
  EXPECT_FALSE(state::lock_vault_state()->selectedServer);
  sync::set_server_override(std::string(120, 's'));
  EXPECT_EQ(state::lock_vault_state()->selectedServer, std::string(120, 's'));
  // Blanks are kept, since an id is stored exactly as given.
  sync::set_server_override(" x ");
  EXPECT_EQ(state::lock_vault_state()->selectedServer, " x ");
}

TEST_F(VaultStateTest, CurrentServerWithASelectionNeverAsksTheAgent) {
  ::setenv("AGENT_SOCKET", "/nonexistent/agent.sock", 1);
  // The socket path set above leads nowhere, so asking the agent could not produce "mine".
  sync::set_server_override("mine");
  EXPECT_EQ(sync::current_server_id(), "mine");
}

TEST_F(VaultStateTest, CurrentServerFromTheAgentList) {
  test_support::DevAgent agent;
  ASSERT_TRUE(agent.ready());
  // A fresh world lists one connected server, "dev"; a connected later one loses to it.
  agent.control({{"op", "server_put"}, {"id", "s2"}, {"url", "https://two.test"}, {"label", "Two"}, {"connected", true}});
  EXPECT_EQ(sync::current_server_id(), "dev");
  // The choice is stored as the selection. Later calls would return it without asking, which is
  // why it is reset before each new situation below.
  EXPECT_EQ(state::lock_vault_state()->selectedServer, "dev");

  // Neither connected: the first listed.
  state::lock_vault_state()->selectedServer.reset();
  agent.control({{"op", "server_put"}, {"id", "dev"}, {"url", "https://dev.test"}, {"label", "Dev"}, {"connected", false}});
  agent.control({{"op", "server_put"}, {"id", "s2"}, {"url", "https://two.test"}, {"label", "Two"}, {"connected", false}});
  EXPECT_EQ(sync::current_server_id(), "dev");

  // None at all.
  state::lock_vault_state()->selectedServer.reset();
  agent.control({{"op", "server_remove"}, {"id", "dev"}});
  agent.control({{"op", "server_remove"}, {"id", "s2"}});
  EXPECT_EQ(sync::current_server_id().error(), "This computer is not connected to any Telvar server yet.");
  // A failed lookup stores nothing, so the next call asks the agent again, as the last step of
  // this test relies on.
  EXPECT_FALSE(state::lock_vault_state()->selectedServer);

  // An agent failure is answered unchanged.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/servers"}, {"kind", "status"}, {"status", 503},
                 {"error", "Agent busy."}, {"times", 1}});
  EXPECT_EQ(sync::current_server_id().error(), "Agent busy.");
}

// A window shell with no windows on which each action succeeds. It is there because starting the
// threads requires a shell; the callbacks below ignore what they are handed.
struct NoShell : state::WindowShell {
  bool has_window(std::string_view) override { return false; }
  std::expected<void, std::string> unminimize(std::string_view) override { return {}; }
  std::expected<void, std::string> show(std::string_view) override { return {}; }
  std::expected<void, std::string> focus(std::string_view) override { return {}; }
  std::expected<void, std::string> build(const state::WindowSpec&) override { return {}; }
};

TEST_F(VaultStateTest, BackgroundThreadsStartOnceInOrder) {
  std::vector<int> started;
  // Registered as 3, 0, 2 but started as 0, 2, 3: the order comes from BackgroundThread.
  state::register_background_thread(state::BackgroundThread::AutoLockWatcher, [&](state::AppHandle&) { started.push_back(3); });
  state::register_background_thread(state::BackgroundThread::PasskeySocket, [&](state::AppHandle&) { started.push_back(0); });
  state::register_background_thread(state::BackgroundThread::ExtensionRelay, [&](state::AppHandle&) { started.push_back(2); });
  NoShell shell;
  state::start_background_threads(shell);
  // The second call must add nothing; if it started them again, the list would hold six entries.
  state::start_background_threads(shell);
  EXPECT_EQ(started, (std::vector<int>{0, 2, 3}));
}

}  // namespace

}  // namespace vault_state_test
