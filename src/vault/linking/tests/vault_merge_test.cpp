// Moving a computer's own account into a main account kept on a server: the
// copy of its vaults, the preview, the apply with its backup, and the old vault
// left usable when a step fails, and no device file written over the new one
// meanwhile. Two computers share one development world.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent_state.hpp"
#include "computers.hpp"
#include "vault/account/backups.hpp"
#include "vault/state/agent.hpp"
#include "vault/state/data_dirs.hpp"
#include "vault/state/device_key.hpp"
#include "vault/state/device_store.hpp"
#include "vault/state/log.hpp"
#include "vault/linking/merge.hpp"
#include "vault/sync/places.hpp"
#include "vault/records/sync.hpp"
#include "vault/sync/save.hpp"
#include "vault/account/setup.hpp"
#include "vault/account/unlock.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_core/backup.hpp"
#include "vault_core/item_json.hpp"
#include "vault_core/secret_key.hpp"
#include "vault_fixture.hpp"
#include "vault_native/backends.hpp"
#include "vault_native/keychain.hpp"

namespace vault_merge_test {

namespace {

using namespace vault;
namespace fs = std::filesystem;
namespace native = vault_native;
using vault_core::SecureString;
using test_support::Computer;
using vault_core::item::Kind;
using vault_core::session::CurrentItem;

// Builds a new env item: no id is set, so the save creates one. Callers write the "env:" prefix
// into the variable names themselves.
sync::ItemChange env_item(const std::string& vault, const std::string& title,
                          const std::vector<std::pair<std::string, std::string>>& vars) {
  sync::ItemChange c;
  c.vault = vault;
  c.kind = Kind::Env;
  c.fields.emplace("title", std::pair{SecureString(title), std::nullopt});
  for (const auto& [name, value] : vars) {
    c.fields.emplace(name, std::pair{SecureString(value), std::optional(vault_core::item::FieldKind::Text)});
  }
  return c;
}

// Uses the same serializer as the copy code, so expected and actual references can be compared as
// text.
std::string ref_json(const std::string& vault, const std::string& item, const std::string& field) {
  return vault_core::json::to_text(vault_core::EnvRef{vault, item, field});
}

// The change that edits a saved item: every field kept, `name` set to `value`.
sync::ItemChange edit_of(const CurrentItem& item, const std::string& name, const std::string& value) {
  sync::ItemChange c;
  c.vault = item.vault;
  c.item = item.id;
  c.kind = item.resolved.item.kind;
  for (const auto& [n, f] : item.resolved.item.fields) c.fields.emplace(n, std::pair{f.v, std::optional(f.k)});
  // emplace would keep the existing value of a field already present, so the edited one has to be
  // assigned.
  c.fields.insert_or_assign(name, std::pair{SecureString(value), std::nullopt});
  return c;
}

// Carries no fields; the vault, the id, the kind and the flag are enough for a deletion.
sync::ItemChange deletion_of(const CurrentItem& item) {
  sync::ItemChange c;
  c.vault = item.vault;
  c.item = item.id;
  c.kind = item.resolved.item.kind;
  c.del = true;
  return c;
}

// The pointer leads into items, so the caller must keep that vector alive. Deleted items are found
// too, which the tests rely on.
const CurrentItem* by_title(const std::vector<CurrentItem>& items, std::string_view title) {
  for (const auto& i : items) {
    if (i.resolved.item.title() == title) return &i;
  }
  return nullptr;
}

// Gives an empty string when no vault has the name; the tests check for that before using the id.
std::string vault_named(const state::UnlockedVault& v, std::string_view name) {
  for (const auto& row : sync::vault_rows(v)) {
    if (row.name == name) return row.id;
  }
  return {};
}

std::string value_of(const CurrentItem& item, std::string_view field) {
  // The marker makes a missing field show up as a readable mismatch instead of an access to an
  // empty optional.
  return std::string(item.resolved.item.get(field).value_or("(none)"));
}

// The revision counts of the pushes logged after `from`, for one vault.
std::vector<std::size_t> push_sizes(const test_support::DevAgent& agent, std::size_t from, const std::string& vault) {
  std::vector<std::size_t> sizes;
  const auto entries = agent.control({{"op", "log"}, {"path", "/api/vault/push"}})["entries"];
  for (std::size_t i = from; i < entries.size(); ++i) {
    // A push is assigned to a vault by its first revision, and one without revisions is skipped.
    const auto& revisions = entries[i]["body"]["revisions"];
    if (!revisions.empty() && revisions[0]["vault"] == vault) sizes.push_back(revisions.size());
  }
  return sizes;
}

// Taken before an action, this is the position in the log from which push_sizes then counts.
std::size_t push_count(const test_support::DevAgent& agent) {
  return agent.control({{"op", "log"}, {"path", "/api/vault/push"}})["entries"].size();
}

}  // namespace

// Runs merge_plan and copy_vaults_to_main directly on two fixture vaults, without preview or
// apply, so that batch sizes and each kind of reference can be checked closely.
TEST(MergeCopy, BatchesEnvReferencesDeletionsAndEmptyVaults) {
  test_support::DevAgent agent({"--keep-log"});
  ASSERT_TRUE(agent.ready());
  auto old = test_support::make_vault("local", "acct-old", "de-01");
  test_support::add_vault(old, "a1", "Personal", std::vector<std::string>{"local"});
  // The kind Other is given so that the test can see it carried over to the copy.
  test_support::add_vault(old, "b2", "Work", std::vector<std::string>{"local"},
                          vault_core::sealed::VaultKind::Other);
  test_support::add_vault(old, "c3", "Empty", std::vector<std::string>{"local"});

  // Personal: 118 live items (one with a changed password, one env item) and 2 deleted.
  auto first = sync::save_changes(old, {test_support::login("a1", "Bank", "ann", "old-pw"),
                                  test_support::login("b2", "Work login", "ann", "w-pw"),
                                  test_support::login("a1", "Gone 1", "ann", "g1"),
                                  test_support::login("a1", "Gone 2", "ann", "g2")});
  ASSERT_TRUE(first) << first.error();
  const std::string bank = (*first)[0], work = (*first)[1];
  // The edit leaves "old-pw" in the login's history, and the two deletions leave items that still
  // have content.
  ASSERT_TRUE(sync::save_changes(old, {edit_of(*old.session().item("a1", bank), "password", "new-pw"),
                                 deletion_of(*old.session().item("a1", (*first)[2])),
                                 deletion_of(*old.session().item("a1", (*first)[3]))}));
  std::vector<sync::ItemChange> fillers;
  // 116 fillers plus Bank and Env make 118 live items; with the 2 deleted ones there are 120
  // creations, which fill two batches and leave a short third.
  for (int i = 0; i < 116; ++i) fillers.push_back(test_support::login("a1", "Filler " + std::to_string(i), "u", "p"));
  // Each variable takes another path through the rewrite: two references into the same vault, one
  // under the bare prefix, one into another vault, one to an unknown item, and one plain text.
  fillers.push_back(env_item("a1", "Env", {{"env:TOKEN", ref_json("a1", bank, "password")},
                                           {"env:", ref_json("a1", bank, "username")},
                                           {"env:WORK", ref_json("b2", work, "password")},
                                           {"env:GONE", ref_json("a1", "no-such-item", "password")},
                                           {"env:TEXT", "not a reference"}}));
  ASSERT_TRUE(sync::save_changes(old, std::move(fillers)));

  const linking::MergePlan plan = linking::merge_plan(old);
  // Empty is planned too, although it has nothing to copy.
  ASSERT_EQ(plan.moves.size(), 3u);
  EXPECT_EQ(linking::move_rows(plan.moves).size(), 3u);

  auto main = test_support::make_vault("local", "acct-main", "de-02");
  // The setup has already pushed to the same log, so only pushes after this position belong to the
  // copy.
  const std::size_t before = push_count(agent);
  auto copied = linking::copy_vaults_to_main(main, plan);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, 121u);  // 120 from Personal, 1 from Work, 0 from Empty

  const std::string personal = vault_named(main, "Personal");
  const std::string business = vault_named(main, "Work");
  const std::string empty = vault_named(main, "Empty");
  ASSERT_FALSE(personal.empty());
  ASSERT_FALSE(business.empty());
  ASSERT_FALSE(empty.empty());
  // The copy gets an id of its own, which is why the references have to be rewritten.
  EXPECT_NE(personal, "a1");
  // Creations in 50s, then the rewritten env item, then the deletions.
  EXPECT_EQ(push_sizes(agent, before, personal), (std::vector<std::size_t>{50, 50, 20, 1, 2}));
  // One grant and one set of details for each new vault, the empty one included.
  EXPECT_EQ(main.device().grants.size(), 3u);
  EXPECT_EQ(main.device().metas.size(), 3u);
  EXPECT_EQ(sync::vault_details(main, business).kind, vault_core::sealed::VaultKind::Other);
  EXPECT_EQ(sync::vault_details(main, personal).places, (std::vector<std::string>{"local"}));
  EXPECT_TRUE(main.session().items(empty).empty());

  const auto items = main.session().items(personal);
  // The session lists the deleted items as well: 118 live and 2 deleted.
  ASSERT_EQ(items.size(), 120u);
  const CurrentItem* new_bank = by_title(items, "Bank");
  ASSERT_NE(new_bank, nullptr);
  // The copy starts from the current value, and the earlier one arrives through the copied
  // history, since the new item was never edited itself.
  EXPECT_EQ(value_of(*new_bank, "password"), "new-pw");
  ASSERT_EQ(new_bank->resolved.item.history.size(), 1u);
  EXPECT_EQ(new_bank->resolved.item.history[0].v.view(), "old-pw");

  const CurrentItem* gone = by_title(items, "Gone 1");
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(gone->resolved.deleted);
  // The content is still there behind the deletion because the item was first created live.
  EXPECT_EQ(value_of(*gone, "password"), "g1");
  // One revision for the creation and one for the deletion.
  EXPECT_EQ(gone->revision_count, 2u);

  const CurrentItem* env = by_title(items, "Env");
  ASSERT_NE(env, nullptr);
  // Vault and item both point at the copies; the field name inside the reference stays.
  EXPECT_EQ(value_of(*env, "env:TOKEN"), ref_json(personal, new_bank->id, "password"));
  EXPECT_EQ(value_of(*env, "env:"), ref_json(personal, new_bank->id, "username"));
  // Work was copied as well, but only references within the same vault are redirected.
  EXPECT_EQ(value_of(*env, "env:WORK"), ref_json("b2", work, "password"));
  EXPECT_EQ(value_of(*env, "env:GONE"), ref_json("a1", "no-such-item", "password"));
  EXPECT_EQ(value_of(*env, "env:TEXT"), "not a reference");

  // The old account's vaults are as they were.
  EXPECT_EQ(old.session().items("a1").size(), 120u);
  // Copying only reads the plan, so the source account still shows its edited login.
  EXPECT_EQ(value_of(*old.session().item("a1", bank), "password"), "new-pw");
}

namespace {

// Plays the whole flow with two computers in one world. make_main_account has to run before
// make_local_account, because the second computer joins the database of the first and the tests
// need the main account's phrase.
class MergeFlowTest : public test_support::ComputersTest {
 protected:
  void SetUp() override {
    ComputersTest::SetUp();
    // The pending slot belongs to the process, not to a test, so whatever another test left must
    // go before this one starts.
    linking::cancel_pending_merge();
  }
  void TearDown() override {
    linking::cancel_pending_merge();
    // The kept record is released before the base class takes its surroundings down.
    main_vault.reset();
    ComputersTest::TearDown();
  }

  // A computer whose agent keeps its request log.
  static std::unique_ptr<Computer> computer(const std::string& world_db = {}) {
    // An empty path gives the computer a world of its own; a given one lets it join an existing
    // world.
    return std::make_unique<Computer>(world_db, std::vector<std::string>{"--keep-log"});
  }

  // The main account: made on its own computer, its vault kept on the server
  // "s1" with one login. The computer's record stays with the test.
  void make_main_account() {
    main_mac = computer();
    main_mac->agent->control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"}});
    // s2 never receives an account record, which makes it the server for the refusal of a server
    // without a vault.
    main_mac->agent->control({{"op", "server_put"}, {"id", "s2"}, {"url", "https://two.test"}, {"label", "Two"}});
    auto made = account::setup_account();
    ASSERT_TRUE(made) << made.error();
    // Later typed as the main account's Emergency Kit.
    main_phrase = (*made)["recoveryPhrase"];
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    ASSERT_TRUE(guard);
    auto& v = **guard;
    // preview_merge finds the main account through this record on s1.
    auto sent = state::agent_server_send("s1", test_support::account_put_frame(v));
    ASSERT_TRUE(sent) << sent.error();
    // The new account has a single vault, so the first entry is the one.
    const std::string vault = v.device().metas.begin()->first;
    ASSERT_TRUE(sync::put_vault_on_server(v, vault, {"local", "https://one.test"}, {}));
    // Saved after the vault was put on the server; the joined computer is later expected to show
    // this login beside the moved items.
    ASSERT_TRUE(sync::save_items(v, {test_support::login(vault, "Main login", "ann", "m-pw")}));
    main_id = v.session().account_public().accountId;
    // Moves the open record out of the process-wide state, which the second computer needs for its
    // own account. The tests use the record later for its keys.
    main_vault.emplace(std::move(v));
    // Only a moved-from record is left in the state; removing it leaves no vault open for the next
    // computer.
    guard->state().unlocked.reset();
  }

  // This computer: an account of its own, kept on this computer only.
  void make_local_account() {
    // Shares the first computer's database, so s1, s2 and the main account are visible from here.
    mac = computer(main_mac->agent->db());
    auto made = account::setup_account();
    ASSERT_TRUE(made) << made.error();
    local_phrase = (*made)["recoveryPhrase"];
    // Needed later to tell which of the two accounts the device file and the keyring refer to.
    auto id = linking::current_account_id();
    ASSERT_TRUE(id);
    local_id = *id;
  }

  // Control commands go to the shared world through the agent that made it.
  const test_support::DevAgent& world() const { return *main_mac->agent; }

  // Relies on the account having one vault; a locked vault gives an empty string.
  static std::string own_vault() {
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    return guard ? (*guard)->device().metas.begin()->first : std::string();
  }
  // Enters the vault through with_unlocked, so a test must not hold a guard of its own while
  // calling it.
  static std::expected<std::vector<std::string>, std::string> save(std::vector<sync::ItemChange> changes) {
    return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) { return sync::save_items(v, std::move(changes)); });
  }
  // Always asks s1. Without a key the typed part stays empty, which is different from a key of
  // blanks.
  std::expected<Json, std::string> preview(std::string_view words, std::optional<std::string> key = {}) {
    std::optional<SecureString> typed;
    if (key) typed.emplace(*key);
    return linking::preview_merge("s1", SecureString(words), std::move(typed));
  }
  // Takes the pending merge and applies it, so a second call without a new preview fails in the
  // first of these steps.
  static std::expected<Json, std::string> apply() {
    auto merge = linking::take_pending_merge();
    if (!merge) return std::unexpected(merge.error());
    return linking::apply_merge(std::move(*merge));
  }
  // Tells which account a later unlock would find; a missing or unreadable file gives an empty
  // string.
  static std::string device_file_account() {
    auto file = state::load_device_file();
    return file && *file ? (*file)->account.accountId : std::string();
  }
  // Collects live and deleted items of all vaults in the open session; a locked vault gives an
  // empty list.
  static std::vector<CurrentItem> all_items() {
    std::vector<CurrentItem> out;
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    if (!guard) return out;
    for (const auto& vault : vault_core::session::session_vault_ids((*guard)->session())) {
      for (auto& item : (*guard)->session().items(vault)) out.push_back(std::move(item));
    }
    return out;
  }
  // A failed read and a missing entry both give nullopt.
  std::optional<std::string> keychain_text(const std::string& account) {
    auto got = native::platform::secret_get(account::kSecretKeyService, account);
    if (!got || !*got) return std::nullopt;
    return std::string(vault_core::as_text((*got)->view()));
  }

  std::unique_ptr<Computer> main_mac;
  std::unique_ptr<Computer> mac;
  // Held outside the process-wide state while the second computer uses it.
  std::optional<state::UnlockedVault> main_vault;
  std::string main_phrase, main_id, local_phrase, local_id;
};

}  // namespace

// Follows one successful joining and then checks each trace of it: the answer, the backup, the
// files, the keyring, the open vault and the server's device list.
TEST_F(MergeFlowTest, ALocalComputerJoinsTheMainAccount) {
  make_main_account();
  make_local_account();
  const std::string vault = own_vault();
  auto saved = save({test_support::login(vault, "Bank", "ann", "old-pw"), test_support::login(vault, "Gone", "x", "y")});
  ASSERT_TRUE(saved) << saved.error();
  const std::string bank = (*saved)[0];
  std::vector<sync::ItemChange> edits;
  {
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    ASSERT_TRUE(guard);
    // The item pointers are only used while the guard is held. The edits are saved after the block
    // ends, since save takes the vault itself.
    edits.push_back(edit_of(*(*guard)->session().item(vault, bank), "password", "new-pw"));
    edits.push_back(deletion_of(*(*guard)->session().item(vault, (*saved)[1])));
  }
  // Refers to the login by its old vault and item ids, so it only stays correct if the copy
  // rewrites it.
  edits.push_back(env_item(vault, "Env", {{"env:TOKEN", ref_json(vault, bank, "password")}}));
  ASSERT_TRUE(save(std::move(edits)));
  auto dir = state::device_dir();
  ASSERT_TRUE(dir);
  // Gives the preview a drafts file to report and the apply one to remove.
  std::ofstream(*dir / "drafts.json") << "{}";

  auto shown = preview(main_phrase);
  ASSERT_TRUE(shown) << shown.error();
  // Bank and Env are the two live items and Gone the deleted one. publishedOn is empty because
  // this account is kept on the computer only.
  EXPECT_EQ(*shown, (Json{{"server", "s1"},
                          {"serverLabel", "One"},
                          {"mainVaults", {"Personal"}},
                          {"moves", {{{"name", "Personal"}, {"items", 2}, {"deleted", 1}}}},
                          {"sharedWithMe", Json::array()},
                          {"wasShared", Json::array()},
                          {"unmovable", 0},
                          {"drafts", true},
                          {"publishedOn", Json::array()}}));

  auto applied = apply();
  ASSERT_TRUE(applied) << applied.error();
  // The two live items and the deleted one, which is copied as well.
  EXPECT_EQ((*applied)["copied"], 3);
  // Touch ID cannot be set up here, and the joining succeeds all the same.
  EXPECT_EQ((*applied)["touchId"], false);
  EXPECT_EQ((*applied)["touchIdError"], state::kKeyServiceNotInstalled);
  // The first apply emptied the slot, so a merge cannot be applied twice.
  EXPECT_EQ(apply().error(), linking::kMergeStartAgain);

  // The backup opens with the main account's automatic passphrase only.
  const fs::path backup = (*applied)["backup"].get<std::string>();
  EXPECT_TRUE(backup.filename().string().ends_with(" (before joining main vault).age")) << backup;
  EXPECT_EQ(backup.parent_path(), fs::path(account::load_backup_settings().dir));
  std::ifstream in(backup, std::ios::binary);
  const std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Derived from the record kept on the main computer, which shows that the backup can be opened
  // without this computer.
  const auto main_pass = vault_core::backup::auto_passphrase(main_vault->keys().keyset(), vault_core::as_bytes(main_id));
  auto opened = vault_core::backup::decrypt(vault_core::as_bytes(sealed), main_pass.view());
  ASSERT_TRUE(opened) << opened.error().text();
  // The content is the old account's, although the passphrase belongs to the main one.
  EXPECT_EQ(opened->accountId, local_id);
  std::set<std::string> backed_up;
  for (const auto& item : opened->items) backed_up.insert(std::string(item.fields.at("title").v.view()));
  // The deleted login is not among the backup's items.
  EXPECT_EQ(backed_up, (std::set<std::string>{"Bank", "Env"}));
  // Pruning the automatic backups down to one must leave this file alone.
  account::prune_auto_backups(backup.parent_path(), 1);
  EXPECT_TRUE(fs::exists(backup));

  // The files: the new device file, the old one set aside, no drafts.
  auto file = state::load_device_file();
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->account.accountId, main_id);
  EXPECT_EQ((*file)->homeServer, "s1");
  // The one grant is for the moved vault. It reached the file only because apply_merge took it
  // over from the record that was filled after the file was made.
  EXPECT_EQ((*file)->grants.size(), 1u);
  EXPECT_FALSE(fs::exists(*dir / "drafts.json"));
  int set_aside = 0;
  for (const auto& e : fs::directory_iterator(*dir)) {
    if (!e.path().filename().string().starts_with("device.json.replaced-")) continue;
    ++set_aside;
    std::ifstream old_file(e.path());
    std::stringstream text;
    text << old_file.rdbuf();
    // The old account id in the text proves that the old file was set aside and not the new one.
    EXPECT_NE(text.str().find(local_id), std::string::npos);
  }
  EXPECT_EQ(set_aside, 1);
  EXPECT_EQ(keychain_text(main_id),
            std::string(vault_core::secret_key::phrase_secret_key(main_phrase).display().view()));
  // The old account's key is removed once the new device file is in place.
  EXPECT_EQ(keychain_text(local_id), std::nullopt);

  // The open vault is the main account's, with the moved items beside its own.
  auto check_items = [&] {
    // Run right after the joining and again after a fresh unlock, so the same result must hold in
    // memory and in what was stored.
    const auto items = all_items();
    std::set<std::string> titles;
    for (const auto& i : items) {
      // Deleted items are left out of the titles; Gone is checked on its own below.
      if (!i.resolved.deleted) titles.insert(std::string(i.resolved.item.title()));
    }
    EXPECT_EQ(titles, (std::set<std::string>{"Main login", "Bank", "Env"}));
    const CurrentItem* moved_bank = by_title(items, "Bank");
    const CurrentItem* moved_env = by_title(items, "Env");
    const CurrentItem* moved_gone = by_title(items, "Gone");
    ASSERT_TRUE(moved_bank && moved_env && moved_gone);
    // The moved login is in a new vault, not under the old id.
    EXPECT_NE(moved_bank->vault, vault);
    ASSERT_EQ(moved_bank->resolved.item.history.size(), 1u);
    EXPECT_EQ(moved_bank->resolved.item.history[0].v.view(), "old-pw");
    // The reference must lead to the copied login by both its new ids.
    EXPECT_EQ(value_of(*moved_env, "env:TOKEN"), ref_json(moved_bank->vault, moved_bank->id, "password"));
    EXPECT_TRUE(moved_gone->resolved.deleted);
  };
  EXPECT_EQ(*linking::current_account_id(), main_id);
  check_items();
  auto devices = test_support::state_values("s1", 0, false);
  ASSERT_TRUE(devices);
  // The main computer and the one that has just joined.
  EXPECT_EQ((*devices)["devices"].size(), 2u);

  // Unlocked again later, the moved vault is read from this computer's copy.
  state::lock_vault();
  // The main account's phrase now opens this computer, with no Secret Key typed.
  auto unlocked = account::unlock_with_password(SecureString(main_phrase), std::nullopt);
  ASSERT_TRUE(unlocked) << unlocked.error();
  check_items();
}

// Walks through the refusals in the order in which preview_merge can reach them, then through the
// lifetime of the slot.
TEST_F(MergeFlowTest, PreviewRefusalsAndThePendingMerge) {
  make_main_account();
  // The computer that holds the main account: refused before the words are read.
  {
    // For a moment the main account's record is installed as the open vault, so that
    // current_account_id gives the same id as the account on the server.
    auto v = std::move(main_vault);
    state::install_unlocked_vault(std::move(*v));
    // The words are wrong, yet the answer is about the account, which shows that the ids are
    // compared first.
    EXPECT_EQ(preview("wrong words").error(), linking::kMergeSameAccount);
    // The record is taken back for the rest of the test, and the state is reset before the second
    // computer is made.
    main_vault.emplace(std::move(*state::lock_vault_state()->unlocked));
    state::reset_vault_state_for_tests();
  }
  make_local_account();
  // The phrase is right, but s2 holds no account record.
  EXPECT_EQ(linking::preview_merge("s2", SecureString(main_phrase), std::nullopt).error(), linking::kMergeNoVaultOnServer);
  // This text carries no Secret Key, so the preview asks for one before it tries to open anything.
  EXPECT_EQ(preview("a master password").error(), linking::kMergeOlderKit);
  // A typed key of blanks counts as none.
  EXPECT_EQ(preview("a master password", "  ").error(), linking::kMergeOlderKit);
  // A well-formed phrase of the wrong account gets past the key check and fails only when the
  // account is opened.
  EXPECT_EQ(preview(local_phrase).error(), linking::kMergeWordsMismatch);
  // None of the refusals above put anything into the slot.
  EXPECT_FALSE(linking::pending_merge_created_at());

  // Ten minutes to the millisecond; a failed preview keeps the pending one.
  ASSERT_TRUE(preview(main_phrase));
  const auto made = linking::pending_merge_created_at();
  ASSERT_TRUE(made);
  EXPECT_EQ(preview(local_phrase).error(), linking::kMergeWordsMismatch);
  EXPECT_EQ(linking::pending_merge_created_at(), made);
  // The first call finds the merge one millisecond too old and drops it, so the second finds the
  // slot empty.
  EXPECT_EQ(linking::take_pending_merge_at(*made + linking::kMergeLifetimeMs + 1).error(), linking::kMergeTooLate);
  EXPECT_EQ(linking::take_pending_merge_at(*made + linking::kMergeLifetimeMs + 1).error(), linking::kMergeStartAgain);
  ASSERT_TRUE(preview(main_phrase));
  // Exactly at the limit the merge is still given out.
  EXPECT_TRUE(linking::take_pending_merge_at(*linking::pending_merge_created_at() + linking::kMergeLifetimeMs));
  ASSERT_TRUE(preview(main_phrase));
  linking::cancel_pending_merge();
  // The second cancel meets an empty slot and must do no harm.
  linking::cancel_pending_merge();
  EXPECT_EQ(apply().error(), linking::kMergeStartAgain);

  // Locked between preview and apply: nothing is written.
  ASSERT_TRUE(preview(main_phrase));
  state::lock_vault();
  // The pending merge survives the locking because its slot is separate from the vault. The backup
  // is the first step that needs the open vault, so the apply stops there.
  EXPECT_EQ(apply().error(), "Nothing changed: the backup could not be written first (The vault is locked.).");
  // A new preview is refused too, since it first asks for the open account's id.
  EXPECT_EQ(preview(main_phrase).error(), state::kVaultLocked);
  EXPECT_EQ(device_file_account(), local_id);
}

namespace {

// A keychain that refuses to store anything for one account.
class RefusingKeychain : public native::KeychainBackend {
 public:
  // Wraps the real backend: only storing for the given account is refused, and everything else is
  // passed on.
  RefusingKeychain(std::shared_ptr<native::KeychainBackend> real, std::string account)
      : real_(std::move(real)), account_(std::move(account)) {}
  native::KeychainStatus add(bool dp, std::string_view service, std::string_view account,
                             vault_core::ByteView data) override {
    // add and update refuse alike, so the store fails whether or not an entry exists already.
    if (account == account_) return {native::keychain_status::kNotAvailable, "The keyring is locked."};
    return real_->add(dp, service, account, data);
  }
  native::KeychainStatus update(bool dp, std::string_view service, std::string_view account,
                                vault_core::ByteView data) override {
    if (account == account_) return {native::keychain_status::kNotAvailable, "The keyring is locked."};
    return real_->update(dp, service, account, data);
  }
  native::KeychainStatus copy_data(bool dp, std::string_view service, std::string_view account,
                                   vault_core::SecureBytes& out) override {
    // Reads still work, which lets the test confirm that the old account's key is present.
    return real_->copy_data(dp, service, account, out);
  }
  native::KeychainStatus find(bool dp, std::string_view service, std::string_view account) override {
    return real_->find(dp, service, account);
  }
  native::KeychainStatus remove(bool dp, std::string_view service, std::string_view account) override {
    return real_->remove(dp, service, account);
  }

 private:
  std::shared_ptr<native::KeychainBackend> real_;
  std::string account_;
};

}  // namespace

// Breaks apply_merge at five points, in the order in which it reaches them. After each failure the
// old account must still be open, named by the device file and able to save.
TEST_F(MergeFlowTest, AFailingStepLeavesTheOldVaultUsable) {
  make_main_account();
  make_local_account();
  ASSERT_TRUE(save({test_support::login(own_vault(), "Bank", "ann", "pw")}));
  auto dir = state::device_dir();
  ASSERT_TRUE(dir);
  // A plain file cannot hold a folder, so creating the backup directory beneath it fails.
  const fs::path not_a_folder = mac->home / "plain-file";
  std::ofstream(not_a_folder) << "x";
  // Kept so that the last step can wrap this backend and put it back afterwards.
  std::shared_ptr<native::KeychainBackend> keychain_before = native::keychain_backend();

  // arrange prepares the failure, starts is the beginning of the expected error, and undo removes
  // what the cleared agent faults do not cover.
  struct Step {
    std::string name;
    std::function<void()> arrange;
    std::string starts;
    std::function<void()> undo;
  };
  const std::vector<Step> steps = {
      {"backup",
       [&] {
         // Fails in the first writing step, before a device key or a record on the server exists.
         auto settings = account::load_backup_settings();
         settings.dir = (not_a_folder / "backups").string();
         ASSERT_TRUE(account::save_backup_settings(settings));
       },
       "Nothing changed: the backup could not be written first (Could not create " + (not_a_folder / "backups").string(),
       [&] { fs::remove(*dir / "backup.json"); }},
      {"device record",
       [&] {
         // Only the frame that announces the new device is refused, so the backup has been written
         // and the key made by then.
         world().control({{"op", "fault_add"}, {"path", "/api/vault/request"}, {"frameType", "vault_device_put"},
                          {"kind", "refuse"}, {"error", "No new devices today."}});
       },
       "Nothing changed on this Mac: No new devices today.", [] {}},
      {"copy",
       [&] {
         // The device is accepted, but the first push of copied items fails; this is the case that
         // needs the revocation.
         world().control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"status", 507},
                          {"error", "The disk is full."}});
       },
       "Nothing changed on this Mac: the copy failed (Not saved: ", [] {}},
      // The old file's copy is written through its temporary sibling "device.json.tmp".
      {"setting aside", [&] { fs::create_directory(*dir / "device.json.tmp"); },
       "Could not set the old device file aside: ", [&] { fs::remove(*dir / "device.json.tmp"); }},
      // Without the main account's Secret Key in the keyring, the next unlock
      // could not open the account this computer joined.
      {"keeping the Secret Key",
       [&] { native::set_keychain_backend(std::make_shared<RefusingKeychain>(keychain_before, main_id)); },
       "Keychain: The keyring is locked.", [&] { native::set_keychain_backend(keychain_before); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Each apply uses up its pending merge, even when it fails, so each round needs a new preview.
    ASSERT_TRUE(preview(main_phrase));
    // Comes after the preview, so that the failure can only hit the apply.
    step.arrange();
    auto applied = apply();
    // Faults and arrangements are undone before the first assertion, which could end the test, and
    // before the save below, which needs a working agent.
    world().control({{"op", "fault_clear"}});
    step.undo();
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().starts_with(step.starts)) << applied.error();
    // A failed apply does not put the merge back into the slot.
    EXPECT_EQ(apply().error(), linking::kMergeStartAgain);
    EXPECT_EQ(*linking::current_account_id(), local_id);
    EXPECT_EQ(device_file_account(), local_id);
    EXPECT_TRUE(keychain_text(local_id));
    // Proves that the old vault can still be written, and leaves one more item behind in each
    // round.
    ASSERT_TRUE(save({test_support::login(own_vault(), "After " + step.name, "ann", "pw")}));
    if (step.name == "copy") {
      // Names the backup, and the device it had registered is revoked again.
      EXPECT_TRUE(applied.error().ends_with(" (before joining main vault).age.")) << applied.error();
      auto state = test_support::state_values("s1", 0, false);
      ASSERT_TRUE(state);
      int revoked = 0;
      // Each comparison adds 0 or 1; contains is asked first because the member may be absent.
      for (const auto& d : (*state)["devices"]) revoked += d.contains("revokedAt") && !d["revokedAt"].is_null();
      // Of the devices registered up to this round, only the one from the failed copy is revoked.
      EXPECT_EQ(revoked, 1);
    }
  }
  // One login from the start plus one for each of the five steps.
  EXPECT_EQ(all_items().size(), 6u);  // Bank and one item saved after each failure

  // Once nothing is in the way, the same computer joins.
  ASSERT_TRUE(preview(main_phrase));
  auto applied = apply();
  ASSERT_TRUE(applied) << applied.error();
  // All six items are copied, so the failed attempts neither lost nor doubled anything in the old
  // vault.
  EXPECT_EQ((*applied)["copied"], 6);
  EXPECT_EQ(device_file_account(), main_id);
}

namespace {

// The keychain the merge uses, with a step run when the old account's
// Secret Key is removed (after the new device file is written, before the new
// record is installed).
class KeychainWithStep : public native::KeychainBackend {
 public:
  // Passes all calls on to the real backend; the step is only an addition to remove.
  KeychainWithStep(std::shared_ptr<native::KeychainBackend> real, std::string account, std::function<void()> step)
      : real_(std::move(real)), account_(std::move(account)), step_(std::move(step)) {}
  native::KeychainStatus add(bool dp, std::string_view service, std::string_view account,
                             vault_core::ByteView data) override {
    return real_->add(dp, service, account, data);
  }
  native::KeychainStatus update(bool dp, std::string_view service, std::string_view account,
                                vault_core::ByteView data) override {
    return real_->update(dp, service, account, data);
  }
  native::KeychainStatus copy_data(bool dp, std::string_view service, std::string_view account,
                                   vault_core::SecureBytes& out) override {
    return real_->copy_data(dp, service, account, out);
  }
  native::KeychainStatus find(bool dp, std::string_view service, std::string_view account) override {
    return real_->find(dp, service, account);
  }
  native::KeychainStatus remove(bool dp, std::string_view service, std::string_view account) override {
    // The step runs before the removal, while apply_merge is still busy tidying up.
    run(account);
    return real_->remove(dp, service, account);
  }

 private:
  void run(std::string_view account) {
    // Removals for other accounts do not set it off, and neither does a second removal for this
    // one.
    if (account != account_ || !step_) return;
    // The step is taken out and cleared before it runs, so it cannot start again from within
    // itself.
    auto step = std::move(step_);
    step_ = nullptr;
    step();
  }
  std::shared_ptr<native::KeychainBackend> real_;
  std::string account_;
  std::function<void()> step_;
};

}  // namespace

// Checks the short time in which the new device file is written but the old record is still the
// open one. A save through the old record then must not put the old account back into the file.
TEST_F(MergeFlowTest, TheOldRecordWritesNoDeviceFileOverTheNewOne) {
  make_main_account();
  make_local_account();
  const std::string vault = own_vault();
  // Gives the old vault something to copy.
  ASSERT_TRUE(save({test_support::login(vault, "Bank", "ann", "pw")}));
  ASSERT_TRUE(preview(main_phrase));

  // Another command saves through the old record while the apply tidies up.
  std::optional<std::expected<std::vector<std::string>, std::string>> meanwhile;
  // Filled in from within the step, to prove that the step ran after the new file was written.
  std::string file_account_then;
  auto real = native::keychain_backend();
  native::set_keychain_backend(std::make_shared<KeychainWithStep>(real, local_id, [&] {
    file_account_then = device_file_account();
    // The apply occupies this thread, so the save runs on a second one, as a separate command
    // would. Its target is the old vault's id, which the open record still knows.
    auto other = std::async(std::launch::async, [&] { return save({test_support::login(vault, "Late", "ann", "pw")}); });
    // meanwhile is filled only when the save came back within the time, so an empty value means
    // that it was held up.
    if (other.wait_for(std::chrono::seconds(30)) == std::future_status::ready) meanwhile = other.get();
  }));
  auto applied = apply();
  // Restored before the assertions, so that a failing one does not leave the wrapper in place for
  // other tests.
  native::set_keychain_backend(real);
  ASSERT_TRUE(applied) << applied.error();
  // Without this check the test could pass even if the save had run too early to threaten the new
  // file.
  EXPECT_EQ(file_account_then, main_id);
  // Only asks whether the save returned, not whether it succeeded.
  ASSERT_TRUE(meanwhile);
  // After the late save the file still names the main account, and so does the open vault.
  EXPECT_EQ(device_file_account(), main_id);
  EXPECT_EQ(*linking::current_account_id(), main_id);
}

}  // namespace vault_merge_test
