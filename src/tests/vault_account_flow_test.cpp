// A person's first day against the development agent with a private Secret
// Service: set up, save, lock, unlock with the recovery phrase, join a second
// computer from the Emergency Kit, refresh, and owner unlock with a test key
// store and polkit.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent_state.hpp"
#include "../../vault-native/tests/swtpm.hpp"
#include "commands/dispatch.hpp"
#include "computers.hpp"
#include "vault/state/agent.hpp"
#include "vault/state/data_dirs.hpp"
#include "vault/state/desktop.hpp"
#include "vault/account/backups.hpp"
#include "vault/account/devices.hpp"
#include "vault/sharing/vaults.hpp"
#include "vault/items/item_edit.hpp"
#include "vault/items/settings.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/state/device_key.hpp"
#include "vault/state/device_store.hpp"
#include "vault/state/log.hpp"
#include "vault/account/open.hpp"
#include "vault/records/sync.hpp"
#include "vault/account/refresh.hpp"
#include "vault/sync/place_edit.hpp"
#include "vault/sync/save.hpp"
#include "vault/account/setup.hpp"
#include "vault/account/unlock.hpp"
#include "vault/extension/passkeys.hpp"
#include "owner_double.hpp"
#include "vault_core/b64.hpp"
#include "vault/sync/servers.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_core/random.hpp"
#include "vault_core/verified.hpp"
#include "vault_fixture.hpp"
#include "vault_native/auth.hpp"
#include "vault_native/backends.hpp"
#include "vault_native/enclave.hpp"
#include "vault_native/keychain.hpp"

namespace vault_account_flow_test {

namespace {

using namespace vault;
namespace fs = std::filesystem;
namespace native = vault_native;
using vault_core::SecureString;
using test_support::Computer;
using test_support::temp_dir;

constexpr std::string_view kWrongPair = "That master password and Secret Key don't unlock this account.";

std::set<std::string> titles() {
  std::set<std::string> out;
  auto guard = state::unlocked_vault(state::Activity::Unchanged);
  if (!guard) return out;
  for (const auto& [vault, meta] : (*guard)->device().metas) {
    for (const auto& item : (*guard)->session().items(vault)) {
      if (!item.resolved.deleted) out.insert(std::string(item.resolved.item.title()));
    }
  }
  return out;
}

bool is_unlocked() { return state::lock_vault_state()->unlocked.has_value(); }

std::string only_vault_of(const state::UnlockedVault& v) { return v.device().metas.begin()->first; }

void save_login(const std::string& title) {
  auto saved = state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) {
    return sync::save_items(v, {test_support::login(only_vault_of(v), title, "ann", "pw-" + title)});
  });
  ASSERT_TRUE(saved) << saved.error();
}

class AccountFlowTest : public test_support::ComputersTest {
 protected:
  static std::expected<Json, std::string> unlock(std::string_view text, std::optional<std::string> key = {}) {
    std::optional<SecureString> typed;
    if (key) typed.emplace(*key);
    return account::unlock_with_password(SecureString(text), std::move(typed));
  }
  static std::string account_id() {
    auto file = state::load_device_file();
    return file && *file ? (*file)->account.accountId : std::string();
  }
};

}  // namespace

TEST_F(AccountFlowTest, SetUpSaveLockAndUnlockWithTheRecoveryPhrase) {
  Computer mac;
  auto before = unlock("any text");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), account::kNotSetUp);

  auto made = account::setup_account();
  ASSERT_TRUE(made) << made.error();
  const std::string phrase = (*made)["recoveryPhrase"];
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 11);
  EXPECT_TRUE((*made)["server"].is_null());
  EXPECT_EQ((*made)["device"], state::computer_name());
  EXPECT_EQ((*made)["touchId"], false);
  EXPECT_EQ((*made)["touchIdError"], state::kKeyServiceNotInstalled);
  EXPECT_TRUE((*made)["createdAt"].is_number_unsigned());

  auto file = state::load_device_file();
  ASSERT_TRUE(file && *file);
  const auto& f = **file;
  EXPECT_FALSE(f.homeServer);
  EXPECT_EQ(f.record.platform, state::kPlatformName);
  EXPECT_EQ(f.key.kind, records::KeyForm::Kind::Software);
  ASSERT_EQ(f.metas.size(), 1u);
  ASSERT_EQ(f.grants.size(), 1u);
  {
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->server_id(), "local");
    auto rows = sync::vault_rows(**guard);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "Personal");
    EXPECT_EQ(rows[0].details.places, std::vector<std::string>{"local"});
  }
  EXPECT_EQ(native::secret_exists(account::kSecretKeyService, f.account.accountId, true), true);

  auto again = account::setup_account();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), account::kAlreadySetUp);

  save_login("Bank");
  state::lock_vault();
  EXPECT_TRUE(titles().empty());

  // A phrase typed loosely: upper case, numbers, extra spaces.
  std::string loose = "  1. ";
  for (char c : phrase) loose += c == ' ' ? std::string("   ") : std::string(1, static_cast<char>(std::toupper(c)));
  auto opened = unlock(loose, "   ");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, (Json{{"canSwitchToOwner", false}, {"repairedOwnerUnlock", false}}));
  EXPECT_EQ(titles(), std::set<std::string>{"Bank"});
}

TEST_F(AccountFlowTest, WrongTextsAndAMissingKeychainItem) {
  Computer mac;
  auto made = account::setup_account();
  ASSERT_TRUE(made) << made.error();
  const std::string phrase = (*made)["recoveryPhrase"];
  const std::string account = account_id();
  state::lock_vault();

  // A password that is not the phrase: the key comes from the keychain.
  auto wrong = unlock("correct horse battery");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kWrongPair);
  // A phrase whose last word is not its check word.
  std::string bad = phrase.substr(0, phrase.rfind(' ')) + (phrase.ends_with(" abandon") ? " ability" : " abandon");
  auto bad_check = unlock(bad);
  ASSERT_FALSE(bad_check);
  EXPECT_NE(bad_check.error(), kWrongPair);
  // A typed key that does not read.
  auto bad_key = unlock(phrase, "KM1-nonsense");
  ASSERT_FALSE(bad_key);
  EXPECT_FALSE(is_unlocked());

  ASSERT_TRUE(native::platform::secret_delete(account::kSecretKeyService, account));
  auto gone = unlock("correct horse battery");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), account::kSecretKeyGone);
  EXPECT_FALSE(is_unlocked());

  // The phrase alone still opens, and puts the missing key back.
  auto opened = unlock(phrase);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(native::secret_exists(account::kSecretKeyService, account, true), true);
  auto stored = native::platform::secret_get(account::kSecretKeyService, account);
  ASSERT_TRUE(stored && *stored);
  auto key = vault_core::SecretKey::parse(std::string_view(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size()));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, vault_core::secret_key::phrase_secret_key(phrase));

  // A key in the keychain that is not text.
  state::lock_vault();
  const std::uint8_t junk[] = {0x4b, 0xff, 0x4d};
  ASSERT_TRUE(native::platform::secret_put(account::kSecretKeyService, account, junk));
  auto not_text = unlock("correct horse battery");
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error(), "invalid utf-8 sequence of 1 bytes from index 1");
  // The phrase does not replace a key the keychain already holds.
  ASSERT_TRUE(unlock(phrase));
  auto kept = native::platform::secret_get(account::kSecretKeyService, account);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->size(), 3u);
  // A typed key is always kept.
  state::lock_vault();
  const std::string display(vault_core::secret_key::phrase_secret_key(phrase).display().view());
  ASSERT_TRUE(unlock(phrase, " " + display + " "));
  auto typed = native::platform::secret_get(account::kSecretKeyService, account);
  ASSERT_TRUE(typed && *typed);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>((*typed)->data()), (*typed)->size()), display);
}

TEST_F(AccountFlowTest, JoinFromTheEmergencyKitAndRefresh) {
  Computer first;
  first.agent->control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"}, {"connected", true}});
  first.agent->control({{"op", "server_put"}, {"id", "s2"}, {"url", "https://two.test"}, {"label", "Two"}, {"connected", true}});
  auto made = account::setup_account();
  ASSERT_TRUE(made) << made.error();
  const std::string phrase = (*made)["recoveryPhrase"];

  // The account and its vault go to the server One; then an item is saved.
  {
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    ASSERT_TRUE(guard);
    auto& v = **guard;
    auto sent = state::agent_server_send("s1", test_support::account_put_frame(v));
    ASSERT_TRUE(sent) << sent.error();
    auto put = sync::put_vault_on_server(v, only_vault_of(v), {"local", "https://one.test"}, {});
    ASSERT_TRUE(put) << put.error();
  }
  save_login("Bank");
  // The first computer's record stays in the test while the second one runs.
  std::optional<state::UnlockedVault> first_vault;
  first_vault.swap(state::lock_vault_state()->unlocked);

  Computer second(first.agent->db());
  // The server Two holds no account for this person.
  sync::set_server_override("s2");
  auto no_account = account::join_with_emergency_kit(SecureString(phrase), std::nullopt);
  ASSERT_FALSE(no_account);
  EXPECT_EQ(no_account.error(), account::kServerHasNoAccount);
  sync::set_server_override("s1");
  auto older = account::join_with_emergency_kit(SecureString("a master password"), SecureString("  "));
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(), account::kOlderKitNeedsKey);
  auto dir = state::device_dir();
  ASSERT_TRUE(dir);
  EXPECT_FALSE(fs::exists(*dir / "device.json"));

  auto joined = account::join_with_emergency_kit(SecureString(phrase), std::nullopt);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ((*joined)["touchId"], false);
  EXPECT_EQ((*joined)["touchIdError"], state::kKeyServiceNotInstalled);
  EXPECT_EQ(titles(), std::set<std::string>{"Bank"});
  auto file = state::load_device_file();
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->homeServer, "s1");
  EXPECT_TRUE((*file)->grants.empty());
  const std::string second_device = (*file)->deviceId;
  EXPECT_NE(second_device, first_vault->device().deviceId);
  auto state = test_support::state_values("s1", 0, false);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["devices"].size(), 2u);
  EXPECT_EQ(account::join_with_emergency_kit(SecureString(phrase), std::nullopt).error(), account::kAlreadySetUp);

  // A change made on the first computer reaches the second at its refresh.
  first.use();
  auto saved = sync::save_items(*first_vault, {test_support::login(only_vault_of(*first_vault), "Mail", "ann", "pw")});
  ASSERT_TRUE(saved) << saved.error();
  second.use();
  int backups_run = 0;
  state::register_after_install(state::AfterInstall::AutoBackup, [&] { ++backups_run; });
  auto refreshed = account::refresh_vault();
  state::register_after_install(state::AfterInstall::AutoBackup, nullptr);
  EXPECT_EQ(backups_run, 1);  // the due automatic backup runs with each refresh
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ((*refreshed)["locked"], false);
  EXPECT_EQ((*refreshed)["localOnly"], false);
  EXPECT_EQ((*refreshed)["connected"], true);
  EXPECT_EQ((*refreshed)["outbox"], 0);
  EXPECT_TRUE((*refreshed)["lastError"].is_null());
  EXPECT_EQ(titles(), (std::set<std::string>{"Bank", "Mail"}));

  // The account replaced on the server from elsewhere: the vault locks with the reason.
  first.agent->control({{"op", "reset_account"}, {"server", "s1"}});
  auto reset = account::refresh_vault();
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(*reset, (Json{{"locked", true}}));
  EXPECT_FALSE(is_unlocked());
  EXPECT_EQ(state::lock_vault_state()->lockedBecause, account::kResetFromAnotherDevice);
  EXPECT_EQ(*account::refresh_vault(), (Json{{"locked", true}}));
}

// Two computers keep Work at the home server and at Two. B's save reaches Two
// only; A removes Two before B has refreshed; B locks and opens again: the
// item is there, because A read Two before dropping it.
TEST_F(AccountFlowTest, RemovingAPlaceKeepsAnotherComputersSaveThatReachedOnlyIt) {
  Computer a;
  a.agent->control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"}, {"connected", true}});
  a.agent->control({{"op", "server_put"}, {"id", "s2"}, {"url", "https://two.test"}, {"label", "Two"}, {"connected", true}});
  auto made = account::setup_account();
  ASSERT_TRUE(made) << made.error();
  const std::string phrase = (*made)["recoveryPhrase"];
  std::string vault;
  {
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    ASSERT_TRUE(guard);
    vault = only_vault_of(**guard);
  }
  ASSERT_TRUE(sync::add_place(vault, "https://one.test"));
  ASSERT_TRUE(sync::add_place(vault, "https://two.test"));
  ASSERT_TRUE(sync::remove_place(vault, "local"));
  std::optional<state::UnlockedVault> a_vault;
  a_vault.swap(state::lock_vault_state()->unlocked);

  Computer b(a.agent->db());
  sync::set_server_override("s1");
  auto joined = account::join_with_emergency_kit(SecureString(phrase), std::nullopt);
  ASSERT_TRUE(joined) << joined.error();
  // B's push to the home server fails; Two takes the save.
  b.agent->control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"status", 503},
                    {"error", "The server is busy."}, {"times", 1}});
  save_login("Bank");
  std::optional<state::UnlockedVault> b_vault;
  b_vault.swap(state::lock_vault_state()->unlocked);

  // A, not refreshed since, removes Two.
  a.use();
  state::lock_vault_state()->unlocked.swap(a_vault);
  auto removed = sync::remove_place(vault, "https://two.test");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(titles(), std::set<std::string>{"Bank"});
  state::lock_vault_state()->unlocked.reset();

  // B opens again from its Emergency Kit words.
  b.use();
  b_vault.reset();
  auto opened = unlock(phrase);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(titles(), std::set<std::string>{"Bank"});
}

// B restores a deleted item while A, not refreshed since, purges it: on both
// computers, after a refresh and after opening again, the item is live with
// its fields.
TEST_F(AccountFlowTest, ARestoreRacingAPurgeKeepsTheItem) {
  Computer a;
  a.agent->control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"}, {"connected", true}});
  auto made = account::setup_account();
  ASSERT_TRUE(made) << made.error();
  const std::string phrase = (*made)["recoveryPhrase"];
  std::string vault;
  {
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    ASSERT_TRUE(guard);
    vault = only_vault_of(**guard);
  }
  ASSERT_TRUE(sync::add_place(vault, "https://one.test"));
  ASSERT_TRUE(sync::remove_place(vault, "local"));
  records::SaveArgs old;
  old.vault = vault;
  old.kind = vault_core::item::Kind::Login;
  old.fields = {{"title", SecureString("Old"), std::nullopt}, {"password", SecureString("pw"), std::nullopt}};
  auto saved = items::save_item(old);
  ASSERT_TRUE(saved) << saved.error();
  const std::string id = (*saved)["id"];
  old.item = id;
  old.delete_ = true;
  ASSERT_TRUE(items::save_item(old));
  std::optional<state::UnlockedVault> a_vault;
  a_vault.swap(state::lock_vault_state()->unlocked);

  Computer b(a.agent->db());
  sync::set_server_override("s1");
  ASSERT_TRUE(account::join_with_emergency_kit(SecureString(phrase), std::nullopt));
  old.delete_ = false;
  auto restored = items::save_item(old);
  ASSERT_TRUE(restored) << restored.error();

  a.use();
  std::optional<state::UnlockedVault> b_vault;
  b_vault.swap(state::lock_vault_state()->unlocked);
  state::lock_vault_state()->unlocked.swap(a_vault);
  ASSERT_TRUE(items::purge_item(vault, id));

  auto live_with_fields = [&] {
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    if (!guard) return false;
    auto entry = (*guard)->session().item(vault, id);
    return entry && !entry->resolved.deleted && entry->resolved.item.get("password") == std::optional<std::string_view>("pw");
  };
  ASSERT_TRUE(account::refresh_vault());
  EXPECT_TRUE(live_with_fields());
  state::lock_vault_state()->unlocked.reset();

  b.use();
  state::lock_vault_state()->unlocked.swap(b_vault);
  ASSERT_TRUE(account::refresh_vault());
  EXPECT_TRUE(live_with_fields());
  state::lock_vault();
  auto opened = unlock(phrase);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(live_with_fields());
}

// A changes the default username and B the generator length, neither having
// read the other's change: after refreshes and after opening again, both
// computers have both.
TEST_F(AccountFlowTest, SettingsChangedOnTwoComputersBothStand) {
  Computer a;
  a.agent->control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"}, {"connected", true}});
  auto made = account::setup_account();
  ASSERT_TRUE(made) << made.error();
  const std::string phrase = (*made)["recoveryPhrase"];
  std::string vault;
  {
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    ASSERT_TRUE(guard);
    vault = only_vault_of(**guard);
  }
  ASSERT_TRUE(sync::add_place(vault, "https://one.test"));
  ASSERT_TRUE(sync::remove_place(vault, "local"));
  auto set = [](std::string user, std::optional<std::uint32_t> length) {
    return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<void, std::string> {
      auto prefs = sync::load_prefs(v);
      std::optional<vault_core::generator::Options> gen = prefs.gen;
      if (length) {
        gen = gen.value_or(vault_core::generator::Options{});
        gen->length = *length;
      }
      return items::set_prefs(v, user.empty() ? prefs.defaultUsername : user, gen, prefs.recent);
    });
  };
  ASSERT_TRUE(set("first", std::nullopt));
  std::optional<state::UnlockedVault> a_vault;
  a_vault.swap(state::lock_vault_state()->unlocked);

  Computer b(a.agent->db());
  sync::set_server_override("s1");
  ASSERT_TRUE(account::join_with_emergency_kit(SecureString(phrase), std::nullopt));
  ASSERT_TRUE(set("", 31));
  std::optional<state::UnlockedVault> b_vault;
  b_vault.swap(state::lock_vault_state()->unlocked);

  a.use();
  state::lock_vault_state()->unlocked.swap(a_vault);
  ASSERT_TRUE(set("ann", std::nullopt));
  auto both = [] {
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    if (!guard) return false;
    const auto prefs = sync::load_prefs(**guard);
    return prefs.defaultUsername == "ann" && prefs.gen && prefs.gen->length == 31u;
  };
  ASSERT_TRUE(account::refresh_vault());
  EXPECT_TRUE(both());
  state::lock_vault_state()->unlocked.reset();

  b.use();
  state::lock_vault_state()->unlocked.swap(b_vault);
  ASSERT_TRUE(account::refresh_vault());
  EXPECT_TRUE(both());
  state::lock_vault();
  ASSERT_TRUE(unlock(phrase));
  EXPECT_TRUE(both());
}

// A move whose removal from the old vault times out twice (the agent stores
// it late): the copy stays; after a refresh and after opening again the item
// is live once, in the vault it was moved to.
TEST_F(AccountFlowTest, AMoveOfUnknownOutcomeLosesNothingAfterOpeningAgain) {
  Computer mac;
  mac.agent->control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"}, {"connected", true}});
  auto made = account::setup_account();
  ASSERT_TRUE(made) << made.error();
  const std::string phrase = (*made)["recoveryPhrase"];
  std::string personal;
  {
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    ASSERT_TRUE(guard);
    personal = only_vault_of(**guard);
  }
  ASSERT_TRUE(sync::add_place(personal, "https://one.test"));
  ASSERT_TRUE(sync::remove_place(personal, "local"));
  std::string work;
  {
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    ASSERT_TRUE(guard);
    records::VaultArgs args;
    args.name = "Work";
    auto created = sharing::create_vault(**guard, args);
    ASSERT_TRUE(created) << created.error();
    work = (*created)["id"];
  }
  // Into Personal by name: with two vaults, "the only vault" is whichever id sorts first.
  {
    auto saved = state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) {
      return sync::save_items(v, {test_support::login(personal, "Bank", "ann", "pw-Bank")});
    });
    ASSERT_TRUE(saved) << saved.error();
  }
  std::string id;
  {
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    ASSERT_TRUE(guard);
    id = (*guard)->session().items(personal).front().id;
  }
  mac.agent->control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "slow"}, {"delayMs", 12000},
                      {"skip", 1}, {"times", 2}});
  auto moved = items::move_item(personal, id, work);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().starts_with("The item was copied to \"Work\" but is still in \"Personal\" too")) << moved.error();

  auto live_in = [&] {
    std::vector<std::string> out;
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    if (!guard) return out;
    for (const auto& vault : {personal, work}) {
      for (const auto& e : (*guard)->session().items(vault)) {
        if (!e.resolved.deleted && e.resolved.item.title() == "Bank") out.push_back(vault);
      }
    }
    return out;
  };
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(account::refresh_vault());
  EXPECT_EQ(live_in(), std::vector<std::string>{work});
  state::lock_vault();
  ASSERT_TRUE(unlock(phrase));
  EXPECT_EQ(live_in(), std::vector<std::string>{work});
}

TEST_F(AccountFlowTest, JoinNeedsAServer) {
  Computer mac;
  mac.agent->control({{"op", "server_remove"}, {"id", "dev"}});
  auto joined = account::join_with_emergency_kit(SecureString("any text at all"), std::nullopt);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), account::kJoinNeedsServer);
  // Without the agent too: the same text, not the agent's.
  mac.agent.reset();
  joined = account::join_with_emergency_kit(SecureString("any text at all"), std::nullopt);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), account::kJoinNeedsServer);
}

TEST_F(AccountFlowTest, RefreshOfALocalVault) {
  Computer mac;
  ASSERT_TRUE(account::setup_account());
  // Another account named by the local copy is no reset.
  auto r = account::refresh_vault();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["localOnly"], true);
  EXPECT_EQ((*r)["connected"], false);
  EXPECT_TRUE(is_unlocked());

  // The agent gone: the refresh fails and the vault stays open.
  mac.agent.reset();
  auto down = account::refresh_vault();
  EXPECT_FALSE(down);
  EXPECT_TRUE(is_unlocked());
}

// The data folder on a read-only file system: the vault opens and reads; what
// it cannot write says so.
TEST_F(AccountFlowTest, AReadOnlyDataFolderOpensToRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "a read-only mount of its own needs root";
  Computer mac;
  auto made = account::setup_account();
  ASSERT_TRUE(made) << made.error();
  const std::string phrase = (*made)["recoveryPhrase"];
  save_login("Bank");
  state::lock_vault();

  // A mount namespace of this test process only.
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const fs::path data = mac.home / ".local" / "share" / "Telvar";
  ASSERT_EQ(::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, data.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  auto opened = unlock(phrase);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(titles(), std::set<std::string>{"Bank"});
  auto written = account::save_backup_settings(account::load_backup_settings());
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("Read-only file system"), std::string::npos) << written.error();
  // A save the places took is saved although the device file cannot be
  // written: answering an error would bring a retry and a second copy.
  save_login("Mail");
  EXPECT_EQ(titles(), (std::set<std::string>{"Bank", "Mail"}));
  // A vault whose key cannot be kept is not made.
  {
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    ASSERT_TRUE(guard);
    auto& v = **guard;
    records::VaultArgs args;
    args.name = "Work";
    auto created = sharing::create_vault(v, args);
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().find("Read-only file system"), std::string::npos) << created.error();
    EXPECT_EQ(sync::vault_rows(v).size(), 1u);
    EXPECT_EQ(vault_core::session::session_vault_ids(v.session()).size(), 1u);
  }
  ::umount2(data.c_str(), MNT_DETACH);
}

TEST_F(AccountFlowTest, OpeningWithoutTheAgentAndADeletedVault) {
  Computer mac;
  auto made = account::setup_account();
  ASSERT_TRUE(made) << made.error();
  save_login("Bank");
  state::lock_vault();
  const std::string phrase = (*made)["recoveryPhrase"];
  auto agent_socket = mac.agent->socket();
  ::setenv("AGENT_SOCKET", "/nonexistent/agent.sock", 1);
  logs.clear();
  ASSERT_TRUE(unlock(phrase));
  EXPECT_TRUE(titles().empty());
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs.front().starts_with("[vault] opening without the agent's copy: ")) << logs.front();

  // A state that marks the vault deleted: its revisions and key are dropped.
  ::setenv("AGENT_SOCKET", agent_socket.c_str(), 1);
  auto guard = state::unlocked_vault(state::Activity::Unchanged);
  ASSERT_TRUE(guard);
  auto& v = **guard;
  const std::string vault = only_vault_of(v);
  auto state = test_support::state_values("local", 0, false);
  ASSERT_TRUE(state);
  ASSERT_EQ((*state)["revisions"].size(), 1u);
  account::ingest_agent_state(v, *state);
  EXPECT_EQ(v.session().items(vault).size(), 1u);
  // "seq" lower than the one seen leaves it as it is.
  const auto seen = v.seenSeq;
  Json older = *state;
  older["seq"] = 0;
  account::ingest_agent_state(v, older);
  EXPECT_EQ(v.seenSeq, seen);

  auto key = v.session().vault_key(vault);
  ASSERT_TRUE(key);
  auto deleted = vault_core::vault_key::sign_meta(vault, 2, "Personal", true, 1, key->second.view(), {},
                                                  v.session().account_public().accountId, v.session().account_keyset());
  ASSERT_TRUE(deleted);
  Json marked = *state;
  marked["vaults"] = Json::array({records::vault_meta_to_value(*deleted)});
  account::ingest_agent_state(v, marked);
  EXPECT_TRUE(v.session().items(vault).empty());
  EXPECT_FALSE(v.session().vault_key(vault));
}

TEST_F(AccountFlowTest, OwnerUnlockThroughTheKeyStoreAndPolkit) {
  const fs::path keys = temp_dir("vault-flow-keys");
  auto old_store = native::set_enclave_backend(native::backends::software_key_store(keys));
  const fs::path pkcheck = keys / "pkcheck";
  auto use_pkcheck = [&](int status) {
    std::ofstream(pkcheck) << "#!/bin/sh\nexit " << status << "\n";
    fs::permissions(pkcheck, fs::perms::owner_all);
    return native::set_owner_verifier(native::backends::program_verifier(pkcheck.string()));
  };
  auto old_verifier = use_pkcheck(0);
  state::reset_enclave_capabilities();
  {
    Computer mac;
    auto made = account::setup_account();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)["touchId"], true);
    EXPECT_TRUE((*made)["touchIdError"].is_null());
    auto file = state::load_device_file();
    ASSERT_TRUE(file && *file);
    EXPECT_EQ((*file)->unlock, records::UnlockMode::Owner);
    // Only owner unlock lives in the key store; the device key is sealed in the file.
    EXPECT_EQ((*file)->key.kind, records::KeyForm::Kind::Software);
    const std::string device = (*file)->deviceId;
    save_login("Bank");
    state::lock_vault();

    // Through the commands the window calls: the code comes with the failure.
    auto answer = [](const char* command, Json args) {
      auto out = app::invoke_outcome(command, std::move(args));
      return std::tuple(out.ok, out.text, out.code);
    };
    EXPECT_EQ(answer("vault_unlock_device", {{"mode", "embedded"}}),
              std::tuple(false, std::string(account::kEmbeddedUnavailable), state::ErrorCode::EmbeddedUnavailable));
    ASSERT_TRUE(account::unlock_with_touch_id(false));
    EXPECT_EQ(titles(), std::set<std::string>{"Bank"});
    state::lock_vault();

    use_pkcheck(3);
    EXPECT_EQ(answer("vault_unlock_touchid", Json::object()),
              std::tuple(false, std::string("Touch ID was cancelled or failed."), state::ErrorCode::Cancelled));
    use_pkcheck(0);

    ASSERT_TRUE(native::EnclaveKey::delete_key(state::owner_unlock_key_name(device)));
    EXPECT_EQ(answer("vault_unlock_touchid", Json::object()),
              std::tuple(false, std::string(account::kOwnerKeyGone), state::ErrorCode::Plain));

    // A password unlock makes the owner key anew, after a side copy.
    auto opened = unlock((*made)["recoveryPhrase"].get<std::string>());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, (Json{{"canSwitchToOwner", false}, {"repairedOwnerUnlock", true}}));
    auto dir = state::device_dir();
    ASSERT_TRUE(dir);
    bool side_copy = false;
    for (const auto& e : fs::directory_iterator(*dir)) {
      side_copy |= e.path().filename().string().starts_with("device.json.bak-");
    }
    EXPECT_TRUE(side_copy);
    state::lock_vault();
    ASSERT_TRUE(account::unlock_with_touch_id(false));
    EXPECT_EQ(titles(), std::set<std::string>{"Bank"});

    // Owner unlock off: the texts of a computer without it.
    auto off = state::load_device_file();
    ASSERT_TRUE(off && *off);
    (*off)->touchId.reset();
    ASSERT_TRUE(state::save_device_file(**off));
    EXPECT_EQ(account::unlock_with_touch_id(false).error().text, account::kTouchIdOff);
  }
  native::set_owner_verifier(old_verifier);
  native::set_enclave_backend(old_store);
  state::reset_enclave_capabilities();
  fs::remove_all(keys);
}

// A passkey sign-in while the vault is locked unlocks it with a prompt that
// names the site, not only "unlock your vault".
TEST_F(AccountFlowTest, LockedPasskeySignInNamesTheSiteInTheUnlockPrompt) {
  const fs::path keys = temp_dir("vault-flow-keys");
  auto old_store = native::set_enclave_backend(native::backends::software_key_store(keys));
  state::reset_enclave_capabilities();
  {
    test_support::OwnerScope owner;
    Computer mac;
    auto made = account::setup_account();
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ((*made)["touchId"], true);
    state::lock_vault();
    const Json request = {{"op", "assert"},
                          {"rpId", "example.com"},
                          {"clientDataHash", vault_core::b64::encode_url(vault_core::Bytes(32, 7))}};
    const Json reply = extension::passkey_reply_for_line(nullptr, request.dump() + "\n");
    EXPECT_EQ(reply, (Json{{"error", "Telvar Vault has no passkey for example.com."}}));
    EXPECT_EQ(owner.owner->reasons(), std::vector<std::string>{"unlock your vault to sign in to example.com"});
    EXPECT_TRUE(state::unlocked_vault(state::Activity::Unchanged));
  }
  native::set_enclave_backend(old_store);
  state::reset_enclave_capabilities();
  fs::remove_all(keys);
}

TEST_F(AccountFlowTest, LostPlatformDeviceKeyIsReplacedWhenTheRecoveryWordsOpen) {
  const fs::path keys = temp_dir("vault-flow-keys");
  auto old_store = native::set_enclave_backend(native::backends::software_key_store(keys));
  const fs::path pkcheck = keys / "pkcheck";
  std::ofstream(pkcheck) << "#!/bin/sh\nexit 0\n";
  fs::permissions(pkcheck, fs::perms::owner_all);
  auto old_verifier = native::set_owner_verifier(native::backends::program_verifier(pkcheck.string()));
  state::reset_enclave_capabilities();
  {
    Computer mac;
    auto made = account::setup_account();
    ASSERT_TRUE(made) << made.error();
    const std::string phrase = (*made)["recoveryPhrase"];
    // As an earlier version left it: the device signing key in the key store.
    auto legacy_id = vault_core::random::uuid();
    ASSERT_TRUE(legacy_id);
    const std::string legacy = *legacy_id;
    {
      auto guard = state::unlocked_vault(state::Activity::Unchanged);
      ASSERT_TRUE(guard);
      auto& v = **guard;
      auto key = native::EnclaveKey::create(state::device_sign_key_name(legacy), native::EnclaveAccess::PrivateKeyUsage);
      ASSERT_TRUE(key);
      auto pub = key->public_key_sec1();
      ASSERT_TRUE(pub);
      auto record = vault_core::DeviceRecord::certify(v.session().account_keyset(), legacy,
                                                      v.session().account_public().accountId, *pub, "Old",
                                                      std::string(state::kPlatformName), 1);
      ASSERT_TRUE(record);
      records::DeviceFile file = v.device();
      file.deviceId = legacy;
      file.record = std::move(*record);
      file.key = records::KeyForm{records::KeyForm::Kind::Enclave, {}};
      ASSERT_TRUE(state::save_device_file(file));
    }
    state::lock_vault();
    ASSERT_TRUE(unlock(phrase));
    save_login("Bank");  // signed by the key store's key
    state::lock_vault();

    // The key store loses it (a cleared TPM): the words still open the vault.
    ASSERT_TRUE(native::EnclaveKey::delete_key(state::device_sign_key_name(legacy)));
    auto opened = unlock(phrase);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(titles(), std::set<std::string>{"Bank"});
    auto file = state::load_device_file();
    ASSERT_TRUE(file && *file);
    const std::string renewed = (*file)->deviceId;
    EXPECT_NE(renewed, legacy);
    EXPECT_EQ((*file)->record.deviceId, renewed);
    EXPECT_EQ((*file)->key.kind, records::KeyForm::Kind::Software);
    ASSERT_EQ((*file)->formerRecords.size(), 1u);
    EXPECT_EQ((*file)->formerRecords[0].deviceId, legacy);
    save_login("Mail");
    state::lock_vault();

    // The new device is kept: the next unlock makes nothing new.
    ASSERT_TRUE(unlock(phrase));
    EXPECT_EQ(titles(), (std::set<std::string>{"Bank", "Mail"}));
    auto again = state::load_device_file();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->deviceId, renewed);
    // Owner unlock can be turned on again for the new device.
    EXPECT_TRUE(account::set_touch_id(true));
    state::lock_vault();
    ASSERT_TRUE(account::unlock_with_touch_id(false));
    EXPECT_EQ(titles(), (std::set<std::string>{"Bank", "Mail"}));
  }
  native::set_owner_verifier(old_verifier);
  native::set_enclave_backend(old_store);
  state::reset_enclave_capabilities();
  fs::remove_all(keys);
}

// An earlier version made the device signing key in the TPM itself, and kept
// owner keys there with an empty authorization. At start the owner keys go;
// the signing key keeps signing while that TPM works, and once the TPM is
// cleared the recovery words make a new device key.
TEST_F(AccountFlowTest, AnEarlierTpmSigningKeySignsWhileItsTpmWorks) {
  std::string error;
  auto tpm = native::test_support::Swtpm::start(error);
  ASSERT_TRUE(tpm) << error;
  {
    Computer mac;
    auto made = account::setup_account();
    ASSERT_TRUE(made) << made.error();
    const std::string phrase = (*made)["recoveryPhrase"];
    auto base = state::app_support_dir();
    ASSERT_TRUE(base);
    const fs::path folder = *base / "vault" / "mac";
    auto legacy_id = vault_core::random::uuid();
    ASSERT_TRUE(legacy_id);
    const std::string legacy = *legacy_id;
    {
      auto guard = state::unlocked_vault(state::Activity::Unchanged);
      ASSERT_TRUE(guard);
      auto& v = **guard;
      auto earlier = native::backends::tpm_key_store(
          tpm->tcti(), folder, [](const fs::path& path, vault_core::ByteView bytes) -> native::Result<void> {
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            return {};
          });
      auto sign = earlier->generate(state::device_sign_key_name(legacy), native::EnclaveAccess::PrivateKeyUsage, true);
      ASSERT_TRUE(sign) << sign.error().text();
      ASSERT_TRUE(earlier->adopt(**sign, state::device_sign_key_name(legacy)));
      auto owner = earlier->generate(state::owner_unlock_key_name(legacy), native::EnclaveAccess::UserPresence, true);
      ASSERT_TRUE(owner);
      ASSERT_TRUE(earlier->adopt(**owner, state::owner_unlock_key_name(legacy)));
      auto pub = (*sign)->public_key_sec1();
      ASSERT_TRUE(pub);
      auto record = vault_core::DeviceRecord::certify(v.session().account_keyset(), legacy,
                                                      v.session().account_public().accountId, *pub, "Old",
                                                      std::string(state::kPlatformName), 1);
      ASSERT_TRUE(record);
      records::DeviceFile file = v.device();
      file.deviceId = legacy;
      file.record = std::move(*record);
      file.key = records::KeyForm{records::KeyForm::Kind::Enclave, {}};
      ASSERT_TRUE(state::save_device_file(file));
    }
    state::lock_vault();
    const auto key_files = [&] {
      std::size_t n = 0;
      for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".tpmkey";
      return n;
    };
    ASSERT_EQ(key_files(), 2u);

    // As at the app's start, without the key service.
    EXPECT_FALSE(state::choose_platform_key_store(tpm->tcti(), false));
    EXPECT_EQ(key_files(), 1u);
    EXPECT_FALSE(state::enclave_can_keep());
    ASSERT_TRUE(unlock(phrase));
    save_login("Bank");  // signed in the TPM
    auto kept = state::load_device_file();
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->deviceId, legacy);
    EXPECT_EQ((*kept)->key.kind, records::KeyForm::Kind::Enclave);
    state::lock_vault();

    // The TPM is cleared: the words open the vault with a new device key.
    const std::string clear = "tpm2_clear -T " + tpm->tcti() + " -c p >/dev/null 2>&1";
    ASSERT_EQ(std::system(clear.c_str()), 0);
    auto opened = unlock(phrase);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, (Json{{"canSwitchToOwner", false}, {"repairedOwnerUnlock", false}}));
    EXPECT_EQ(titles(), std::set<std::string>{"Bank"});
    auto renewed = state::load_device_file();
    ASSERT_TRUE(renewed && *renewed);
    EXPECT_NE((*renewed)->deviceId, legacy);
    EXPECT_EQ((*renewed)->key.kind, records::KeyForm::Kind::Software);
    EXPECT_EQ(key_files(), 0u);
    save_login("Mail");
    state::lock_vault();
    EXPECT_FALSE(state::choose_platform_key_store(tpm->tcti(), false));
  }
}

TEST_F(AccountFlowTest, ReplacedDeviceKeyOnAHomeServerKeepsWhatTheOldOneSigned) {
  const fs::path keys = temp_dir("vault-flow-keys");
  auto old_store = native::set_enclave_backend(native::backends::software_key_store(keys));
  state::reset_enclave_capabilities();
  {
    Computer first;
    first.agent->control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"},
                          {"connected", true}});
    auto made = account::setup_account();
    ASSERT_TRUE(made) << made.error();
    const std::string phrase = (*made)["recoveryPhrase"];
    auto legacy_id = vault_core::random::uuid();
    ASSERT_TRUE(legacy_id);
    const std::string legacy = *legacy_id;
    {
      // An earlier version's device: its signing key in the key store, its
      // record on the home server.
      auto guard = state::unlocked_vault(state::Activity::Unchanged);
      ASSERT_TRUE(guard);
      auto& v = **guard;
      auto key = native::EnclaveKey::create(state::device_sign_key_name(legacy), native::EnclaveAccess::PrivateKeyUsage);
      ASSERT_TRUE(key);
      auto record = vault_core::DeviceRecord::certify(v.session().account_keyset(), legacy,
                                                      v.session().account_public().accountId, *key->public_key_sec1(),
                                                      "Old", std::string(state::kPlatformName), 1);
      ASSERT_TRUE(record);
      records::DeviceFile file = v.device();
      file.deviceId = legacy;
      file.record = std::move(*record);
      file.key = records::KeyForm{records::KeyForm::Kind::Enclave, {}};
      file.homeServer = "s1";
      ASSERT_TRUE(state::save_device_file(file));
      v.adopt_device_file(file);
      ASSERT_TRUE(state::agent_server_send("s1", test_support::account_put_frame(v)));
      ASSERT_TRUE(sync::put_vault_on_server(v, only_vault_of(v), {"https://one.test"}, {}));
    }
    state::lock_vault();
    ASSERT_TRUE(unlock(phrase));
    save_login("Bank");
    state::lock_vault();

    ASSERT_TRUE(native::EnclaveKey::delete_key(state::device_sign_key_name(legacy)));
    auto opened = unlock(phrase);
    ASSERT_TRUE(opened) << opened.error();
    save_login("Mail");
    auto file = state::load_device_file();
    ASSERT_TRUE(file && *file);
    const std::string renewed = (*file)->deviceId;
    ASSERT_NE(renewed, legacy);
    // Both records are on the server.
    auto state = test_support::state_values("s1", 0, false);
    ASSERT_TRUE(state);
    std::set<std::string> listed;
    for (const auto& d : (*state)["devices"]) listed.insert(d["deviceId"].get<std::string>());
    EXPECT_TRUE(listed.contains(legacy) && listed.contains(renewed));
    state::lock_vault();

    // Another computer of the account reads what both keys signed.
    Computer second(first.agent->db());
    sync::set_server_override("s1");
    auto joined = account::join_with_emergency_kit(SecureString(phrase), std::nullopt);
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(titles(), (std::set<std::string>{"Bank", "Mail"}));
    state::lock_vault();
  }
  native::set_enclave_backend(old_store);
  state::reset_enclave_capabilities();
  fs::remove_all(keys);
}

TEST_F(AccountFlowTest, DamagedOwnerUnlockData) {
  Computer mac;
  ASSERT_TRUE(account::setup_account());
  state::lock_vault();
  auto file = state::load_device_file();
  ASSERT_TRUE(file && *file);
  (*file)->touchId = "AAAA";
  ASSERT_TRUE(state::save_device_file(**file));
  EXPECT_EQ(account::unlock_with_touch_id(true).error().code, state::ErrorCode::EmbeddedUnavailable);
  // No store keeps owner keys here: the text says what to do.
  EXPECT_EQ(account::unlock_with_touch_id(false).error().text, account::kOwnerUnlockNeedsKeyService);
  // With one, the older form is looked up and is not there.
  const fs::path keys = temp_dir("vault-flow-keys");
  auto old_store = native::set_enclave_backend(native::backends::software_key_store(keys));
  state::reset_enclave_capabilities();
  EXPECT_EQ(account::unlock_with_touch_id(false).error().text, account::kOlderKeyGone);
  native::set_enclave_backend(old_store);
  state::reset_enclave_capabilities();
  fs::remove_all(keys);
}

namespace {

TEST_F(AccountFlowTest, DevicesAndTheOwnerUnlockSwitch) {
  EXPECT_EQ(account::devices_view().error(), "The vault is locked.");
  EXPECT_EQ(account::set_touch_id(false).error(), "The vault is locked.");
  EXPECT_EQ(account::owner_unlock_enabled().error(), "The vault is locked.");
  Computer mac;
  ASSERT_TRUE(account::setup_account());
  const auto before = state::load_device_file();
  ASSERT_TRUE(before && *before);
  auto home = account::read_home_server();
  ASSERT_TRUE(home);
  EXPECT_FALSE(*home);

  // Listing stamps the time of last use.
  state::lock_vault_state()->unlocked->lastActivity = 1;
  auto view = account::devices_view();
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["thisDevice"], (*before)->deviceId);
  ASSERT_EQ((*view)["devices"].size(), 1u);
  EXPECT_EQ((*view)["devices"][0]["deviceId"], (*before)->deviceId);
  EXPECT_GT(state::lock_vault_state()->unlocked->lastActivity, 1u);

  // Off on a computer that never had it: rewritten with the password mode.
  ASSERT_TRUE(account::set_touch_id(false));
  EXPECT_EQ((*state::load_device_file())->unlock, records::UnlockMode::Password);
  // On without a key store that keeps keys: refused, nothing changed.
  EXPECT_EQ(account::set_touch_id(true).error(), state::kKeyServiceNotInstalled);
  EXPECT_FALSE((*state::load_device_file())->touchId);
  EXPECT_EQ(account::owner_unlock_enabled(), false);

  const fs::path keys = temp_dir("vault-devices-keys");
  auto old_store = native::set_enclave_backend(native::backends::software_key_store(keys));
  state::reset_enclave_capabilities();
  ASSERT_TRUE(account::set_touch_id(true));
  EXPECT_EQ(account::owner_unlock_enabled(), true);
  auto on = state::load_device_file();
  EXPECT_EQ((*on)->unlock, records::UnlockMode::Owner);
  EXPECT_TRUE((*on)->touchId);
  auto owner_key = [&] { return native::EnclaveKey::load_with(state::owner_unlock_key_name((*on)->deviceId)); };
  EXPECT_TRUE(owner_key() && owner_key()->has_value());
  ASSERT_TRUE(account::set_touch_id(false));
  EXPECT_EQ(account::owner_unlock_enabled(), false);
  EXPECT_FALSE((*state::load_device_file())->touchId);
  EXPECT_TRUE(owner_key() && !owner_key()->has_value());
  native::set_enclave_backend(old_store);
  state::reset_enclave_capabilities();
  fs::remove_all(keys);
}

}  // namespace

// The signatures an unlock verified are not checked at the next one; a copy
// of a revision changed on this computer since is checked in full and
// refused, and a damaged set of verified signatures only costs the checks.
TEST_F(AccountFlowTest, AChangedCopyOfAVerifiedRevisionIsCheckedInFullAndRefused) {
  Computer mac;
  auto made = account::setup_account();
  ASSERT_TRUE(made) << made.error();
  const std::string phrase = (*made)["recoveryPhrase"];
  save_login("Bank");
  save_login("Shop");
  std::string bank_rev, shop_rev;
  {
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    ASSERT_TRUE(guard);
    const auto& v = **guard;
    for (const auto& item : v.session().items(only_vault_of(v))) {
      const std::string rev = item.resolved.heads.front();
      if (item.resolved.item.title() == "Bank") bank_rev = rev;
      if (item.resolved.item.title() == "Shop") shop_rev = rev;
    }
  }
  ASSERT_FALSE(bank_rev.empty() || shop_rev.empty());
  const auto counts = [] {
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    const auto& c = (*guard)->session().signature_checks();
    return std::pair{c.checked, c.skipped};
  };
  const auto unlock_again = [&] {
    state::lock_vault();
    auto opened = unlock(phrase);
    EXPECT_TRUE(opened) << opened.error();
  };
  // Nothing verified here yet: every signature is checked; then none is.
  unlock_again();
  const auto [all, none] = counts();
  EXPECT_GE(all, 2u);
  EXPECT_EQ(none, 0u);
  unlock_again();
  EXPECT_EQ(counts(), std::pair(std::uint64_t{0}, all));
  EXPECT_EQ(titles(), (std::set<std::string>{"Bank", "Shop"}));

  // This computer's copy, as the agent answers it, with Bank's revision changed.
  Json state = *test_support::state_values("local", 0, true);
  const auto with_bank = [&](const std::function<void(vault_core::Envelope&)>& change) {
    Json changed = state;
    for (auto& element : changed["revisions"]) {
      auto e = records::envelope_from_value(element["env"]);
      if (!e || e->rev != bank_rev) continue;
      change(*e);
      element["env"] = records::envelope_to_value(*e);
    }
    return changed.dump();
  };
  vault_core::Bytes shop_sig;
  for (const auto& element : state["revisions"])
    if (element["env"]["rev"] == shop_rev) shop_sig = records::envelope_from_value(element["env"])->sig;
  ASSERT_FALSE(shop_sig.empty());
  const struct {
    const char* what;
    std::string answer;
  } cases[] = {
      {"its body changed and its id made to match", with_bank([](vault_core::Envelope& e) {
         e.ct[e.ct.size() / 2] ^= 1;
         e.rev = e.expected_rev();
       })},
      {"another revision's signature", with_bank([&](vault_core::Envelope& e) { e.sig = shop_sig; })},
  };
  for (const auto& c : cases) {
    const std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(c.answer.size()) + "\r\nConnection: close\r\n\r\n" + c.answer;
    mac.agent->control({{"op", "fault_add"}, {"path", "/api/vault/state"}, {"kind", "raw"}, {"raw", raw}, {"times", 1}});
    unlock_again();
    // Shop's signature is known; Bank's copy is refused at its signature check.
    EXPECT_EQ(counts(), std::pair(std::uint64_t{0}, all - 1)) << c.what;
    EXPECT_EQ(titles(), std::set<std::string>{"Shop"}) << c.what;
    {
      auto guard = state::unlocked_vault(state::Activity::Unchanged);
      const auto refused = (*guard)->session().rejected();
      ASSERT_EQ(refused.size(), 1u) << c.what;
      EXPECT_EQ(refused[0].reason, vault_core::Error::signature("device signature").text()) << c.what;
    }
    // The copy as it is: Bank's revision was not held, so its signature is
    // checked once more.
    unlock_again();
    EXPECT_EQ(counts(), std::pair(std::uint64_t{1}, all - 1)) << c.what;
    EXPECT_EQ(titles(), (std::set<std::string>{"Bank", "Shop"})) << c.what;
  }

  // A damaged set opens nothing: every signature is checked, and the set is written anew.
  const fs::path file = *state::device_dir() / "verified.bin";
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_EQ(bytes.size(), 8 + 4 + 32 * all + 32);
  bytes[20] ^= 1;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  unlock_again();
  EXPECT_EQ(counts(), std::pair(all, std::uint64_t{0}));
  unlock_again();
  EXPECT_EQ(counts(), std::pair(std::uint64_t{0}, all));
  fs::remove(file);
  unlock_again();
  EXPECT_EQ(counts(), std::pair(all, std::uint64_t{0}));
}

}  // namespace vault_account_flow_test
