// Settings, generator and environment commands through the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "unlocked_app.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault_native/clipboard.hpp"

namespace settings_commands_test {

namespace {

using test_support::UnlockedApp;
using Json = vault::Json;
using vault_core::item::Kind;
using vault_core::item::FieldKind;

// Builds one item change from name, value and kind triples. An absent field kind is passed on as
// absent, not replaced by a guess here. The target item id and the delete flag keep their
// defaults, so a caller that wants to delete sets both on the result, as the environment fixture
// does.
vault::sync::ItemChange change(const std::string& vault, Kind kind,
                               std::vector<std::tuple<std::string, std::string, std::optional<FieldKind>>> fields) {
  vault::sync::ItemChange c;
  c.vault = vault;
  c.kind = kind;
  for (auto& [name, value, k] : fields) c.fields.emplace(name, std::pair{vault_core::SecureString(value), k});
  return c;
}

// Keeps what is copied; clearing is left to the timer threads.
class RecordingPasteboard : public vault_native::Pasteboard {
 public:
  // Clearing moves the change count but not the copy count, so a timer that empties the board
  // cannot look like another copy.
  void clear_contents() override {
    std::lock_guard l(m_);
    text_.clear();
    ++count_;
  }
  // Only plain text is kept and counted as a copy. Any other type still moves the change count and
  // reports success, so a caller that writes extra marker types along with the text adds one copy,
  // not several.
  bool set_string(std::string_view type, std::string_view text) override {
    std::lock_guard l(m_);
    if (type == vault_native::kPasteboardTypeString) {
      text_ = std::string(text);
      ++copies_;
    }
    ++count_;
    return true;
  }
  // The requested type is ignored. After a clear this gives an empty string rather than no value.
  std::optional<vault_core::SecureString> string_for_type(std::string_view) override {
    std::lock_guard l(m_);
    return vault_core::SecureString(text_);
  }
  std::int64_t change_count() override {
    std::lock_guard l(m_);
    return count_;
  }
  // Text and copy count are read under one lock, so the pair belongs to the same moment even if
  // another thread clears the board right after.
  std::pair<std::string, int> seen() {
    std::lock_guard l(m_);
    return {text_, copies_};
  }

 private:
  // Guards the three members below, because timer threads may clear the board while the test
  // thread reads it.
  std::mutex m_;
  std::string text_;
  std::int64_t count_ = 0;
  int copies_ = 0;
};

class SettingsCommands : public UnlockedApp {
 protected:
  void SetUp() override {
    UnlockedApp::SetUp();
    // The swap returns the previous pasteboard, which is kept for TearDown to put back. Without
    // that, later tests in the same process would go on writing to this fixture's board.
    old_ = vault_native::set_pasteboard(board);
  }
  void TearDown() override {
    vault_native::set_pasteboard(old_);
    UnlockedApp::TearDown();
  }
  // The test framework builds a new fixture object for each test, so every test starts with an
  // empty board and both counts at zero.
  std::shared_ptr<RecordingPasteboard> board = std::make_shared<RecordingPasteboard>();
  std::shared_ptr<vault_native::Pasteboard> old_;
};

// No vault is installed here, so the commands that need one must all give the same refusal. The
// generator calls further down show which work is possible without a vault and which is not.
TEST_F(SettingsCommands, LockedVault) {
  const Result locked = fails("The vault is locked.");
  EXPECT_EQ(call("vault_prefs", Json::object()), locked);
  EXPECT_EQ(call("vault_prefs_set", {{"prefs", {{"defaultUsername", "x"}}}}), locked);
  EXPECT_EQ(call("vault_env_rows", {{"vault", "a1"}, {"id", "e"}}), locked);
  EXPECT_EQ(call("vault_env_copy", {{"vault", "a1"}, {"id", "e"}}), locked);
  EXPECT_EQ(call("vault_env_sources", Json::object()), locked);

  // Generating goes on without the default username.
  auto pw = ok("vault_generate_with", {{"options", {{"kind", "password"}, {"length", 20}}}, {"site", "x.test"}});
  EXPECT_EQ(pw["value"].get<std::string>().size(), 20u);
  EXPECT_GT(pw["bits"].get<std::uint64_t>(), 0u);
  auto phrase = ok("vault_generate_with", {{"options", {{"kind", "passphrase"}, {"words", 4}, {"separator", "_"}}}});
  const auto words = phrase["value"].get<std::string>();
  // Four words are joined by three separators. The check is a minimum, so an underscore inside a
  // word would not fail it.
  EXPECT_GE(std::count(words.begin(), words.end(), '_'), 3) << words;
  // A plus address is built on the default username, which cannot be read while locked. The answer
  // therefore asks for that setting instead of saying that the vault is locked.
  EXPECT_EQ(call("vault_generate_with", {{"options", {{"kind", "username"}, {"userKind", "plus"}}}}),
            fails("Invalid vault data: set a default username (an email address) in Settings first"));
  // Seven is one below the lowest length allowed, so this pins the lower edge of the range.
  EXPECT_EQ(call("vault_generate_with", {{"options", {{"kind", "password"}, {"length", 7}}}}),
            fails("Invalid vault data: password length must be 8-128"));
}

TEST_F(SettingsCommands, PrefsRoundTripKeepsWhatOtherCommandsOwn) {
  install(fresh({{"a1", "Personal"}}));
  // No settings item yet: the defaults, in member order, and nothing made.
  EXPECT_EQ(call("vault_prefs", Json::object()), Result(true, R"({"defaultUsername":"","gen":null,"recent":[]})"));
  with_vault([](vault::state::UnlockedVault& v) { EXPECT_FALSE(vault::sync::locate_settings_item(v)); });

  // Stores members that the settings command does not own, straight through the preferences layer.
  // They differ from what the command is given below, so an overwrite would show.
  with_vault([](vault::state::UnlockedVault& v) {
    vault::records::Prefs p;
    p.declined = {"left-vault"};
    p.contacts["acct-9"] = vault::records::Contact{"Bo", "bo@example.test", {1, 2}, {3}, true, 5};
    p.browser = vault::records::BrowserSettings{};
    p.browser->neverSave = {"bank.test"};
    ASSERT_TRUE(vault::sync::save_prefs(v, p));
  });

  // Mixes the three members the command may set with others it must not touch. Contacts and
  // declined come empty and the browser list comes with another site, while agentLog is a name
  // that must not come back at all.
  const Json given = {{"defaultUsername", "ann@example.test"},
                      {"gen", {{"kind", "passphrase"}, {"words", 6}}},
                      {"recent", {1, "two"}},
                      {"contacts", Json::object()},
                      {"declined", Json::array()},
                      {"agentLog", {{{"at", 1}}}},
                      {"browser", {{"neverSave", {"other.test"}}}}};
  EXPECT_EQ(call("vault_prefs_set", {{"prefs", given}}), Result(true, "null"));
  auto [good, text] = call("vault_prefs", Json::object());
  ASSERT_TRUE(good) << text;
  // Member order, not key order.
  const auto at = [&](const char* key) { return text.find(std::string("\"") + key + "\":"); };
  // The answer is compared as text because the order would be lost once it is parsed into a
  // key-sorted object. Position 1 is directly after the opening brace, so this member has to be
  // the first.
  EXPECT_EQ(at("defaultUsername"), 1u);
  EXPECT_LT(at("defaultUsername"), at("gen"));
  EXPECT_LT(at("gen"), at("recent"));
  EXPECT_LT(at("recent"), at("contacts"));
  EXPECT_LT(at("contacts"), at("declined"));
  EXPECT_LT(at("declined"), at("browser"));
  EXPECT_EQ(at("agentLog"), std::string::npos);
  auto stored = Json::parse(text);
  EXPECT_EQ(stored["defaultUsername"], "ann@example.test");
  EXPECT_EQ(stored["gen"]["kind"], "passphrase");
  EXPECT_EQ(stored["gen"]["words"], 6);
  EXPECT_EQ(stored["recent"], (Json{1, "two"}));
  // The empty list that was sent did not replace the stored one. The contact and the browser list
  // below are kept in the same way.
  EXPECT_EQ(stored["declined"], (Json{"left-vault"}));
  EXPECT_EQ(stored["contacts"]["acct-9"]["name"], "Bo");
  EXPECT_EQ(stored["browser"]["neverSave"], (Json{"bank.test"}));

  // The saved default username feeds the username generator.
  auto user = ok("vault_generate_with", {{"options", {{"kind", "username"}, {"userKind", "plus"}}}, {"site", "shop.test"}});
  EXPECT_TRUE(user["value"].get<std::string>().starts_with("ann+")) << user;
  EXPECT_TRUE(user["value"].get<std::string>().ends_with("@example.test")) << user;
  EXPECT_EQ(user["bits"], 0);

  // The length limit is in bytes: 200 pass, 201 change nothing.
  const std::string max(200, 'a');
  EXPECT_EQ(call("vault_prefs_set", {{"prefs", {{"defaultUsername", max}}}}), Result(true, "null"));
  // This call also carries a valid recent list. The whole call must be refused, so neither member
  // may be stored.
  EXPECT_EQ(call("vault_prefs_set", {{"prefs", {{"defaultUsername", max + "b"}, {"recent", {3}}}}}),
            fails("The default username is too long."));
  stored = ok("vault_prefs");
  EXPECT_EQ(stored["defaultUsername"], max);
  // The earlier list of 1 and "two" is gone because the accepted 200-byte call left recent out,
  // which resets it to empty. The 3 from the refused call is not there either.
  EXPECT_EQ(stored["recent"], Json::array());
}

class EnvCommands : public SettingsCommands {
 protected:
  void SetUp() override {
    SettingsCommands::SetUp();
    install(fresh({{"a1", "Personal"}}));
    // Ids come back in the order of the changes, which the three assignments below rely on. The
    // API key has one section with a value and a label, one with only a reference, and two custom
    // fields of which only Token is secret.
    auto ids = save({change("a1", Kind::Login, {{"title", "Db", std::nullopt}, {"password", "pa'ss", std::nullopt}}),
                     change("a1", Kind::ApiKey,
                            {{"title", "Stripe", std::nullopt},
                             {"apiKey", "sk-1", std::nullopt},
                             {"section:prod:value", "sk-prod", FieldKind::Secret},
                             {"section:prod:label", "Production", std::nullopt},
                             {"section:test:ref", "a1/x", std::nullopt},
                             {"custom:Token", "tok", FieldKind::Secret},
                             {"custom:plain", "visible", FieldKind::Text}}),
                     change("a1", Kind::Note, {{"title", "Gone", std::nullopt}, {"custom:old", "o", FieldKind::Secret}})});
    db = ids[0];
    api = ids[1];
    gone = ids[2];
    // The note is deleted before the environment is saved, so the OLD variable points at an entry
    // that existed once and is now gone.
    auto del = change("a1", Kind::Note, {{"title", "Gone", std::nullopt}, {"custom:old", "o", FieldKind::Secret}});
    del.item = gone;
    del.del = true;
    save({std::move(del)});
    // A variable's value is stored as JSON text naming vault, item and field. It holds no secret
    // itself; the secret is looked up when the environment is read.
    auto ref = [](const std::string& item, const std::string& field) {
      return Json{{"vault", "a1"}, {"item", item}, {"field", field}}.dump();
    };
    env = save({change("a1", Kind::Env,
                       {{"title", "App", std::nullopt},
                        {"env:DB_PASS", ref(db, "password"), std::nullopt},
                        {"env:PROD", ref(api, "section:prod:value"), std::nullopt},
                        {"env:TOKEN", ref(api, "custom:Token"), std::nullopt},
                        {"env:OLD", ref(gone, "custom:old"), std::nullopt},
                        {"env:RAW", "plain text", std::nullopt}})})[0];
  }
  std::string db, api, gone, env;
};

// Values another device wrote may be any JSON: each reads as one plain
// problem, and the other variables still work.
TEST_F(EnvCommands, ValuesThatAreNotReferencesReadAsAPlainProblem) {
  // The first three values are valid JSON but not objects, and the fourth is an object whose
  // members have the wrong types. The letter prefixes put the good reference last, because rows
  // come in name order.
  const auto odd = save({change("a1", Kind::Env,
                                {{"title", "Odd", std::nullopt},
                                 {"env:A_NUM", "1", std::nullopt},
                                 {"env:B_NULL", "null", std::nullopt},
                                 {"env:C_LIST", "[1, 2]", std::nullopt},
                                 {"env:D_OBJ", R"({"vault": 1, "item": [], "field": {}})", std::nullopt},
                                 {"env:E_OK", Json{{"vault", "a1"}, {"item", db}, {"field", "password"}}.dump(), std::nullopt}})})[0];
  auto rows = ok("vault_env_rows", {{"vault", "a1"}, {"id", odd}})["rows"];
  ASSERT_EQ(rows.size(), 5u) << rows;
  for (int i = 0; i < 4; ++i) {
    // The variable name is taken from the row itself, so the rest is what is compared. Comparing
    // whole objects also shows that a problem row has no label and no reference.
    EXPECT_EQ(rows[i], (Json{{"var", rows[i]["var"]}, {"ok", false}, {"problem", "it does not point at a field"}})) << rows[i];
  }
  EXPECT_EQ(rows[4]["ok"], true);
  // Opening the item itself must also survive values that are not references.
  auto item = ok("vault_item", {{"vault", "a1"}, {"id", odd}});
  EXPECT_EQ(item["id"], odd) << item;
}

TEST_F(EnvCommands, RowsSourcesAndCopy) {
  auto rows = ok("vault_env_rows", {{"vault", "a1"}, {"id", env}})["rows"];
  ASSERT_EQ(rows.size(), 5u);
  // Rows are sorted by variable name: DB_PASS, OLD, PROD, RAW, TOKEN. The escaped bytes are the
  // UTF-8 middle dot between the entry's title and the field's label.
  EXPECT_EQ(rows[0], (Json{{"var", "DB_PASS"}, {"ok", true}, {"label", "Db \xC2\xB7 password"},
                           {"ref", {{"vault", "a1"}, {"item", db}, {"field", "password"}}}}));
  EXPECT_EQ(rows[1]["var"], "OLD");
  EXPECT_EQ(rows[1]["ok"], false);
  EXPECT_EQ(rows[1]["problem"], "the entry it points at is gone");
  EXPECT_FALSE(rows[1].contains("label"));
  EXPECT_EQ(rows[2]["label"], "Stripe \xC2\xB7 Production");
  EXPECT_EQ(rows[3]["var"], "RAW");
  EXPECT_EQ(rows[3]["ok"], false);
  EXPECT_EQ(rows[3]["problem"], "it does not point at a field");
  EXPECT_EQ(rows[4]["label"], "Stripe \xC2\xB7 Token");

  auto sources = ok("vault_env_sources")["sources"];
  Json stripe = Json::array();
  for (const auto& s : sources) {
    // Neither a deleted entry nor an environment is offered as a source, so an environment cannot
    // be pointed at another one.
    EXPECT_NE(s["item"], gone);
    EXPECT_NE(s["item"], env);
    if (s["item"] == api) stripe.push_back(s);
  }
  // The suggested variable name is the last part of the label in capitals, so "Production" gives
  // PRODUCTION and the main key takes the title. The section without a label falls back to "Key",
  // and the custom field of kind Text is left out.
  EXPECT_EQ(stripe, (Json{
                        {{"vault", "a1"}, {"item", api}, {"field", "section:prod:value"}, {"label", "Stripe \xC2\xB7 Production"}, {"var", "PRODUCTION"}},
                        {{"vault", "a1"}, {"item", api}, {"field", "section:test:value"}, {"label", "Stripe \xC2\xB7 Key"}, {"var", "KEY"}},
                        {{"vault", "a1"}, {"item", api}, {"field", "apiKey"}, {"label", "Stripe"}, {"var", "STRIPE"}},
                        {{"vault", "a1"}, {"item", api}, {"field", "custom:Token"}, {"label", "Stripe \xC2\xB7 Token"}, {"var", "TOKEN"}},
                    }));

  // The text goes to the clipboard only; the answer carries counts and problems.
  with_vault([](vault::state::UnlockedVault& v) { v.lastActivity = 1; });
  auto [good, text] = call("vault_env_copy", {{"vault", "a1"}, {"id", env}, {"clearAfter", 1000}});
  ASSERT_TRUE(good) << text;
  EXPECT_EQ(text.find("sk-prod"), std::string::npos);
  auto answer = Json::parse(text);
  // Of the five variables three resolve and two do not; one broken reference does not stop the
  // others from being copied.
  EXPECT_EQ(answer["count"], 3);
  ASSERT_EQ(answer["problems"].size(), 2u);
  EXPECT_EQ(answer["problems"][0], "OLD: the entry it points at is gone");
  EXPECT_EQ(answer["problems"][1], "RAW: it does not point at a field");
  const auto copied = board->seen().first;
  EXPECT_NE(copied.find("PROD='sk-prod'"), std::string::npos) << copied;
  EXPECT_NE(copied.find("TOKEN='tok'"), std::string::npos) << copied;
  // This password contains a single quote, so only the variable's name is looked for and the
  // quoted form is left open.
  EXPECT_NE(copied.find("DB_PASS="), std::string::npos) << copied;
  EXPECT_EQ(copied.find("OLD"), std::string::npos) << copied;
  // The time was set to 1 before the copy, so a larger value shows that copying counts as
  // activity.
  with_vault([](vault::state::UnlockedVault& v) { EXPECT_GT(v.lastActivity, 1u); });

  // A missing or deleted environment copies nothing.
  const int copies = board->seen().second;
  // An id that never existed and the id of a deleted note get the same answer, and the copy count
  // below must not have moved.
  EXPECT_EQ(call("vault_env_copy", {{"vault", "a1"}, {"id", "nope"}}), fails("That environment is gone."));
  EXPECT_EQ(call("vault_env_rows", {{"vault", "a1"}, {"id", gone}}), fails("That environment is gone."));
  EXPECT_EQ(board->seen().second, copies);
}

}  // namespace

}  // namespace settings_commands_test
