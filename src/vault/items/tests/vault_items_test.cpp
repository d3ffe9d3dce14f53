// Item rows, the settings item and item input checks, purge and lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dev_agent.hpp"
#include "vault/items/item_rows.hpp"
#include "vault/state/log.hpp"
#include "vault/sync/item_input.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/sync/place_sync.hpp"
#include "vault/sync/purge.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault/sync/save.hpp"
#include "vault_core/cards.hpp"
#include "vault_core/json_enums.hpp"
#include "vault_core/report.hpp"
#include "vault_fixture.hpp"

namespace vault_items_test {

namespace {

using namespace vault;
using test_support::add_vault;
using test_support::make_vault;
using vault_core::item::Kind;

// A new item's change with text fields.
constexpr auto& item = test_support::item_change;

// The item list as it was built before rows were written as text: a tree of
// values per row. Kept here to hold the text writer to the same rows.
namespace value_rows {

using vault_core::session::CurrentItem;

// An absent field becomes null, while a field that is present but empty stays an empty string.
Json text_or_null(std::optional<std::string_view> v) { return v ? Json(std::string(*v)) : Json(nullptr); }

// Gives the second line of a row by kind, or null when there is nothing to show. Numbers of cards
// and accounts appear as two dots and the last four digits at most.
Json subtitle_of(const vault_core::item::Item& item) {
  constexpr std::string_view kDots = "\xE2\x80\xA2\xE2\x80\xA2";
  switch (item.kind) {
    case Kind::Card: {
      auto number = item.get("number");
      if (!number) return nullptr;
      auto brand = vault_core::cards::brand_of(*number);
      return brand.name + " " + std::string(kDots) + " " + vault_core::cards::last4(*number);
    }
    case Kind::BankAccount: {
      std::optional<std::string> last4;
      if (auto account = item.get("accountNumber")) {
        std::string l = vault_core::cards::last4(*account);
        // An account number without digits, such as "n/a", leaves last4 unset, so it is treated
        // like a missing number.
        if (!l.empty()) last4 = std::move(l);
      }
      // Bank and digits give "First Bank •• 3000", a bank alone gives its name, digits alone give
      // "•• 4567", and neither gives null.
      if (auto bank = item.get("bank")) {
        if (last4) return std::string(*bank) + " " + std::string(kDots) + " " + *last4;
        return std::string(*bank);
      }
      if (last4) return std::string(kDots) + " " + *last4;
      return nullptr;
    }
    case Kind::SshKey:
      return text_or_null(item.get("fingerprint"));
    case Kind::Identity: {
      auto line = vault_core::item::identity_line(item);
      return line ? Json(*line) : Json(nullptr);
    }
    case Kind::Env: {
      // Only fields named "env:" count, so notes on the item do not. One gives "1 variable"; any
      // other number, zero included, takes the plural.
      std::size_t n = 0;
      for (const auto& [name, field] : item.fields) {
        if (name.starts_with("env:")) ++n;
      }
      return std::to_string(n) + (n == 1 ? " variable" : " variables");
    }
    default:
      return nullptr;
  }
}

Json row(const CurrentItem& entry) {
  const auto& item = entry.resolved.item;
  // Holder, brand and look are filled for cards alone; other kinds get null there even if they
  // have a field of that name.
  const bool card = item.kind == Kind::Card;
  auto urls = item.urls();
  Json brand = nullptr;
  if (card) {
    if (auto number = item.get("number")) {
      brand = vault_core::json::card_brand_to_value(vault_core::cards::brand_of(*number).brand);
    }
  }
  return Json{
      {"id", entry.id},
      {"vault", entry.vault},
      {"kind", vault_core::json::kind_to_value(item.kind)},
      {"title", std::string(item.title())},
      {"username", text_or_null(item.get("username"))},
      {"url", urls.empty() ? Json(nullptr) : Json(urls.front())},
      {"subtitle", subtitle_of(item)},
      {"holder", card ? text_or_null(item.get("name")) : Json(nullptr)},
      {"brand", brand},
      {"look", card ? text_or_null(item.get("look")) : Json(nullptr)},
      {"keys", vault_core::report::sections_of(item).size()},
      {"updated", entry.stamp.ms},
      {"conflict", item.conflict.has_value()},
      {"deleted", entry.resolved.deleted},
      {"hasTotp", item.fields.contains("totp")},
  };
}

// The members of a row in the order the list answer writes them.
const std::vector<std::string> kRowOrder = {"id",     "vault", "kind", "title", "username", "url",      "subtitle", "holder",
                                            "brand",  "look",  "keys", "updated", "conflict", "deleted", "hasTotp"};

// The rows of every listed item, and the answer text with each row's members in row order.
std::pair<Json, std::string> list(const vault_core::Session& s) {
  // Builds the expected answer in two forms from the same rows: a tree to compare with the parsed
  // text, and a text to compare byte by byte.
  Json rows = Json::array();
  for (const auto& vault : vault_core::session::session_vault_ids(s)) {
    for (const auto& entry : s.items(vault)) {
      const auto& item = entry.resolved.item;
      // Emptied items, settings and audit items are skipped. Deleted items stay in, marked by
      // their "deleted" member.
      if (item.fields.empty() || item.kind == Kind::Prefs || item.kind == Kind::Audit) continue;
      rows.push_back(row(entry));
    }
  }
  std::string text;
  vault_core::json::Writer w(text);
  w.begin_json_object();
  w.key("items");
  w.begin_json_array();
  for (const auto& r : rows) {
    // Catches a member added to row() but forgotten in kRowOrder; the loop below writes just the
    // names in that list and would drop it silently.
    EXPECT_EQ(r.size(), kRowOrder.size());
    w.begin_json_object();
    for (const auto& key : kRowOrder) {
      w.key(key);
      w.value(r.at(key));
    }
    w.end_json_object();
  }
  w.end_json_array();
  w.end_json_object();
  return {Json{{"items", std::move(rows)}}, std::move(text)};
}

}  // namespace value_rows

class ItemsTest : public ::testing::Test {
 protected:
  // The vaults must exist before a test saves into them. Their ids matter too: the settings test
  // relies on "a1" sorting before "a2".
  void SetUp() override {
    ASSERT_TRUE(agent.ready());
    add_vault(v, "a1", "Personal");
    add_vault(v, "a2", "Second");
  }
  // Saves one change and returns the item's id. A failure is recorded without ending the test, and
  // the empty id then stands for no item.
  std::string save(sync::ItemChange c) {
    auto ids = sync::save_items(v, {std::move(c)});
    EXPECT_TRUE(ids) << ids.error();
    return ids ? ids->front() : std::string();
  }
  // Goes through the real row writer and parses its text, so the checks see what a reader of the
  // list would get. The vault and id must name an existing item, as the lookup is dereferenced
  // unchecked.
  Json row_of(const std::string& vault, const std::string& id) {
    std::string text;
    vault_core::json::Writer w(text);
    items::write_item_row(w, *v.session().item(vault, id));
    return *vault_core::json::parse(text);
  }

  // Members are constructed in this order and destroyed in reverse, so the vault is made last and
  // goes first.
  test_support::TempHome home;
  test_support::DevAgent agent;
  state::UnlockedVault v = make_vault("local");
};

TEST_F(ItemsTest, RowsOfEveryKindCarryNoSecret) {
  // Each text is stored in a field of some item below and must not turn up anywhere in the list
  // text.
  const std::vector<std::string> secrets = {"hunter2-secret", "JBFHX9CSUMMI2IFV", "4111111111111111", "cvv-secret-987",
                                            "DE89370400440532013000", "sk_live_SECRETKEY", "-----BEGIN KEY"};
  auto login = save(item("a1", Kind::Login, {{"title", "Bank"}, {"username", "ann"}, {"password", secrets[0]},
                                             {"totp", secrets[1]}, {"urls", "bank.test\nregex:^https://x"}}));
  auto card = save(item("a1", Kind::Card, {{"title", "Visa"}, {"name", "Ann A"}, {"number", secrets[2]}, {"cvv", secrets[3]},
                                           {"look", "{\"bg\":\"#112233\"}"}}));
  auto bare_card = save(item("a1", Kind::Card, {{"title", "No number"}, {"name", "Ann"}}));
  auto bank = save(item("a1", Kind::BankAccount, {{"title", "Giro"}, {"bank", "First Bank"}, {"accountNumber", secrets[4]}}));
  // An account number without digits, so the subtitle has to fall back to the bank's name.
  auto bank_nodigits = save(item("a1", Kind::BankAccount, {{"bank", "Other"}, {"accountNumber", "n/a"}}));
  auto bank_only_number = save(item("a1", Kind::BankAccount, {{"accountNumber", "AB 12 CD 3456 7"}}));
  auto ssh = save(item("a1", Kind::SshKey, {{"title", "Server"}, {"privateKey", secrets[6]}, {"fingerprint", "SHA256:abc"}}));
  auto ident = save(item("a1", Kind::Identity, {{"fullName", "Ann Example"}, {"city", "Berlin"}}));
  auto env = save(item("a1", Kind::Env, {{"title", "App"}, {"env:TOKEN", "{\"vault\":\"v1\",\"item\":\"x\",\"field\":\"password\"}"},
                                         {"notes", "n"}}));
  auto api = save(item("a1", Kind::ApiKey, {{"title", "Stripe"}, {"key", secrets[5]}, {"section:prod:key", secrets[5]},
                                            {"section:test:key", secrets[5]}}));
  // Has no title and an empty totp field. The row must show "" as the title and still report
  // hasTotp, which depends on the field being there, not on its content.
  auto note = save(item("a1", Kind::Note, {{"notes", "plain"}, {"totp", ""}}));

  // Searches the whole list answer, so a secret leaking through any member of any row is found.
  const std::string text = items::item_list_text(v.session());
  for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s;

  auto r = row_of("a1", login);
  EXPECT_EQ(r["kind"], "login");
  EXPECT_EQ(r["title"], "Bank");
  EXPECT_EQ(r["username"], "ann");
  // The item has two website lines, and the row carries the first.
  EXPECT_EQ(r["url"], "bank.test");
  EXPECT_TRUE(r["subtitle"].is_null());
  EXPECT_TRUE(r["hasTotp"].get<bool>());
  EXPECT_FALSE(r["deleted"].get<bool>());
  EXPECT_FALSE(r["conflict"].get<bool>());
  EXPECT_GT(r["updated"].get<std::uint64_t>(), 0u);

  r = row_of("a1", card);
  // The last four digits are meant to be visible; the secret searched for above is the full
  // number.
  EXPECT_EQ(r["subtitle"], "Visa \xE2\x80\xA2\xE2\x80\xA2 1111");
  EXPECT_EQ(r["brand"], "visa");
  EXPECT_EQ(r["holder"], "Ann A");
  EXPECT_EQ(r["look"], "{\"bg\":\"#112233\"}");
  r = row_of("a1", bare_card);
  EXPECT_TRUE(r["subtitle"].is_null());
  EXPECT_TRUE(r["brand"].is_null());
  EXPECT_EQ(r["holder"], "Ann");

  EXPECT_EQ(row_of("a1", bank)["subtitle"], "First Bank \xE2\x80\xA2\xE2\x80\xA2 3000");
  EXPECT_EQ(row_of("a1", bank_nodigits)["subtitle"], "Other");
  // Letters and spaces are skipped: "AB 12 CD 3456 7" has the digits 1234567, of which the last
  // four are 4567.
  EXPECT_EQ(row_of("a1", bank_only_number)["subtitle"], "\xE2\x80\xA2\xE2\x80\xA2 4567");
  EXPECT_EQ(row_of("a1", ssh)["subtitle"], "SHA256:abc");
  EXPECT_EQ(row_of("a1", ident)["subtitle"], "Ann Example, Berlin");
  EXPECT_EQ(row_of("a1", env)["subtitle"], "1 variable");
  // The sections "prod" and "test" are counted; the plain "key" field belongs to no section.
  EXPECT_EQ(row_of("a1", api)["keys"], 2);
  r = row_of("a1", note);
  EXPECT_EQ(r["title"], "");
  EXPECT_TRUE(r["username"].is_null());
  EXPECT_TRUE(r["hasTotp"].get<bool>());
}

// The list answer of 1,000 items of every kind in two vaults, deleted,
// conflicting, emptied, settings and odd texts among them: the same rows as
// the value rows, byte for byte, in row member order.
TEST_F(ItemsTest, ListTextMatchesValueRowsOfAThousandItems) {
  // Depends on the index alone, so the later steps can rebuild the fields an item was created with
  // from its number.
  const auto fields_of = [](std::size_t i) -> std::pair<Kind, test_support::TextFields> {
    const std::string n = std::to_string(i);
    switch (i % 12) {
      case 0: return {Kind::Login, {{"title", "Login " + n}, {"username", "p" + n + "@example.test"}, {"password", "pw" + n},
                                    {"urls", "https://s" + n + ".test/login\nregex:^https://x"}, {"notes", "two\nlines"}}};
      // The quote, backslash, tab and control character all need escaping in JSON, which the byte
      // comparison then checks.
      case 1: return {Kind::Login, {{"title", "Quote \" back\\slash \t tab \x01 " + n}, {"totp", ""}}};
      case 2: return {Kind::Card, {{"title", "Card " + n}, {"name", "Ann " + n}, {"number", "4111 1111 1111 " + n},
                                   {"look", "{\"bg\":\"#112233\"}"}}};
      case 3: return {Kind::Card, {{"title", "No number"}, {"name", "Ann"}}};
      case 4: return {Kind::BankAccount, {{"title", "Giro"}, {"bank", "Bank " + n}, {"accountNumber", "DE89 3704 " + n}}};
      // Items of this pattern alternate: number 5 has no digits in its account, number 17 gets "AB
      // 12 17".
      case 5: return {Kind::BankAccount, {{"accountNumber", i % 24 == 5 ? "n/a" : "AB 12 " + n}}};
      case 6: return {Kind::SshKey, {{"title", "Server \xC3\xA9 " + n}, {"privateKey", "k"}, {"fingerprint", "SHA256:" + n}}};
      case 7: return {Kind::Identity, {{"fullName", "Ann " + n}, {"city", i % 24 == 7 ? "" : "Berlin"}}};
      // Every second identity has an empty city, so both forms of the name line occur.
      case 8: return {Kind::Env, {{"title", "App"}, {"env:A", "{}"}, {"env:B" + n, "{}"}, {"notes", "n"}}};
      case 9: return {Kind::ApiKey, {{"title", "Key"}, {"key", "k"}, {"section:prod:key", "k"}, {"section:test:" + n, "k"}}};
      case 10: return {Kind::Note, {{"notes", "plain " + n}, {"totp", "JBFHX9CSUMMI2IFV"}}};
      default: return {Kind::RecoveryCodes, {{"title", "Codes " + n}, {"codes", "a b c"}}};
    }
  };
  std::vector<sync::ItemChange> changes;
  for (std::size_t i = 0; i < 1000; ++i) {
    auto [kind, fields] = fields_of(i);
    // Two thirds go to "a1", one third to "a2". Later steps repeat this same choice, since an id
    // must be used with the vault it was created in. As 3 divides 12, a given pattern always lands
    // in the same vault.
    changes.push_back(item(i % 3 == 2 ? "a2" : "a1", kind, fields));
  }
  // Added after the thousand items so that position i in the returned ids still belongs to item i.
  changes.push_back(item("a1", Kind::Prefs, {{"title", "s"}, {"prefs", "{}"}}));
  auto ids = sync::save_items(v, std::move(changes));
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 1001u);

  // Every 17th deleted, every 101st emptied.
  std::vector<sync::ItemChange> later;
  // Numbers 0, 17 and so on to 986, 59 in all. Number 306 is also emptied below, and 51 and 901
  // are edited after their deletion, leaving 56 that are only deleted.
  for (std::size_t i = 0; i < 1000; i += 17) {
    auto [kind, fields] = fields_of(i);
    auto d = item(i % 3 == 2 ? "a2" : "a1", kind, fields);
    d.item = (*ids)[i];
    d.del = true;
    later.push_back(std::move(d));
  }
  // Numbers 3, 104 and so on to 912, ten in all, which is the 10 taken off the expected row count.
  for (std::size_t i = 3; i < 1000; i += 101) {
    auto [kind, fields] = fields_of(i);
    auto p = item(i % 3 == 2 ? "a2" : "a1", kind, {});
    p.item = (*ids)[i];
    p.purge = true;
    later.push_back(std::move(p));
  }
  // This computer edits the titles of a few items, and a second computer
  // edits them too from the first state.
  for (std::size_t i = 1; i < 1000; i += 50) {
    auto [kind, fields] = fields_of(i);
    // The old title is taken out first, since appending alone would leave two entries for the same
    // field.
    std::erase_if(fields, [](const auto& f) { return f.first == "title"; });
    fields.emplace_back("title", "Mine " + std::to_string(i));
    auto e = item(i % 3 == 2 ? "a2" : "a1", kind, fields);
    e.item = (*ids)[i];
    later.push_back(std::move(e));
  }
  ASSERT_TRUE(sync::save_items(v, std::move(later)));

  auto other = vault_core::SoftwareDeviceKey::generate("de-2");
  ASSERT_TRUE(other);
  auto record = vault_core::DeviceRecord::certify(v.keys().keyset(), "de-2", v.session().account_public().accountId,
                                                  other->public_key(), "Other", "linux", 1700000000000);
  ASSERT_TRUE(record);
  // The list is passed whole, with this computer's own record beside the new one, and before any
  // revision from "de-2" is ingested.
  v.set_devices({v.device().record, *record});
  std::vector<vault_core::Envelope> theirs;
  for (std::size_t i = 1; i < 1000; i += 50) {
    const std::string vault = i % 3 == 2 ? "a2" : "a1";
    const auto revs = v.session().revisions_of(vault, (*ids)[i]);
    ASSERT_FALSE(revs.empty());
    // The second computer's revision starts as a copy of an existing payload and names that
    // revision as its one parent. It therefore stands beside this computer's edit instead of
    // following it, and that makes the conflict.
    vault_core::sealed::Payload p = revs.back()->payload;
    p.parents = {revs.back()->envelope.rev};
    // One millisecond later than the copied revision and under the other device's name, so the new
    // title carries a newer stamp than the text it replaces.
    p.stamp = vault_core::item::Stamp{p.stamp.ms + 1, 0, "de-2"};
    p.item.set("title", "Theirs " + std::to_string(i), std::nullopt, p.stamp);
    const auto key = v.session().vault_key(vault);
    const auto item_key = vault_core::revision::new_item_key();
    ASSERT_TRUE(key && item_key);
    // Signed with the second computer's key. The last number in the list runs from 1 to 20,
    // because each revision is added to theirs before the next is sealed.
    auto e = vault_core::revision::seal(
        {vault, (*ids)[i], key->second.view(), item_key->view(), p, key->first, theirs.size() + 1}, *other);
    ASSERT_TRUE(e) << e.error().text();
    theirs.push_back(std::move(*e));
  }
  ASSERT_TRUE(v.ingest(std::move(theirs)).empty());

  // Taken after all changes, from the same session state that the text writer reads next.
  const auto [rows, expected] = value_rows::list(v.session());
  std::size_t written = 0;
  const std::string text = items::item_list_text(v.session(), &written);
  // The byte comparison covers member order and escaping; the parsed comparison after it shows
  // that the text is valid JSON with the same values.
  EXPECT_EQ(text, expected);
  EXPECT_EQ(*vault_core::json::parse(text), rows);
  // The writer's own count must agree with the number of rows it wrote.
  EXPECT_EQ(written, rows["items"].size());
  EXPECT_EQ(written, 1000u - 10);  // the emptied items and the settings item are left out
  const auto count = [&](const char* member) {
    return std::count_if(rows["items"].begin(), rows["items"].end(), [&](const Json& r) { return r[member] == true; });
  };
  // A loose bound, as some of the 59 deleted items were also emptied or edited; the 56 that were
  // only deleted are enough to pass it.
  EXPECT_GT(count("deleted"), 50);
  // One for each number edited on both computers: 1, 51 and so on to 951.
  EXPECT_EQ(count("conflict"), 20);
}

TEST_F(ItemsTest, SettingsItem) {
  // Without a settings item, loading gives the defaults and does not fail.
  EXPECT_FALSE(sync::locate_settings_item(v));
  EXPECT_EQ(sync::load_prefs(v), records::Prefs{});
  records::Prefs p;
  p.defaultUsername = "ann@example.test";
  p.declined = {"gone-vault"};
  ASSERT_TRUE(sync::save_prefs(v, p));
  auto found = sync::locate_settings_item(v);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->vault, sync::default_vault_id(v));
  EXPECT_EQ(found->item.title(), "Telvar Vault settings");
  EXPECT_EQ(sync::load_prefs(v), p);
  // The stored text has to equal a fresh serialization of the same settings.
  EXPECT_EQ(sync::prefs_to_json(p), *found->item.get("prefs"));

  // Equal settings: no new revision.
  const auto revisions = v.session().envelopes(found->vault).size();
  ASSERT_TRUE(sync::save_prefs(v, p));
  // The envelope count stands for the number of revisions in that vault, so an unchanged count
  // shows that the save wrote nothing.
  EXPECT_EQ(v.session().envelopes(found->vault).size(), revisions);

  // A change updates the same item; a damaged text reads as the defaults.
  p.defaultUsername = "bob";
  ASSERT_TRUE(sync::save_prefs(v, p));
  EXPECT_EQ(sync::locate_settings_item(v)->id, found->id);
  auto broken = item(found->vault, Kind::Prefs, {{"title", "x"}, {"prefs", "{not json"}});
  // Reusing the id makes this a new revision of the settings item instead of a second one.
  broken.item = found->id;
  save(std::move(broken));
  EXPECT_EQ(sync::load_prefs(v), records::Prefs{});

  // The vault with the smaller id wins; shared vaults and deleted items are never read.
  auto deleted = item(found->vault, Kind::Prefs, {});
  deleted.item = found->id;
  deleted.del = true;
  save(std::move(deleted));
  EXPECT_FALSE(sync::locate_settings_item(v));
  // The item in "a2" is saved first and the one in "a1" second, and the result must follow the
  // vault id, not the order of saving.
  save(item("a2", Kind::Prefs, {{"title", "t"}, {"prefs", sync::prefs_to_json(p)}}));
  auto in_v1 = save(item("a1", Kind::Prefs, {{"title", "t"}, {"prefs", "{}"}}));
  EXPECT_EQ(sync::locate_settings_item(v)->id, in_v1);
}

TEST_F(ItemsTest, InputChecksInOrder) {
  // Borrows the item helper to turn text pairs into typed fields. Its Login kind has no effect,
  // since the kind under test is passed to the check separately.
  auto fields = [](std::vector<std::pair<std::string, std::string>> f) { return item("a1", Kind::Login, std::move(f)).fields; };
  const std::string ref = R"({"vault":"a1","item":"i","field":"password"})";
  struct Case {
    Kind kind;
    std::vector<std::pair<std::string, std::string>> f;
    std::optional<std::string> problem;
  };
  // The first case has a bad look as well as a refused kind, and expects the message about the
  // kind. The last one shows that a name of 101 letters is too long even though each letter is
  // allowed.
  std::vector<Case> cases = {
      {Kind::Prefs, {{"look", "bad"}}, "Settings are saved from Settings."},
      {Kind::Login, {{"urls", "bank.test\nregex ([\n"}}, std::nullopt},  // problem text checked below
      {Kind::Env, {{"env:DB_HOST", ref}}, std::nullopt},
      {Kind::Env, {{"env:db_host", ref}}, "\"db_host\" is not a variable name: use A-Z, 0-9 and _."},
      {Kind::Env, {{"env:1ABC", ref}}, "\"1ABC\" is not a variable name: use A-Z, 0-9 and _."},
      {Kind::Env, {{"env:", ref}}, "\"\" is not a variable name: use A-Z, 0-9 and _."},
      {Kind::Env, {{"env:TOKEN", "plain text"}}, "TOKEN must point at a field, not hold a value."},
      {Kind::Env, {{"env:" + std::string(101, 'A'), ref}}, "\"" + std::string(101, 'A') + "\" is not a variable name: use A-Z, 0-9 and _."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = sync::validate_item_input(cases[i].kind, fields(cases[i].f));
    // Case 1 is the broken website rule, where just the start of the message is compared. The
    // number is a position in the table, so a case inserted before it must shift it.
    if (i == 1) {
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->starts_with("The website rule \"([\" does not work: ")) << *got;
    } else {
      EXPECT_EQ(got, cases[i].problem) << i;
    }
  }
  auto look = sync::validate_item_input(Kind::Card, fields({{"look", "{"}}));
  // Any problem will do here; the wording for a broken look is left open.
  ASSERT_TRUE(look);
  auto rules = vault_core::urls::parse_rule_lines("a.test\nb.test\nregex ([");
  auto rows = sync::rule_problems(rules);
  ASSERT_EQ(rows.size(), 1u);
  // The index counts from zero over all rules, good ones included, so the third line is 2 although
  // it is the first problem.
  EXPECT_EQ(rows[0]["index"], 2);
}

TEST_F(ItemsTest, PurgeAndLookups) {
  auto old_a = save(item("a1", Kind::Login, {{"title", "Old A"}, {"password", "x"}}));
  auto old_b = save(item("a2", Kind::Note, {{"title", "Old B"}, {"notes", "y"}}));
  auto fresh = save(item("a1", Kind::Login, {{"title", "Fresh"}}));
  auto prefs = save(item("a1", Kind::Prefs, {{"title", "s"}, {"prefs", "{}"}}));
  auto live = save(item("a1", Kind::Login, {{"title", "Live"}}));
  // Deletes four of the five items and leaves "Live" as the one that must still be found. The
  // deletion changes carry a different title, which must not replace the stored one.
  for (auto [vault, id, kind] : std::vector<std::tuple<std::string, std::string, Kind>>{
           {"a1", old_a, Kind::Login}, {"a2", old_b, Kind::Note}, {"a1", fresh, Kind::Login}, {"a1", prefs, Kind::Prefs}}) {
    auto d = item(vault, kind, {{"title", "kept title"}});
    d.item = id;
    d.del = true;
    save(std::move(d));
  }
  EXPECT_FALSE(sync::current_item(v, "a1", fresh));
  EXPECT_EQ(sync::item_title(v, "a1", fresh), "Fresh");  // a deletion keeps the fields
  EXPECT_EQ(sync::current_item(v, "a1", live)->title(), "Live");
  // An unknown item gives an empty title, not an error.
  EXPECT_EQ(sync::item_title(v, "a1", "nope"), "");

  // Seen 31 days later: the two old items and the fresh one qualify by age,
  // the settings item never does.
  const std::uint64_t later = state::now_ms() + 31ull * 86400000;
  auto targets = sync::old_deleted_targets(v, later);
  // The three are "Old A", "Old B" and "Fresh"; the deleted settings item is the fourth and stays
  // out.
  ASSERT_EQ(targets.size(), 3u);
  // Seen after 29 days none qualifies, so the limit lies between 29 and 31 days.
  EXPECT_TRUE(sync::old_deleted_targets(v, state::now_ms() + 29ull * 86400000).empty());
  // Leaves the middle target alone, so that one is still due when the list is read again below.
  std::vector<sync::PurgeTarget> two = {targets[0], targets[2]};
  const auto pushes_before = v.session().envelopes("a1").size() + v.session().envelopes("a2").size();
  ASSERT_TRUE(sync::purge_items(v, two));
  // Purging adds one revision per item: two items, two more envelopes.
  EXPECT_EQ(v.session().envelopes("a1").size() + v.session().envelopes("a2").size(), pushes_before + 2);
  EXPECT_TRUE(v.session().item(two[0].vault, two[0].item)->resolved.item.fields.empty());
  EXPECT_EQ(sync::old_deleted_targets(v, later).size(), 1u);  // purged items are not picked again
  // An empty request succeeds and needs no target.
  EXPECT_TRUE(sync::purge_items(v, {}));

  EXPECT_EQ(sync::device_label(v.session(), "de-1"), "Test computer");
  EXPECT_EQ(sync::device_label(v.session(), "someone-else"), "another device");
  // Three events of which only the last names a known device; the others leave it empty.
  std::vector<vault_core::report::Event> events(3);
  events[0].rev = "r1";
  events[1].rev = "r2";
  events[2].rev = "r3";
  events[2].device = "de-1";
  auto rows = sync::timeline_rows(v.session(), events);
  ASSERT_EQ(rows.size(), 3u);
  // The rows come out in the reverse of the order given, so "r3" leads and "r1" ends the list.
  EXPECT_EQ(rows[0]["rev"], "r3");
  EXPECT_EQ(rows[0]["deviceLabel"], "Test computer");
  EXPECT_EQ(rows[2]["deviceLabel"], "another device");
}


TEST_F(ItemsTest, AutomaticPurgeGoesVaultByVault) {
  // Items deleted 40 days ago in a1 and a2, while this account owned both.
  const std::uint64_t long_ago = state::now_ms() - 40ull * 86400000;
  std::uint64_t counter = 0;
  // Creates an item and deletes it, both at a time in the past. It seals the changes directly
  // because the save helper offers no way to set the time, and returns the new item's id.
  auto deleted_long_ago = [&](const std::string& vault, const std::string& title) {
    // The answer is a pair: the item's id, which the deletion needs, and the sealed revision to
    // pass on. The counter rises with every seal, so no two share a number.
    auto made = v.seal(item(vault, Kind::Login, {{"title", title}, {"password", "pw"}}), ++counter, long_ago);
    EXPECT_TRUE(made);
    auto gone = item(vault, Kind::Login, {{"title", title}});
    gone.item = made->first;
    gone.del = true;
    auto deleted = v.seal(std::move(gone), ++counter, long_ago);
    EXPECT_TRUE(deleted);
    // Both revisions go in together, the creation before its deletion.
    EXPECT_TRUE(sync::sync_vault_places(v, {made->second, deleted->second}));
    return made->first;
  };
  const std::string mine = deleted_long_ago("a1", "Mine");
  const std::string theirs = deleted_long_ago("a2", "Theirs");
  // Now Bob owns a2 and this account only views it.
  ASSERT_TRUE(test_support::share_as_viewer(v, "a2"));
  std::vector<std::string> lines;
  auto old_sink = state::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  sync::purge_old_deleted(v);
  // Put back before the checks, because the test's sink writes into the local list by reference
  // and must not be called after the test ends.
  state::set_log_sink(std::move(old_sink));
  EXPECT_TRUE(v.session().item("a1", mine)->resolved.item.fields.empty());
  // The title is still there, so the item in the vault this account can only view was left as it
  // was.
  EXPECT_EQ(v.session().item("a2", theirs)->resolved.item.title(), "Theirs");
  // Leaving out that vault must not be logged as a failure. The message after the check is
  // evaluated only when the list is not empty, so front() is never called on an empty one.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

}  // namespace

}  // namespace vault_items_test
