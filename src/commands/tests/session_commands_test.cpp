// Locking, use stamps, the server choice and forgetting this computer,
// through the dispatcher. Forgetting is watched through a key store and a
// keychain that log their deletions and what the device folder held then.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "tests/dev_agent.hpp"
#include "tests/vault_fixture.hpp"
#include "vault/cards/card_token.hpp"
#include "vault/state/agent.hpp"
#include "vault/state/data_dirs.hpp"
#include "vault/state/device_store.hpp"
#include "vault/state/log.hpp"
#include "vault/account/forget.hpp"
#include "vault/account/refresh.hpp"
#include "vault/extension/ext_relay.hpp"
#include "vault/records/sync.hpp"
#include "vault/state/state.hpp"
#include "vault_native/enclave.hpp"
#include "vault_native/keychain.hpp"

namespace session_commands_test {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace native = vault_native;

// What was deleted, in order, each with whether device.json was still in place.
struct Deletions {
  // The flag is true when device.json still existed at the moment of the deletion, so a log full
  // of false shows that the file was gone before the first key was touched.
  std::vector<std::pair<std::string, bool>> log;
  void note(std::string what) {
    // The folder is looked up anew at each deletion. If there is none, the flag is false as well,
    // the same as for a missing file.
    auto dir = vault::state::device_dir();
    log.emplace_back(std::move(what), dir && fs::exists(*dir / "device.json"));
  }
};

// A key store without keys: making one fails and looking one up finds nothing. The vaults in these
// tests come from the fixture, so remove() is the one call with an effect that is watched.
class LoggingStore : public native::EnclaveBackend {
 public:
  explicit LoggingStore(Deletions& d) : d_(d) {}
  native::Result<std::shared_ptr<native::EnclaveKeyRef>> generate(std::string_view, native::EnclaveAccess, bool) override {
    return native::fail(native::Error::failed("no keys here"));
  }
  native::Result<void> adopt(native::EnclaveKeyRef&, std::string_view) override { return {}; }
  void discard(native::EnclaveKeyRef&) override {}
  // Finding nothing is a success with an empty optional, which callers can tell apart from a
  // failed lookup.
  native::Result<std::optional<std::shared_ptr<native::EnclaveKeyRef>>> find(
      std::string_view, const std::optional<native::LAContext>&) override {
    return std::optional<std::shared_ptr<native::EnclaveKeyRef>>{};
  }
  // The name is logged before the failure is returned. Since the expected log holds all three
  // keys, it also proves that a failed deletion does not stop the ones after it.
  native::Result<void> remove(std::string_view name) override {
    d_.note("key " + std::string(name));
    return native::fail(native::Error::failed("key store gone"));  // ignored by forget
  }

 private:
  Deletions& d_;
};

// A keychain that keeps nothing: writes report success and are dropped, and reads answer that the
// item is not found.
class LoggingKeychain : public native::KeychainBackend {
 public:
  explicit LoggingKeychain(Deletions& d) : d_(d) {}
  native::KeychainStatus add(bool, std::string_view, std::string_view, vault_core::ByteView) override { return {}; }
  native::KeychainStatus update(bool, std::string_view, std::string_view, vault_core::ByteView) override { return {}; }
  native::KeychainStatus copy_data(bool, std::string_view, std::string_view, vault_core::SecureBytes&) override {
    return {native::keychain_status::kItemNotFound, ""};
  }
  native::KeychainStatus find(bool, std::string_view, std::string_view) override {
    return {native::keychain_status::kItemNotFound, ""};
  }
  native::KeychainStatus remove(bool modern, std::string_view service, std::string_view account) override {
    // A removal with modern false leaves no entry, so the expected log names the secret once even
    // if both variants are removed.
    if (modern) d_.note("secret " + std::string(service) + " " + std::string(account));
    // Runs after the entry is logged and for both values of modern, so a hook must bear being
    // called more than once.
    if (on_remove) on_remove();
    return {};
  }
  // Empty unless a test sets it. It lets a test change the device folder in the middle of a
  // forget, between the first keychain removal and the final clean-up.
  std::function<void()> on_remove;

 private:
  // Refers to the fixture's log, which therefore has to outlive this object.
  Deletions& d_;
};

class SessionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent.ready());
    // The vault state is shared by the whole process, so it is reset here and again in TearDown to
    // keep one test's lock reason or server choice out of the next.
    vault::state::reset_vault_state_for_tests();
    // Setting a backend hands back the one in place before, which TearDown puts back.
    old_store = native::set_enclave_backend(std::make_shared<LoggingStore>(deletions));
    // Kept under its own type as well, so that a test can still reach on_remove after the backend
    // is installed.
    keychain = std::make_shared<LoggingKeychain>(deletions);
    old_keychain = native::set_keychain_backend(keychain);
  }
  void TearDown() override {
    native::set_enclave_backend(old_store);
    native::set_keychain_backend(old_keychain);
    vault::state::reset_vault_state_for_tests();
  }

  using Result = std::pair<bool, std::string>;
  // Goes through the dispatcher and gives back success with the answer's text, or failure with the
  // error's text. Without arguments it sends an empty object.
  Result run(const char* command, const Json& args = Json::object()) { return app::invoke_value(command, args); }
  bool unlocked() { return vault::state::lock_vault_state()->unlocked.has_value(); }
  // An unlocked vault whose device file is on disk.
  void set_up(std::string server = "local") {
    // The server applies to the account alone. The vault a1 stays on this computer even for
    // set_up("s1").
    auto v = test_support::make_vault(server);
    test_support::add_vault(v, "a1", "Personal", std::vector<std::string>{"local"});
    // The file is written first because installing moves v away. Forgetting needs this file:
    // without it the command answers that the Mac is not set up.
    ASSERT_TRUE(vault::state::save_device_file(v.device()));
    vault::state::install_unlocked_vault(std::move(v));
  }
  fs::path dir() { return *vault::state::device_dir(); }
  // The exact order of a full forget: the three keys of device de-1, then the secret key of
  // account acct-1. Each false says that device.json was no longer under its name by then.
  std::vector<std::pair<std::string, bool>> expected_deletions() {
    return {{"key com.telvar.vault.de-1.sign", false},
            {"key com.telvar.vault.de-1.unlock", false},
            {"key com.telvar.vault.de-1.owner", false},
            {"secret com.telvar.vault.secret-key acct-1", false}};
  }

  // Members are built in this order and destroyed in reverse, so the temporary home is there
  // before the agent starts and goes after it ends.
  test_support::TempHome home;
  test_support::DevAgent agent;
  // Declared before the pointers to the backends that write to it, so it is destroyed after they
  // are released.
  Deletions deletions;
  std::shared_ptr<native::EnclaveBackend> old_store;
  std::shared_ptr<native::KeychainBackend> old_keychain;
  std::shared_ptr<LoggingKeychain> keychain;
};

TEST_F(SessionCommands, LockActivityAndServerChoice) {
  using R = std::pair<bool, std::string>;
  // While locked: activity changes nothing, lock still clears the reason.
  vault::state::lock_vault_state()->lockedBecause = "Locked after 15 minutes.";
  // Stamping activity with no open vault succeeds quietly, where vault_list below answers that the
  // vault is locked.
  EXPECT_EQ(run("vault_activity"), R(true, "null"));
  EXPECT_FALSE(unlocked());
  EXPECT_EQ(run("vault_lock"), R(true, "null"));
  EXPECT_FALSE(vault::state::lock_vault_state()->lockedBecause);

  set_up();
  // A stamp of 1 is far in the past, so the new one is greater without any waiting.
  vault::state::lock_vault_state()->unlocked->lastActivity = 1;
  EXPECT_EQ(run("vault_activity"), R(true, "null"));
  EXPECT_GT(vault::state::lock_vault_state()->unlocked->lastActivity, 1u);
  // Set while the vault is open, to show that a lock by command leaves no old reason behind.
  vault::state::lock_vault_state()->lockedBecause = "old reason";
  EXPECT_EQ(run("vault_lock"), R(true, "null"));
  EXPECT_FALSE(unlocked());
  EXPECT_FALSE(vault::state::lock_vault_state()->lockedBecause);
  EXPECT_EQ(run("vault_list"), R(false, "The vault is locked."));

  // The choice is stored as given: an empty id, an unknown one and s1, which this test never
  // registers with the agent, are all accepted.
  for (const char* id : {"", "no-such-server", "s1"}) {
    EXPECT_EQ(run("vault_select_server", {{"serverId", id}}), R(true, "null"));
    EXPECT_EQ(vault::state::lock_vault_state()->selectedServer, std::optional<std::string>(id));
  }
  // A search that may match only at position 0, so it tests the start of the message and leaves
  // the rest open.
  EXPECT_EQ(run("vault_select_server", {{"serverId", 5}}).second.rfind("invalid args `serverId`", 0), 0u);
}

// Every lock wipes the card provider's token: the lock command, the
// extension's "lock" and the lock of a refresh that finds the account reset.
TEST_F(SessionCommands, EveryLockWipesTheCardToken) {
  agent.control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"}, {"connected", true}});
  // The server holds another account for this person now.
  const auto other_keys = test_support::test_keyset();
  // Another account id with other public keys, so what the server returns cannot be taken for the
  // fixture's acct-1.
  vault_core::AccountPublic other;
  other.accountId = "acct-other";
  other.signPub = other_keys.sign_pub();
  other.kemPub = other_keys.kem_pub();
  const Json other_account = vault::records::account_public_to_value(other);
  struct Path {
    const char* name;
    std::function<void()> lock;
    // The reason expected after the lock. The command and the extension clear it, while the
    // refresh puts the account reset in its place.
    std::optional<std::string> because;
  };
  const Path paths[] = {
      {"vault_lock", [&] { EXPECT_EQ(run("vault_lock"), Result(true, "null")); }, std::nullopt},
      {"extension", [] { vault::extension::handle_extension_request(Json{{"requestId", "r1"}, {"op", "lock"}}); }, std::nullopt},
      {"refresh",
       [&] {
         // The other account is sent inside this step, once the vault of acct-1 is open, so the
         // refresh is what discovers the change.
         ASSERT_TRUE(vault::state::agent_server_send("s1", Json{{"type", "vault_account_put"}, {"account", other_account}}));
         auto [ok, text] = run("vault_refresh");
         EXPECT_TRUE(ok) << text;
         // The refresh counts as successful although it locked the vault; the caller learns of it
         // from the answer's locked value.
         EXPECT_EQ(Json::parse(text)["locked"], true) << text;
       },
       std::string(vault::account::kResetFromAnotherDevice)},
  };
  const vault_core::SecureString key("production|client-a"), token("tok-1");
  for (const auto& path : paths) {
    // The path before has locked the vault, so each round needs a newly opened one.
    set_up("s1");
    // A reason left from before makes the last check of the round meaningful: it has to be cleared
    // or replaced, not merely be absent from the start.
    vault::state::lock_vault_state()->lockedBecause = "earlier";
    vault::cards::keep_card_token(key, token, std::numeric_limits<std::uint64_t>::max(), vault::cards::card_token_generation());
    // Proves that the token was kept in the first place, so that finding none after the lock is
    // the work of the lock.
    ASSERT_TRUE(vault::cards::cached_card_token(key.view(), 0)) << path.name;
    path.lock();
    EXPECT_FALSE(unlocked()) << path.name;
    EXPECT_FALSE(vault::cards::cached_card_token(key.view(), 0)) << path.name;
    EXPECT_EQ(vault::state::lock_vault_state()->lockedBecause, path.because) << path.name;
  }
}

// Nothing was saved to disk, so the command is refused before it tries a single key deletion.
TEST_F(SessionCommands, ForgetWithoutSetUpDeletesNothing) {
  EXPECT_EQ(run("vault_forget_device"), Result(false, "This Mac is not set up."));
  EXPECT_TRUE(deletions.log.empty());
}

TEST_F(SessionCommands, ForgetWhileLockedSetsTheFileAsideBeforeDeletingKeys) {
  set_up();
  vault::state::lock_vault();
  // Set after the lock, so the checks at the end see whether the forget itself touches them. It
  // must not: forgetting a locked vault leaves both the reason and the chosen server alone.
  vault::state::lock_vault_state()->lockedBecause = "kept";
  vault::state::lock_vault_state()->selectedServer = "s1";
  auto [ok, text] = run("vault_forget_device");
  ASSERT_TRUE(ok) << text;
  // The forget succeeds while locked, and notRevoked carries the reason why no server was told.
  EXPECT_EQ(Json::parse(text), Json({{"notRevoked", vault::account::kNotToldLocked}}));
  EXPECT_EQ(deletions.log, expected_deletions());
  EXPECT_FALSE(fs::exists(dir() / "device.json"));
  // The set-aside name is a stage on the way: the file is moved there before the keys go and
  // deleted once they are gone.
  EXPECT_FALSE(fs::exists(dir() / vault::account::kForgetAsideName));
  auto file = vault::state::load_device_file();
  ASSERT_TRUE(file);
  // Two layers: the load succeeded, and it found no file. A missing device file is therefore not
  // an error.
  EXPECT_FALSE(*file);
  EXPECT_EQ(vault::state::lock_vault_state()->lockedBecause, std::optional<std::string>("kept"));
  EXPECT_EQ(vault::state::lock_vault_state()->selectedServer, std::optional<std::string>("s1"));
  // Forgotten twice: not set up any more.
  EXPECT_EQ(run("vault_forget_device"), Result(false, "This Mac is not set up."));
}

TEST_F(SessionCommands, ForgetWhileUnlockedLocalOnlyTellsNoServerAndLocks) {
  set_up();
  auto [ok, text] = run("vault_forget_device");
  ASSERT_TRUE(ok) << text;
  // Null means there is nothing to report, as no server had to be told for a vault kept on this
  // computer.
  EXPECT_EQ(Json::parse(text), Json({{"notRevoked", nullptr}}));
  EXPECT_FALSE(unlocked());
  EXPECT_EQ(deletions.log, expected_deletions());
}

TEST_F(SessionCommands, AFailedRevocationIsReportedAndTheForgetGoesOn) {
  agent.control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"}, {"connected", true}});
  // Built by hand instead of with set_up(), because here the vault has to be kept at the server's
  // address.
  auto v = test_support::make_vault("s1");
  test_support::add_vault(v, "a1", "Personal", std::vector<std::string>{"https://one.test"});
  ASSERT_TRUE(vault::state::save_device_file(v.device()));
  vault::state::install_unlocked_vault(std::move(v));
  // One request to the server fails. The fault's error text is what has to come out as notRevoked
  // below.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/request"}, {"kind", "status"}, {"status", 503},
                 {"error", "One is down."}, {"times", 1}});
  auto [ok, text] = run("vault_forget_device");
  ASSERT_TRUE(ok) << text;
  // The server's refusal is passed on in a successful answer, and the device file and the open
  // vault go all the same.
  EXPECT_EQ(Json::parse(text), Json({{"notRevoked", "One is down."}}));
  EXPECT_FALSE(unlocked());
  EXPECT_FALSE(fs::exists(dir() / "device.json"));
}

TEST_F(SessionCommands, AFailedMoveLeavesEverythingInPlaceAndCanBeRetried) {
  set_up();
  // A folder in the way of the set-aside name makes the move fail.
  fs::create_directories(dir() / vault::account::kForgetAsideName / "inside");
  auto [ok, text] = run("vault_forget_device");
  EXPECT_FALSE(ok);
  // Only the start is compared, since the system's own error text follows the colon.
  EXPECT_TRUE(text.starts_with("Could not delete " + (dir() / "device.json").string() + ": ")) << text;
  // The move is the first step that changes anything. When it fails, no key has been deleted and
  // the vault is still open, which is what makes a retry possible.
  EXPECT_TRUE(deletions.log.empty());
  EXPECT_TRUE(unlocked());
  auto file = vault::state::load_device_file();
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->deviceId, "de-1");
  EXPECT_EQ(run("vault_list").first, true);

  // With the folder out of the way the same command runs through in full and gives the usual log,
  // so the failed attempt left no half-done state.
  fs::remove_all(dir() / vault::account::kForgetAsideName);
  auto again = run("vault_forget_device");
  ASSERT_TRUE(again.first) << again.second;
  EXPECT_EQ(deletions.log, expected_deletions());
  EXPECT_FALSE(unlocked());
}


TEST_F(SessionCommands, AForgottenMacIsForgottenEvenWhenTheSetAsideFileStays) {
  set_up();
  // Something takes the set-aside name while the keys are deleted, so the
  // file cannot be removed at the end.
  keychain->on_remove = [&] {
    // The hook can run again for a further removal. Once the folder stands there it has to return,
    // because fs::remove throws on a folder that is not empty.
    if (fs::is_directory(dir() / vault::account::kForgetAsideName)) return;
    fs::remove(dir() / vault::account::kForgetAsideName);
    // The inner folder keeps the outer one from being empty, so a plain remove of the set-aside
    // name fails.
    fs::create_directories(dir() / vault::account::kForgetAsideName / "inside");
  };
  std::vector<std::string> lines;
  // The sink writes to the local list of lines, so the old one is put back right after the
  // command, while the list still exists.
  auto old_sink = vault::state::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  auto [ok, text] = run("vault_forget_device");
  vault::state::set_log_sink(std::move(old_sink));
  // By this time the keys are gone and device.json has been moved, so a leftover file is logged
  // and does not turn the answer into a failure.
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(Json::parse(text), Json({{"notRevoked", nullptr}}));
  EXPECT_EQ(deletions.log, expected_deletions());
  EXPECT_FALSE(unlocked());
  const std::string logged = "[vault] Could not delete " + (dir() / vault::account::kForgetAsideName).string() + ": ";
  // Other lines may be logged as well; one with this start is enough.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(logged); }));
  EXPECT_EQ(run("vault_forget_device"), Result(false, "This Mac is not set up."));

  // At the next start a plain file left there goes; anything else stays.
  vault::account::remove_forget_leftover();
  // The folder survives the clean-up at start, which deletes nothing but a plain file under that
  // name.
  EXPECT_TRUE(fs::exists(dir() / vault::account::kForgetAsideName));
  fs::remove_all(dir() / vault::account::kForgetAsideName);
  { std::ofstream(dir() / vault::account::kForgetAsideName) << "{}"; }
  vault::account::remove_forget_leftover();
  EXPECT_FALSE(fs::exists(dir() / vault::account::kForgetAsideName));
}

}  // namespace

}  // namespace session_commands_test
