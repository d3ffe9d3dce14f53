// The item commands through the dispatcher against the development agent,
// with an unlocked vault installed: views, saving with history and conflicts,
// moving, merging, purging, the clipboard copy and the sync-health view.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "tests/dev_agent.hpp"
#include "tests/vault_fixture.hpp"
#include "vault/sync/save.hpp"
#include "vault/state/state.hpp"
#include "vault_core/json.hpp"
#include "vault_native/clipboard.hpp"

namespace item_commands_test {

namespace {

using Json = nlohmann::json;
using Result = std::pair<bool, std::string>;
using test_support::add_vault;
using test_support::login;
using test_support::make_vault;

constexpr const char* kLocked = "The vault is locked.";

// Vault state belongs to the process and not to a test object, so the fixture clears it on both
// sides of a test: before, so that nothing left installed can leak in, and after, so that nothing
// leaks out. A test therefore starts locked, with a working agent, until it calls install().
class ItemCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent.ready());
    vault::state::reset_vault_state_for_tests();
  }
  void TearDown() override { vault::state::reset_vault_state_for_tests(); }

  // A vault "a1" kept on this computer, and "b2" beside it.
  vault::state::UnlockedVault fresh() {
    // The vault is returned without being installed, so a test can still seed it directly or
    // change its device list before handing it to install().
    auto v = make_vault();
    add_vault(v, "a1", "Personal", std::vector<std::string>{"local"});
    add_vault(v, "b2", "Work", std::vector<std::string>{"local"});
    return v;
  }
  // Takes the vault by value and moves it into the shared state. After this a test reaches it
  // through the commands or under lock_vault_state(), no longer through its own variable.
  void install(vault::state::UnlockedVault v) { vault::state::install_unlocked_vault(std::move(v)); }

  // A failure is recorded without stopping the test, and a null Json comes back. A caller that
  // then converts a missing member, as save() does with "id", ends in a Json type exception, so
  // the first reported failure is the one to read.
  Json ok(const char* command, const Json& args) {
    auto [good, text] = app::invoke_value(command, args);
    EXPECT_TRUE(good) << command << " " << args.dump() << ": " << text;
    return good ? Json::parse(text) : Json();
  }
  // Returns the reply text even when the command wrongly succeeds, so the caller's comparison then
  // shows what came back instead.
  std::string err(const char* command, const Json& args) {
    auto [good, text] = app::invoke_value(command, args);
    EXPECT_FALSE(good) << command << " " << args.dump() << ": " << text;
    return text;
  }
  // vault_save takes a single parameter that is itself called "args", hence the extra wrapping.
  // The result is the id of the saved item: a new one when no "item" was sent, the same one for an
  // edit.
  std::string save(Json args) { return ok("vault_save", {{"args", std::move(args)}})["id"].get<std::string>(); }
  Json item(const std::string& vault, const std::string& id) { return ok("vault_item", {{"vault", vault}, {"id", id}}); }
  // name → value of an item view's fields.
  std::map<std::string, std::string> fields(const Json& view) {
    // Comparing the whole map with an expected one also proves that no further field is present.
    // The order of the fields and their kinds are lost here, so tests that care about a kind walk
    // view["fields"] themselves.
    std::map<std::string, std::string> out;
    for (const auto& f : view["fields"]) out[f["name"]] = f["value"];
    return out;
  }
  // Gives 0 when no vault is installed. The guard ends with the function, so the state lock is not
  // still held when the test runs its next command.
  std::uint64_t last_activity() {
    auto g = vault::state::lock_vault_state();
    return g->unlocked ? g->unlocked->lastActivity : 0;
  }
  // Needs an installed vault, since it goes through g->unlocked without testing it. Tests set the
  // stamp to 1, far below any real clock time, so that a later stamp by a command shows up as a
  // value greater than 1.
  void set_last_activity(std::uint64_t ms) {
    auto g = vault::state::lock_vault_state();
    g->unlocked->lastActivity = ms;
  }

  // Declared before the agent, so the temporary home exists when the agent is built and is removed
  // only after the agent is gone.
  test_support::TempHome home;
  test_support::DevAgent agent;
};

// Builds the arguments for a new login with the fixed username "ann". Adding "item" with an id
// turns the same arguments into an edit. Because title and username stay equal between calls, a
// test can vary the password alone.
Json login_args(const std::string& vault, const std::string& title, const std::string& password) {
  return {{"vault", vault},
          {"kind", "login"},
          {"fields", Json::array({{{"name", "title"}, {"value", title}},
                                  {{"name", "username"}, {"value", "ann"}},
                                  {{"name", "password"}, {"value", password}}})}};
}

TEST_F(ItemCommands, LockedVaultRefusesEveryItemBody) {
  // The argument sets are complete, so a refusal here comes from the locked vault and not from a
  // missing key. The ids need not exist, because the lock is checked before any item is looked up.
  const std::vector<std::pair<const char*, Json>> calls = {
      {"vault_list", Json::object()},
      {"vault_item", {{"vault", "a1"}, {"id", "x"}}},
      {"vault_save", {{"args", login_args("a1", "T", "p")}}},
      {"vault_diagnostics", Json::object()},
      {"vault_move_item", {{"vault", "a1"}, {"id", "x"}, {"target", "b2"}}},
      {"vault_move_section", {{"vault", "a1"}, {"id", "x"}, {"section", "k"}}},
      {"vault_purge", {{"vault", "a1"}, {"id", "x"}}},
      {"vault_merge", {{"args", {{"vault", "a1"}, {"keep", "x"}, {"ids", {"x", "y"}}, {"picks", Json::object()}}}}},
  };
  for (const auto& [command, args] : calls) EXPECT_EQ(err(command, args), kLocked) << command;
  // Argument errors come first, from the frame.
  EXPECT_EQ(err("vault_item", {{"vault", "a1"}}),
            "invalid args `id` for command `vault_item`: command vault_item missing required key id");
}

TEST_F(ItemCommands, ASaveThatChangesNothingMakesNoRevision) {
  install(fresh());
  const std::string id = save(login_args("a1", "Router", "pw-1"));
  ASSERT_EQ(item("a1", id)["revisions"], 1);

  // The editor sends every field back as it was loaded, kinds included.
  auto same = login_args("a1", "Router", "pw-1");
  // These fields carry no "kind", so this first round shows that leaving the kind out is not
  // itself a change. The second round sends the stored kinds back and must be just as quiet.
  same["item"] = id;
  EXPECT_EQ(save(same), id);
  auto view = item("a1", id);
  EXPECT_EQ(view["revisions"], 1) << "an unchanged save made a revision";
  auto with_kinds = same;
  with_kinds["fields"] = Json::array();
  for (const auto& f : view["fields"]) with_kinds["fields"].push_back({{"name", f["name"]}, {"value", f["value"]}, {"kind", f["kind"]}});
  EXPECT_EQ(save(with_kinds), id);
  EXPECT_EQ(item("a1", id)["revisions"], 1);

  // Any change still saves: a value, a field more, or another kind of field.
  const std::vector<std::pair<const char*, Json>> changes = {
      {"a value", login_args("a1", "Router", "pw-2")},
      {"a field more", [&] {
         auto a = login_args("a1", "Router", "pw-2");
         a["fields"].push_back({{"name", "notes"}, {"value", "upstairs"}});
         return a;
       }()},
      {"a field's kind", [&] {
         // Same name and value as the case before, so the kind is the only difference left to
         // cause a revision.
         auto a = login_args("a1", "Router", "pw-2");
         a["fields"].push_back({{"name", "notes"}, {"value", "upstairs"}, {"kind", "secret"}});
         return a;
       }()},
  };
  int revisions = 1;
  // The cases build on each other: pw-1 becomes pw-2, then the notes are added, then their kind
  // changes. The count goes 1, 2, 3, 4, and reordering the cases would make one of them differ in
  // more than it names. The arguments are copied per round because the item id is added to them.
  for (auto [what, args] : changes) {
    args["item"] = id;
    EXPECT_EQ(save(args), id) << what;
    EXPECT_EQ(item("a1", id)["revisions"], ++revisions) << what;
  }
}

TEST_F(ItemCommands, ListRowsHoldNoSecretsAndSkipTheSettingsItem) {
  auto v = fresh();
  auto ids = vault::sync::save_items(v, {login("a1", "Bank", "ann", "hunter2-secret")});
  ASSERT_TRUE(ids) << ids.error();
  const std::string bank = ids->front();
  // vault_save refuses the prefs kind, so the settings item is saved straight into the vault
  // before it is installed.
  vault::sync::ItemChange prefs;
  prefs.vault = "a1";
  prefs.kind = vault_core::item::Kind::Prefs;
  prefs.fields.emplace("title", std::pair{vault_core::SecureString("Telvar Vault settings"), std::nullopt});
  prefs.fields.emplace("prefs", std::pair{vault_core::SecureString("{}"), std::nullopt});
  auto prefs_id = vault::sync::save_items(v, {std::move(prefs)});
  ASSERT_TRUE(prefs_id) << prefs_id.error();
  install(std::move(v));

  const std::string note = save({{"vault", "b2"},
                                 {"kind", "note"},
                                 {"fields", Json::array({{{"name", "title"}, {"value", "Memo"}},
                                                         {{"name", "notes"}, {"value", "note-secret"}}})}});
  // Set after the save above, because saving is itself use and would overwrite the stamp. From
  // here to the end of the test only views run, so the stamp has to stay at 1.
  set_last_activity(1);
  // The raw reply is searched, not the parsed rows, so a secret would be found under whatever key
  // it appeared.
  auto [good, text] = app::invoke("vault_list", "{}");
  ASSERT_TRUE(good) << text;
  EXPECT_EQ(text.find("hunter2-secret"), std::string::npos);
  EXPECT_EQ(text.find("note-secret"), std::string::npos);
  auto rows = Json::parse(text)["items"];
  // Three items are stored but two rows are expected, since the settings item is left out. The
  // checks below also fix the order: the a1 login first, then the b2 note.
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["id"], bank);
  EXPECT_EQ(rows[0]["username"], "ann");
  EXPECT_EQ(rows[1]["id"], note);
  EXPECT_EQ(rows[1]["vault"], "b2");

  // Unlike the list, the view of a single item does carry the secret values, as the password check
  // below shows.
  auto view = item("a1", bank);
  EXPECT_EQ(view["kind"], "login");
  EXPECT_EQ(view["deleted"], false);
  EXPECT_EQ(view["role"], "owner");
  EXPECT_EQ(view["updatedBy"], "Test computer");
  EXPECT_EQ(view["revisions"], 1);
  EXPECT_EQ(view["conflict"], Json::array());
  EXPECT_EQ(fields(view)["password"], "hunter2-secret");
  EXPECT_EQ(view["access"], Json::array());
  // The settings item is shown when asked for by id.
  EXPECT_EQ(item("a1", prefs_id->front())["kind"], "prefs");
  // An id that exists in another vault and a vault that does not exist get the same answer.
  EXPECT_EQ(err("vault_item", {{"vault", "b2"}, {"id", bank}}), "That item is not in this vault.");
  EXPECT_EQ(err("vault_item", {{"vault", "zz"}, {"id", bank}}), "That item is not in this vault.");
  // Polling the views never counts as use.
  EXPECT_EQ(last_activity(), 1u);
}

TEST_F(ItemCommands, SaveNormalisesFieldsAndRefusesBadInput) {
  install(fresh());
  // A null text marks the case whose message is checked only by its beginning.
  struct Case {
    Json args;
    const char* text;
  };
  const std::vector<Case> refused = {
      {{{"vault", "a1"}, {"kind", "login"}, {"fields", Json::array({{{"name", "title"}, {"value", "  "}}})}},
       "Give the item a title."},
      {{{"vault", "a1"}, {"kind", "login"}, {"fields", Json::array({{{"name", "user"}, {"value", "x"}}})}},
       "Give the item a title."},
      // White space is Unicode's: an ideographic space alone is no title.
      {{{"vault", "a1"}, {"kind", "login"}, {"fields", Json::array({{{"name", "title"}, {"value", "\u3000"}}})}},
       "Give the item a title."},
      {{{"vault", "a1"}, {"kind", "prefs"}, {"fields", Json::array({{{"name", "title"}, {"value", "S"}}})}},
       "Settings are saved from Settings."},
      {{{"vault", "a1"},
        {"kind", "login"},
        {"fields", Json::array({{{"name", "title"}, {"value", "S"}}, {{"name", "urls"}, {"value", "regex ("}}})}},
       nullptr},
  };
  for (const auto& c : refused) {
    auto text = err("vault_save", {{"args", c.args}});
    if (c.text) {
      EXPECT_EQ(text, c.text);
    } else {
      // The value "regex (" is reported as the rule "(", so the leading word is taken as a marker
      // and not as part of the pattern. What follows the colon is the reason for the bad pattern
      // and is left open.
      EXPECT_TRUE(text.starts_with("The website rule \"(\" does not work: ")) << text;
    }
  }
  // Refusal has to come before anything is stored, so after all the cases above the list is still
  // empty.
  EXPECT_EQ(ok("vault_list", Json::object())["items"].size(), 0u);

  // An empty vault is the default vault; "url" then " url " keeps the second.
  const std::string id = save({{"vault", ""},
                               {"kind", "login"},
                               {"fields", Json::array({{{"name", "title"}, {"value", "Shop"}},
                                                       {{"name", "url"}, {"value", "https://a.test"}},
                                                       {{"name", " url "}, {"value", "https://b.test"}},
                                                       {{"name", "   "}, {"value", "dropped"}},
                                                       {{"name", "pin"}, {"value", "1234"}, {"kind", "secret"}}})}});
  auto view = item("a1", id);
  // Five fields were sent and three remain. Names are trimmed, so " url " lands on "url" and its
  // later value wins, while a name of blanks alone trims to nothing and is dropped.
  EXPECT_EQ(fields(view), (std::map<std::string, std::string>{{"pin", "1234"}, {"title", "Shop"}, {"url", "https://b.test"}}));
  for (const auto& f : view["fields"]) {
    if (f["name"] == "pin") {
      EXPECT_EQ(f["kind"], "secret");
    }
  }
  // A field sent empty is removed; the old secret goes to the history.
  auto edit = Json{{"vault", "a1"},
                   {"item", id},
                   {"kind", "login"},
                   {"fields", Json::array({{{"name", "title"}, {"value", "Shop"}}, {{"name", "pin"}, {"value", ""}}})}};
  EXPECT_EQ(save(edit), id);
  view = item("a1", id);
  // The edit did not mention url at all, and it is gone as well. A save carries the full set of
  // fields, so leaving one out removes it just as sending it empty does.
  EXPECT_EQ(fields(view), (std::map<std::string, std::string>{{"title", "Shop"}}));
  // Two fields went away but only one entry was made: the pin, which has the secret kind, is kept
  // in the history and the plain url is not.
  ASSERT_EQ(view["history"].size(), 1u);
  EXPECT_EQ(view["history"][0]["field"], "pin");
  EXPECT_EQ(view["history"][0]["value"], "1234");
  EXPECT_EQ(view["history"][0]["changedBy"], "Test computer");

  // Deleting needs no title and leaves the fields as they were.
  set_last_activity(1);
  // With "delete" set, the empty field array is not read as removing every field, which it would
  // mean in an ordinary edit.
  save({{"vault", "a1"}, {"item", id}, {"kind", "login"}, {"fields", Json::array()}, {"delete", true}});
  // Saving counts as use of the vault, where looking at the list or at an item does not.
  EXPECT_GT(last_activity(), 1u);
  view = item("a1", id);
  EXPECT_EQ(view["deleted"], true);
  EXPECT_EQ(fields(view), (std::map<std::string, std::string>{{"title", "Shop"}}));
}

TEST_F(ItemCommands, ConflictFromTwoDevicesIsShownAndResolved) {
  auto v = fresh();
  // A second computer of the same account, with its own copy of the session.
  auto keyset = v.keys().keyset();
  auto key2 = vault_core::SoftwareDeviceKey::generate("de-2");
  ASSERT_TRUE(key2);
  // The second device is certified with the same keyset and account as the first, so that its
  // revisions can be accepted by the installed vault later on.
  auto record2 = vault_core::DeviceRecord::certify(keyset, "de-2", "acct-1", key2->public_key(), "Laptop", "linux",
                                                   1700000000000);
  ASSERT_TRUE(record2);
  // The full list is handed over, this computer's own record included, not just the newcomer.
  v.set_devices({v.device().record, *record2});
  // The copy must be taken before install() moves the vault away. From here the two sessions
  // develop apart, and they exchange revisions only where the test passes envelopes between them.
  vault_core::Session other = v.session();
  install(std::move(v));

  const std::string id = save(login_args("a1", "Bank", "first"));
  {
    // The laptop has to receive the first revision before it can edit the item. The block keeps
    // the lock short, since the save command below needs the vault state too.
    auto g = vault::state::lock_vault_state();
    other.ingest(g->unlocked->session().envelopes("a1"));
  }
  vault::sync::ItemChange theirs = login("a1", "Bank", "ann", "from-laptop");
  theirs.item = id;
  // The laptop's revision stays in the result for now. The installed vault has not seen it when
  // the next save runs, so both edits start from "first" and neither follows the other.
  auto laptop = other.save(std::move(theirs), *key2, 1, vault::state::now_ms());
  ASSERT_TRUE(laptop) << laptop.error().text();
  save([&] {
    auto a = login_args("a1", "Bank", "from-here");
    a["item"] = id;
    return a;
  }());
  {
    auto g = vault::state::lock_vault_state();
    // ingest() returns the envelopes it turned down, so an empty result means the laptop's
    // revision was taken. The reason is read only when the assertion fails, when there is a first
    // element to read.
    auto refused = g->unlocked->ingest({laptop->second});
    ASSERT_TRUE(refused.empty()) << refused.front().reason;
  }
  auto view = item("a1", id);
  // Both edits hold the same title and username, so the password is the only field in conflict.
  EXPECT_EQ(view["conflict"], Json::array({"password"}));
  // The three are "first", "from-laptop" and "from-here": a conflict keeps both sides and drops
  // neither revision.
  EXPECT_EQ(view["revisions"], 3);
  bool laptop_shown = false;
  for (const auto& f : view["fields"]) {
    // Which side is shown as the current value is not fixed here. Either one passes, as long as it
    // is the laptop's change or the value saved on this computer.
    if (f["name"] == "password") laptop_shown = f["changedBy"] == "Laptop" || f["value"] == "from-here";
  }
  EXPECT_TRUE(laptop_shown);

  auto resolve = login_args("a1", "Bank", "chosen");
  resolve["item"] = id;
  // The flag goes with an ordinary full save. The value chosen, here one that neither side had,
  // replaces both and the conflict list becomes empty.
  resolve["resolveConflict"] = true;
  EXPECT_EQ(save(resolve), id);
  view = item("a1", id);
  EXPECT_EQ(view["conflict"], Json::array());
  EXPECT_EQ(fields(view)["password"], "chosen");
  std::set<std::string> old;
  for (const auto& h : view["history"]) old.insert(h["value"]);
  EXPECT_TRUE(old.contains("first")) << view["history"].dump();
}

TEST_F(ItemCommands, MoveItemCarriesFieldsAndHistory) {
  auto v = fresh();
  vault::sync::ItemChange prefs;
  prefs.vault = "a1";
  prefs.kind = vault_core::item::Kind::Prefs;
  prefs.fields.emplace("title", std::pair{vault_core::SecureString("Telvar Vault settings"), std::nullopt});
  auto settings = vault::sync::save_items(v, {std::move(prefs)});
  ASSERT_TRUE(settings) << settings.error();
  install(std::move(v));
  const std::string id = save(login_args("a1", "Bank", "one"));
  // A second password puts "one" into the history, so the move has something older than the
  // current value to carry over.
  auto edit = login_args("a1", "Bank", "two");
  edit["item"] = id;
  save(edit);

  struct Case {
    Json args;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{
           {{{"vault", "a1"}, {"id", id}, {"target", "a1"}}, "The item is already in that vault."},
           {{{"vault", "a1"}, {"id", id}, {"target", "nope"}}, "That vault is not on this Mac."},
           {{{"vault", "a1"}, {"id", "missing"}, {"target", "b2"}}, "That item is not in this vault."},
       }) {
    EXPECT_EQ(err("vault_move_item", c.args), c.text) << c.args.dump();
  }
  auto moved = ok("vault_move_item", {{"vault", "a1"}, {"id", id}, {"target", "b2"}});
  EXPECT_EQ(moved["vault"], "b2");
  const std::string copy = moved["id"];
  // Moving makes a new item with its own id in the target vault and marks the source as deleted.
  // An id held from before the move still names the source.
  EXPECT_NE(copy, id);
  auto view = item("b2", copy);
  EXPECT_EQ(fields(view)["password"], "two");
  // One entry, the old password "one", is the same history the source had. The move itself adds no
  // entry of its own.
  ASSERT_EQ(view["history"].size(), 1u);
  EXPECT_EQ(view["history"][0]["value"], "one");
  EXPECT_EQ(item("a1", id)["deleted"], true);
  // The source is now deleted, so moving it a second time is refused and no second copy is made.
  EXPECT_EQ(err("vault_move_item", {{"vault", "a1"}, {"id", id}, {"target", "b2"}}),
            "Restore the item before moving it.");

  EXPECT_EQ(err("vault_move_item", {{"vault", "a1"}, {"id", settings->front()}, {"target", "b2"}}),
            "This item cannot be moved.");
}

TEST_F(ItemCommands, MoveSectionMakesAnItemAndLinksBack) {
  install(fresh());
  const std::string id = save({{"vault", "a1"},
                               {"kind", "login"},
                               {"fields", Json::array({{{"name", "title"}, {"value", "Shop"}},
                                                       {{"name", "section:k1:label"}, {"value", "Payments"}},
                                                       {{"name", "section:k1:value"}, {"value", "sk_live_1"}},
                                                       {{"name", "section:k1:env"}, {"value", "PAY_KEY"}},
                                                       {{"name", "section:k2:value"}, {"value", "sk_other"}},
                                                       {{"name", "section:k3:label"}, {"value", "Empty"}}})}});
  // k9 has no fields at all, while k3 has a label but no value. The two are told apart, and a
  // missing item has a third message.
  EXPECT_EQ(err("vault_move_section", {{"vault", "a1"}, {"id", id}, {"section", "k9"}}), "That key is not on this entry.");
  EXPECT_EQ(err("vault_move_section", {{"vault", "a1"}, {"id", id}, {"section", "k3"}}), "This key has no value to move.");
  EXPECT_EQ(err("vault_move_section", {{"vault", "a1"}, {"id", "gone"}, {"section", "k1"}}), "That entry is gone.");

  auto made = ok("vault_move_section", {{"vault", "a1"}, {"id", id}, {"section", "k1"}, {"targetVault", "b2"}});
  EXPECT_EQ(made["vault"], "b2");
  auto key = item("b2", made["id"]);
  EXPECT_EQ(key["kind"], "apiKey");
  // The parts of section k1 become fields of their own: value turns into apiKey, env keeps its
  // name, and the label joins the entry's title after a dash (the escaped bytes are its UTF-8
  // form). linkedTo names the source as vault, slash, item id.
  EXPECT_EQ(fields(key), (std::map<std::string, std::string>{{"apiKey", "sk_live_1"},
                                                             {"env", "PAY_KEY"},
                                                             {"linkedTo", "a1/" + id},
                                                             {"title", "Shop \xE2\x80\x94 Payments"}}));
  // The source gives up the value and env but keeps the label, and gains a ref in the same
  // vault/id form. The two items thus point at each other, and section k2 is untouched.
  auto source = fields(item("a1", id));
  EXPECT_FALSE(source.contains("section:k1:value"));
  EXPECT_FALSE(source.contains("section:k1:env"));
  EXPECT_EQ(source["section:k1:label"], "Payments");
  EXPECT_EQ(source["section:k1:ref"], "b2/" + made["id"].get<std::string>());
  EXPECT_EQ(source["section:k2:value"], "sk_other");

  // No label: "Key", written back; an empty target is the entry's own vault.
  made = ok("vault_move_section", {{"vault", "a1"}, {"id", id}, {"section", "k2"}, {"targetVault", ""}});
  EXPECT_EQ(made["vault"], "a1");
  EXPECT_EQ(fields(item("a1", made["id"]))["title"], "Shop \xE2\x80\x94 Key");
  EXPECT_EQ(fields(item("a1", id))["section:k2:label"], "Key");
}

TEST_F(ItemCommands, MergeKeepsOneAndDeletesTheOthers) {
  install(fresh());
  const std::string a = save(login_args("a1", "Bank", "pa"));
  const std::string b = save(login_args("a1", "Bank", "pb"));
  // The arguments always keep item a, so each call varies only the list of ids and, where given,
  // the picks.
  auto merge = [&](Json ids, Json picks = Json::object()) {
    return Json{{"args", {{"vault", "a1"}, {"keep", a}, {"ids", std::move(ids)}, {"picks", std::move(picks)}}}};
  };
  // Two ways to fail the same rule: the first list has the kept entry but no other, and the second
  // has two ids but not the kept one.
  for (const auto& ids : {Json::array({a}), Json::array({b, "other"})}) {
    EXPECT_EQ(err("vault_merge", merge(ids)), "Pick the entry to keep and at least one other.") << ids.dump();
  }
  EXPECT_EQ(err("vault_merge", merge({a, "gone"})), "One of these entries is gone or deleted.");
  // The missing id is noticed before the first write, so the kept entry still has its single
  // revision.
  EXPECT_EQ(item("a1", a)["revisions"], 1);  // nothing saved

  // Picks map a field name to the id of the entry whose value should win. Here the password comes
  // from b, so the kept entry a changes from "pa" to "pb".
  EXPECT_EQ(ok("vault_merge", merge({a, b}, {{"password", b}})), Json({{"kept", a}}));
  auto kept = item("a1", a);
  EXPECT_EQ(fields(kept)["password"], "pb");
  EXPECT_EQ(kept["deleted"], false);
  EXPECT_EQ(item("a1", b)["deleted"], true);
  // [keep, keep] passes and rewrites the kept entry only.
  EXPECT_EQ(ok("vault_merge", merge({a, a})), Json({{"kept", a}}));
  // b was deleted by the first merge, and a deleted entry is refused just like one that does not
  // exist.
  EXPECT_EQ(err("vault_merge", merge({a, b})), "One of these entries is gone or deleted.");
}

TEST_F(ItemCommands, PurgeOnlyDeletedItems) {
  install(fresh());
  const std::string id = save(login_args("a1", "Bank", "pw"));
  EXPECT_EQ(err("vault_purge", {{"vault", "a1"}, {"id", id}}), "Delete the item first.");
  EXPECT_EQ(err("vault_purge", {{"vault", "a1"}, {"id", "nope"}}), "That item is not in this vault.");
  // Purging takes two steps: the item must first be marked as deleted, which leaves it in the
  // list, and only then can its contents be removed.
  save({{"vault", "a1"}, {"item", id}, {"kind", "login"}, {"fields", Json::array()}, {"delete", true}});
  EXPECT_EQ(ok("vault_list", Json::object())["items"].size(), 1u);  // deleted items are listed
  EXPECT_EQ(ok("vault_purge", {{"vault", "a1"}, {"id", id}}), Json(nullptr));
  EXPECT_EQ(ok("vault_list", Json::object())["items"].size(), 0u);
  // A purged item leaves the list but can still be viewed by its id, with neither fields nor
  // history left in it.
  auto view = item("a1", id);
  EXPECT_EQ(view["fields"], Json::array());
  EXPECT_EQ(view["history"], Json::array());
}

TEST_F(ItemCommands, DiagnosticsStampsAndSurvivesAMissingAgentState) {
  install(fresh());
  set_last_activity(1);
  auto d = ok("vault_diagnostics", Json::object());
  // Asking for diagnostics counts as use and moves the stamp on, unlike the list and item views.
  EXPECT_GT(last_activity(), 1u);
  EXPECT_EQ(d["deviceKey"], "software");
  EXPECT_EQ(d["deviceId"], "de-1");
  EXPECT_EQ(d["accountId"], "acct-1");
  EXPECT_EQ(d["outbox"], 0);
  EXPECT_EQ(d["gaps"], Json::array());
  EXPECT_EQ(d["missingParents"], 0);

  // Makes the agent fail one request for the server's state. The command must still succeed, with
  // null for what only the server could tell and the outbox count still filled in.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/state"}, {"kind", "disabled"}, {"times", 1}});
  d = ok("vault_diagnostics", Json::object());
  EXPECT_EQ(d["refusedByServer"], nullptr);
  EXPECT_EQ(d["outbox"], 0);
}

// A pasteboard that keeps the last text, or refuses every text.
struct Board : vault_native::Pasteboard {
  bool refuse = false;
  std::string text;
  std::int64_t count = 0;
  // The count rises on a clear as well as on a write, so a change of contents can be noticed
  // without reading the text.
  void clear_contents() override { ++count, text.clear(); }
  bool set_string(std::string_view type, std::string_view t) override {
    // A refusal leaves before anything is touched, so neither the text nor the count changes.
    if (refuse) return false;
    ++count;
    // Other types are accepted and counted too, but only the plain string is kept for the test to
    // look at.
    if (type == vault_native::kPasteboardTypeString) text = t;
    return true;
  }
  std::optional<vault_core::SecureString> string_for_type(std::string_view) override {
    return vault_core::SecureString(text);
  }
  std::int64_t change_count() override { return count; }
};

TEST_F(ItemCommands, CopyWorksWhileLockedAndPassesTheRefusal) {
  auto board = std::make_shared<Board>();
  // The board is shared by the whole process, so the one it replaces is kept and put back at the
  // end. No vault is installed in this test, which is what makes it run locked.
  auto old = vault_native::set_pasteboard(board);
  EXPECT_EQ(ok("vault_copy", {{"text", "s3cret"}, {"clearAfter", 300}}), Json(nullptr));
  EXPECT_EQ(board->text, "s3cret");
  board->refuse = true;
  EXPECT_EQ(err("vault_copy", {{"text", "x"}}), "the clipboard refused the text");
  // The board is still refusing here, yet the argument error is what comes back, so clearAfter is
  // checked before the clipboard is tried. Only the start of the message is compared.
  EXPECT_EQ(err("vault_copy", {{"text", "x"}, {"clearAfter", -1}}).rfind("invalid args `clearAfter`", 0), 0u);
  vault_native::set_pasteboard(old);
}

}  // namespace

}  // namespace item_commands_test
