// Making, changing, listing and deleting vaults through the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../tests/agent_state.hpp"
#include "unlocked_app.hpp"
#include "vault/state/agent.hpp"
#include "vault/state/data_dirs.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault_core/backup.hpp"
#include "vault_core/session.hpp"

namespace vault_commands_test {

namespace {

using test_support::UnlockedApp;
using Json = vault::Json;

// Checks look at a vault from several sides: row() gives what the app lists, server_meta() what s1
// keeps, and with_vault() the record in memory. A change has to show up in each of them.
class VaultCommands : public UnlockedApp {
 protected:
  // The vaults row of `id`, or null.
  static Json row(const std::string& id) {
    const Json all = ok("vault_vaults");
    for (const auto& r : all["vaults"]) {
      if (r["id"] == id) return r;
    }
    // Null means the vault is not listed, which the deletion test relies on.
    return nullptr;
  }
  // The newest record of a vault on server s1.
  static Json server_meta(const std::string& id) {
    auto state = test_support::state_values("s1", 0, false);
    // An unreadable state and an unknown vault both give null, so callers assert an object before
    // they look at its fields.
    if (!state) return nullptr;
    Json best = nullptr;
    for (const auto& m : (*state)["vaults"]) {
      // Several records of one vault may come back, so the highest revision wins. The null check
      // has to come first, as there is no revision to compare with on the first match.
      if (m["vault"] == id && (best.is_null() || m["rev"] > best["rev"])) best = m;
    }
    return best;
  }
};

// Nothing is installed, so no vault "a1" exists either. The answer is still the locked one, which
// shows that the lock is checked before the vault is looked up.
TEST_F(VaultCommands, LockedVaultRefusesEveryCommand) {
  const Result locked = fails("The vault is locked.");
  EXPECT_EQ(call("vault_vaults", Json::object()), locked);
  EXPECT_EQ(call("vault_vault_create", {{"args", {{"name", "X"}}}}), locked);
  EXPECT_EQ(call("vault_vault_update", {{"vault", "a1"}, {"args", {{"name", "X"}}}}), locked);
  EXPECT_EQ(call("vault_vault_delete", {{"vault", "a1"}, {"typedName", "X"}}), locked);
}

TEST_F(VaultCommands, CreateListAndUpdate) {
  install(fresh({{"a1", "Personal"}}));

  // A name alone and an empty colour both make a personal vault without colour.
  auto plain = ok("vault_vault_create", {{"args", {{"name", "Work"}, {"color", ""}}}})["id"].get<std::string>();
  auto r = row(plain);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r, (Json{{"id", plain}, {"name", "Work"}, {"kind", "personal"}, {"color", nullptr}, {"rev", 1},
                     {"sharing", nullptr}}));
  auto meta = server_meta(plain);
  ASSERT_TRUE(meta.is_object());
  EXPECT_EQ(meta["rev"], 1);
  EXPECT_EQ(meta["epoch"], 1);
  with_vault([&](vault::state::UnlockedVault& v) {
    EXPECT_EQ(v.session().vault_epochs(plain), std::vector<std::uint64_t>{1});
    // A new grant goes to the end of the list, so the last one must belong to the vault just made.
    EXPECT_EQ(v.device().grants.back().vault, plain);
    EXPECT_EQ(v.device().metas.at(plain).rev, 1u);
  });
  // The device file on disk knows the new vault too.
  {
    // Reads the file itself and not the state in memory, so a vault that was made but not saved
    // would be noticed.
    std::ifstream in(*vault::state::device_dir() / "device.json");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(plain), std::string::npos);
  }

  auto wallet = ok("vault_vault_create", {{"args", {{"name", "Cards"}, {"kind", "wallet"}, {"color", "#A0b1c2"}}}});
  EXPECT_EQ(row(wallet["id"])["kind"], "wallet");
  // The colour comes back exactly as typed, with its mixed case.
  EXPECT_EQ(row(wallet["id"])["color"], "#A0b1c2");

  // A bad colour is refused by the signer and nothing reaches the server.
  const auto puts = frames("vault_vault_put").size();
  // One put for "Work" and one for "Cards". install() sends its account in another type of frame
  // and adds nothing here.
  EXPECT_EQ(puts, 2u);
  // The length is right but "g" is not a hex digit. The unchanged count below shows that signing
  // fails before anything is sent.
  EXPECT_EQ(call("vault_vault_create", {{"args", {{"name", "Bad"}, {"color", "#12345g"}}}}),
            fails("Invalid vault data: a vault colour must be #rrggbb"));
  EXPECT_EQ(frames("vault_vault_put").size(), puts);

  // Colour: given replaces, absent keeps, empty removes; kind absent keeps.
  auto up = ok("vault_vault_update", {{"vault", plain}, {"args", {{"name", "Job"}, {"color", "#112233"}, {"kind", "other"}}}});
  EXPECT_EQ(up, (Json{{"id", plain}, {"rev", 2}}));
  EXPECT_EQ(row(plain)["color"], "#112233");
  EXPECT_EQ(row(plain)["name"], "Job");
  EXPECT_EQ(ok("vault_vault_update", {{"vault", plain}, {"args", {{"name", "Job"}}}})["rev"], 3);
  r = row(plain);
  EXPECT_EQ(r["color"], "#112233");
  EXPECT_EQ(r["kind"], "other");
  // One call covers two rules: the name is trimmed to "Job", and the empty colour removes the kept
  // one. The revision still goes from 3 to 4 although the name ends up the same.
  EXPECT_EQ(ok("vault_vault_update", {{"vault", plain}, {"args", {{"name", " Job "}, {"color", ""}}}})["rev"], 4);
  r = row(plain);
  EXPECT_TRUE(r["color"].is_null());
  EXPECT_EQ(r["kind"], "other");
  EXPECT_EQ(r["name"], "Job");
  EXPECT_EQ(server_meta(plain)["rev"], 4);

  // A vault without a kept record is listed at revision 0 and updated at 1.
  with_vault([](vault::state::UnlockedVault& v) { v.drop_vault_meta("a1"); });
  EXPECT_EQ(row("a1")["rev"], 0);
  EXPECT_EQ(row("a1")["name"], "Personal");
  EXPECT_EQ(ok("vault_vault_update", {{"vault", "a1"}, {"args", {{"name", "Home"}}}})["rev"], 1);
  EXPECT_EQ(row("a1")["name"], "Home");

  // An unknown id gets the same answer as a vault owned by someone else.
  EXPECT_EQ(call("vault_vault_update", {{"vault", "nope"}, {"args", {{"name", "X"}}}}),
            fails("Only the vault's owner can change it."));
}

TEST_F(VaultCommands, DeleteRefusalsInOrder) {
  // The only vault is refused before anything else is looked at, even with the right name.
  install(fresh({{"a1", "Personal"}}));
  EXPECT_EQ(call("vault_vault_delete", {{"vault", "a1"}, {"typedName", "Personal"}}),
            fails("This is your only vault. Make another one first."));

  install(fresh({{"a1", "Personal"}, {"b2", "Shared Stuff"}}));
  struct Case {
    const char* vault;
    const char* typed;
    std::string text;
  };
  // The rows follow the order of the checks: ownership, then the typed name, then the set-up
  // vault. The name must match in case and inner spacing, so two spaces in "Shared  Stuff" are
  // refused; the last row types the right name and is refused all the same.
  const Case cases[] = {
      {"zz", "Shared Stuff", "Only the vault's owner can delete it. You can leave it instead."},
      {"b2", "shared stuff", "Type the vault's name, \"Shared Stuff\", to delete it."},
      {"b2", "Shared  Stuff", "Type the vault's name, \"Shared Stuff\", to delete it."},
      {"a1", "Personal", "The vault made when you set up Telvar Vault cannot be deleted. Empty it instead."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("vault_vault_delete", {{"vault", c.vault}, {"typedName", c.typed}}), fails(c.text)) << c.typed;
  }

  // A backup that cannot be written leaves the vault as it was.
  const auto blocker = home.dir() / "not-a-folder";
  // A plain file stands where the backup folder's parent should be, so creating the folder fails
  // whatever rights the test runs with.
  std::ofstream(blocker) << "x";
  auto dir = vault::state::device_dir();
  ASSERT_TRUE(dir);
  // The temporary stream closes at the end of this statement, so the settings are on disk before
  // the command reads them.
  std::ofstream(*dir / "backup.json") << Json{{"dir", (blocker / "backups").string()}, {"intervalDays", 7}, {"keep", 10}}.dump();
  auto [good, text] = call("vault_vault_delete", {{"vault", "b2"}, {"typedName", "Shared Stuff"}});
  EXPECT_FALSE(good);
  EXPECT_TRUE(text.starts_with("Not deleted: the backup could not be written first (Could not create ")) << text;
  EXPECT_TRUE(row("b2").is_object());
  EXPECT_EQ(row("b2")["rev"], 1);
  // Covers the whole test: neither the refusals above nor the failed backup sent a vault record to
  // the server.
  EXPECT_TRUE(frames("vault_vault_put").empty());
}

TEST_F(VaultCommands, DeleteWritesABackupFirst) {
  auto v = fresh({{"a1", "Personal"}, {"b2", "Old"}});
  vault::sync::ItemChange item = test_support::login("b2", "Forum", "ann", "pw-1");
  auto saved = vault::sync::save_items(v, {std::move(item)});
  ASSERT_TRUE(saved) << saved.error();
  // Taken before `v` is moved away, as the keyset is needed again to open the backup.
  const auto keyset = v.keys().keyset();
  install(std::move(v));

  // Surrounding white space (here a no-break space) is trimmed from the typed name.
  auto answer = ok("vault_vault_delete", {{"vault", "b2"}, {"typedName", "  Old\xC2\xA0"}});
  ASSERT_TRUE(answer.is_object());
  const std::filesystem::path path = answer["backup"].get<std::string>();
  // No backup settings were written in this test, so this is the default folder, inside the
  // temporary home.
  EXPECT_EQ(path.parent_path(), home.dir() / "Documents" / "Telvar Vault backups");
  EXPECT_TRUE(path.filename().string().ends_with(" (auto).age")) << path;
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses round the first iterator keep this from being read as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The key of an automatic backup is derived from the keyset and the account id, so it can be
  // opened here without a typed password.
  auto pass = vault_core::backup::auto_passphrase(keyset, vault_core::as_bytes(std::string("acct-1")));
  auto opened = vault_core::backup::decrypt(vault_core::as_bytes(bytes), pass.view());
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_EQ(opened->items.size(), 1u);
  EXPECT_EQ(opened->items[0].vault, "b2");

  EXPECT_TRUE(row("b2").is_null());
  // Deleting leaves a marker: the record stays with `deleted` set and its revision raised from 1
  // to 2, while the grant and the keys of the vault are gone.
  with_vault([](vault::state::UnlockedVault& v) {
    EXPECT_TRUE(v.device().metas.at("b2").deleted);
    EXPECT_EQ(v.device().metas.at("b2").rev, 2u);
    for (const auto& g : v.device().grants) EXPECT_NE(g.vault, "b2");
    EXPECT_TRUE(v.session().vault_epochs("b2").empty());
  });
  auto meta = server_meta("b2");
  ASSERT_TRUE(meta.is_object());
  EXPECT_TRUE(meta["deleted"].get<bool>());
  EXPECT_EQ(meta["rev"], 2);
}


TEST_F(VaultCommands, DeletingTheVaultOfTheSettingsKeepsEverySetting) {
  auto v = fresh({{"a1", "Personal"}, {"b2", "Old"}});
  vault::records::Prefs prefs;
  prefs.defaultUsername = "ann@example.test";
  prefs.contacts["acct-9"] = vault::records::Contact{"Bo", "bo@example.test", {1, 2}, {3}, true, 5};
  prefs.declined = {"left-vault"};
  prefs.agentLog = {Json{{"at", 1}, {"site", "shop.test"}}};
  prefs.browser = vault::records::BrowserSettings{};
  // The settings name a1, the vault that remains, so the deletion gives no cause to change them
  // and the texts can be compared as a whole.
  prefs.browser->loginsVault = "a1";
  prefs.browser->neverSave = {"bank.test"};
  prefs.browser->ramp = vault::records::RampSettings{"a1", "api-item", true, "ann@example.test", "u1", 500, 900};
  // The settings item lives in b2, the vault about to be deleted.
  vault::sync::ItemChange item = test_support::item_change(
      "b2", vault_core::item::Kind::Prefs,
      {{"title", "Telvar Vault settings"}, {"prefs", vault::records::write_prefs_json(prefs)}});
  ASSERT_TRUE(vault::sync::save_items(v, {std::move(item)}));
  install(std::move(v));
  std::string before;
  with_vault([&](vault::state::UnlockedVault& v) {
    // The test rests on this: were the settings item not in b2, the deletion would have nothing to
    // move.
    ASSERT_EQ(vault::sync::locate_settings_item(v)->vault, "b2");
    before = vault::sync::prefs_to_json(vault::sync::load_prefs(v));
  });
  const Json shown = ok("vault_prefs");

  ok("vault_vault_delete", {{"vault", "b2"}, {"typedName", "Old"}});
  with_vault([&](vault::state::UnlockedVault& v) {
    // The item must now be found in the remaining vault, and its settings must serialize to the
    // same text as before.
    auto found = vault::sync::locate_settings_item(v);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->vault, "a1");
    EXPECT_EQ(vault::sync::prefs_to_json(vault::sync::load_prefs(v)), before);
  });
  // The command's own answer is compared too, so the move must not show to the user.
  EXPECT_EQ(ok("vault_prefs"), shown);
}

}  // namespace

}  // namespace vault_commands_test
