// Candidates, field readers, login saves and the agent log of the AI-chat and
// browser relays, against an unlocked vault with a personal, a second and a
// viewer vault.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dev_agent.hpp"
#include "vault/cards/ramp_cards.hpp"
#include "vault/chat/agent_log.hpp"
#include "vault/chat/browser_bodies.hpp"
#include "vault/state/log.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/chat/relay_candidates.hpp"
#include "vault/chat/relay_fields.hpp"
#include "vault/chat/relay_requests.hpp"
#include "vault/chat/relay_save.hpp"
#include "vault/sync/save.hpp"
#include "vault_core/membership.hpp"
#include "vault_fixture.hpp"

namespace vault_relay_test {

namespace {

using namespace vault;
using vault_core::item::Kind;

// A new item's change with text fields.
constexpr auto& change = test_support::item_change;
using Fields = test_support::TextFields;

// Leaves action and target unset, which counts as a fill into an app.
records::FillReq fill_req(const std::string& site, const std::string& field) {
  records::FillReq r;
  r.requestId = "r1";
  r.chatId = "c1";
  r.chatTitle = "Chat";
  r.site = site;
  r.field = field;
  return r;
}

// Keeps the row order, so comparing the result checks the sorting as well as the selection.
std::vector<std::string> titles(const std::vector<Json>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["title"].get<std::string>());
  return out;
}

// Works on an unlocked vault state with a1, a2 and b1, where a1 is the default place for new
// logins. b1 starts out writable and becomes a viewer vault only when a test calls
// make_b1_viewer().
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent.ready());
    test_support::install_test_vault({{"a1", "A personal"}, {"a2", "B second"}, {"b1", "C from Bob"}});
  }
  void TearDown() override { state::reset_vault_state_for_tests(); }

  static std::string save(sync::ItemChange c) {
    auto ids = state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) { return sync::save_items(v, {std::move(c)}); });
    EXPECT_TRUE(ids) << ids.error();
    return ids && !ids->empty() ? ids->front() : std::string();
  }
  // An empty address or username leaves the field out altogether, while an empty password is still
  // stored as a field. The tests rely on this to tell a missing field from an empty one.
  static std::string login(const std::string& vault, const std::string& title, const std::string& urls,
                           const std::string& user, const std::string& password) {
    Fields f{{"title", title}, {"password", password}};
    if (!urls.empty()) f.emplace_back("urls", urls);
    if (!user.empty()) f.emplace_back("username", user);
    return save(change(vault, Kind::Login, f));
  }
  // Bob owns b1 and lists this account as a viewer.
  static void make_b1_viewer() {
    // Logins for b1 have to be saved before this runs, because this account cannot write to the
    // vault afterwards.
    auto guard = state::lock_vault_state();
    ASSERT_TRUE(test_support::share_as_viewer(*guard->unlocked, "b1"));
  }
  // Installs a signed list with this account as the only owner. No other member is needed for the
  // vault to count as shared, which is what switches on the audit record in the agent log test.
  static void share(const std::string& vault) {
    auto guard = state::lock_vault_state();
    auto& v = *guard->unlocked;
    const auto& acct = v.session().account_public();
    vault_core::Member me{acct.accountId, vault_core::Role::Owner, acct.signPub, acct.kemPub, "Me", {}};
    auto list = vault_core::Membership::sign(vault, 1, 1, acct.accountId, {me}, {}, false, v.session().account_keyset());
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_TRUE(v.set_membership(*list, acct.signPub).value_or(false));
  }
  template <class F>
  static auto locked(F&& f) {
    auto guard = state::lock_vault_state();
    return f(*guard->unlocked);
  }
  // Adds up the revisions of the items in all three vaults. Preferences are left out because
  // saving settings or the agent log adds revisions there, so an unchanged total means that no
  // login or card was written.
  static std::size_t revisions() {
    return locked([](state::UnlockedVault& v) {
      std::size_t n = 0;
      for (const char* id : {"a1", "a2", "b1"})
        for (const auto& e : v.session().items(id))
        if (e.resolved.item.kind != Kind::Prefs) n += e.revision_count;
      return n;
    });
  }

  test_support::TempHome home;
  test_support::DevAgent agent;
};

TEST_F(RelayTest, FillCandidatesRankSortAndLimit) {
  // 15 direct matches and 10 through the shared-site group: 20 kept, direct first.
  for (int i = 0; i < 15; ++i) login("a1", (i % 2 ? "b" : "B") + std::to_string(i), "amazon.com", "u", "p");
  for (int i = 0; i < 10; ++i) login("a2", "A" + std::to_string(i), "amazon.de", "u", "p");
  // 25 logins fit. The 15 direct matches take the first places and only 5 of the 10 group matches
  // are kept.
  auto rows = locked([](state::UnlockedVault& v) { return chat::fill_candidates(v, fill_req("amazon.com", "password")); });
  ASSERT_EQ(rows.size(), 20u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(rows[i]["match"], 0) << i;
  for (int i = 15; i < 20; ++i) EXPECT_EQ(rows[i]["match"], 1) << i;
  // Within one match value: bytes order, so every upper-case "B" title first.
  EXPECT_EQ(rows[0]["title"], "B0");
  // The even numbers from 0 to 14 give eight "B" titles, compared as text: B0, B10, B12, B14, B2,
  // B4, B6, B8. Row 7 is therefore B8, and the lower-case titles begin at row 8.
  EXPECT_EQ(rows[7]["title"], "B8");
  EXPECT_EQ(rows[8]["title"], "b1");
  // "A0" would sort before every "B" title, but the match value is compared before the title.
  EXPECT_EQ(rows[15]["title"], "A0");
  EXPECT_EQ(rows[0].size(), 6u);
  EXPECT_EQ(rows[0]["vault"], "a1");
  EXPECT_EQ(rows[0]["username"], "u");
  EXPECT_EQ(rows[0]["shared"], false);

  // Field names are compared exactly, so a capital letter, an unsupported name or an empty one
  // yields no candidates.
  for (const char* field : {"url", "Password", ""})
    EXPECT_TRUE(locked([&](state::UnlockedVault& v) { return chat::fill_candidates(v, fill_req("amazon.com", field)); }).empty())
        << field;
}

TEST_F(RelayTest, FillCandidatesWithoutRulesUseTheTitle) {
  login("a1", "My GitHub.com account", "", "u", "p");
  login("a1", "Something else", "", "u", "p");
  login("a1", "Lookalike", "paypal.com", "u", "p");
  // Entries other than logins can answer a password request too, here an API key.
  save(change("a1", Kind::ApiKey, {{"title", "github.com token"}, {"password", "k"}}));
  // Has no username field, so it may answer a password request but has to be missing from the
  // username request further down.
  save(change("a1", Kind::Login, {{"title", "github.com no user"}, {"password", "p"}}));
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"github.com", {"My GitHub.com account", "github.com no user", "github.com token"}},
      {"  https://www.github.com/login  ", {"My GitHub.com account", "github.com no user", "github.com token"}},
      {"HTTPS://github.com/", {}},  // an upper-case scheme stays in the host
      {"paypa1.com", {}},           // a lookalike matches no rule and no title
  };
  for (const auto& [site, want] : cases) {
    auto rows = locked([&](state::UnlockedVault& v) { return chat::fill_candidates(v, fill_req(site, "password")); });
    EXPECT_EQ(titles(rows), want) << site;
    for (const auto& r : rows) EXPECT_EQ(r["match"], 2);
  }
  // The username field is needed for a username fill.
  auto users = locked([](state::UnlockedVault& v) { return chat::fill_candidates(v, fill_req("github.com", "username")); });
  EXPECT_EQ(titles(users), std::vector<std::string>{"My GitHub.com account"});
  // A bare host gets https, whereas a given http scheme is kept and the spaces around it are
  // trimmed.
  EXPECT_EQ(chat::request_address("example.com"), "https://example.com/");
  EXPECT_EQ(chat::request_address(" http://example.com/x "), "http://example.com/x");
  EXPECT_EQ(chat::request_host("https://http://www.www.Example.COM/path"), "example.com/path");
}

TEST_F(RelayTest, LoginAndCardCandidates) {
  login("a1", "Shop", "shop.example", "ann", "p");
  // Fits the site but has no username or password. It drops out when both are required and comes
  // back when the list of required fields is empty, which makes two below.
  save(change("a1", Kind::Login, {{"title", "Shop no password"}, {"urls", "shop.example"}}));
  login("a1", "Other", "other.example", "ann", "p");
  auto logins = locked([](state::UnlockedVault& v) {
    return chat::login_candidates(v, vault_core::urls::page_address("https://shop.example/login"), {"username", "password"});
  });
  EXPECT_EQ(titles(logins), std::vector<std::string>{"Shop"});
  EXPECT_EQ(locked([](state::UnlockedVault& v) {
              return chat::login_candidates(v, vault_core::urls::page_address("https://shop.example/"), {});
            }).size(),
            2u);

  // Cards are offered for other sites as well: this one is still listed, with match 2, after the
  // card whose address fits the page.
  save(change("a1", Kind::Card, {{"title", "Z other"}, {"number", "4111 1111 1111 1234"}, {"urls", "else.example"}}));
  // Only digits count for last4, and fewer than four are shown as they are, so "98-7" gives "987".
  // The limit comes from the custom field and is null on a card without one.
  save(change("a1", Kind::Card, {{"title", "Z shop"}, {"number", "98-7"}, {"urls", "shop.example"},
                                 {"custom:Spending limit", "100"}}));
  // Left out of the list because it has no number, even though its address fits.
  save(change("a1", Kind::Card, {{"title", "A no number"}, {"urls", "shop.example"}}));
  auto cards = locked([](state::UnlockedVault& v) {
    return chat::card_candidates(v, vault_core::urls::page_address("https://shop.example/pay"));
  });
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]["title"], "Z shop");
  EXPECT_EQ(cards[0]["last4"], "987");
  EXPECT_EQ(cards[0]["limit"], "100");
  EXPECT_EQ(cards[1]["last4"], "1234");
  EXPECT_EQ(cards[1]["match"], 2);
  EXPECT_TRUE(cards[1]["limit"].is_null());

  // Only rows whose match is the number 0 are kept, in their order: x and z. A row without a match
  // value or with the text "0" is passed over and causes no error.
  Json rows = Json::array({Json{{"match", 0}, {"id", "x"}}, Json{{"match", 1}}, Json{{"id", "y"}},
                           Json{{"match", "0"}}, Json{{"match", 0}, {"id", "z"}}});
  auto best = chat::best_match_candidates(rows.get<std::vector<Json>>());
  ASSERT_EQ(best.size(), 2u);
  EXPECT_EQ(best[1]["id"], "z");
}

TEST_F(RelayTest, SaveCandidatesAndAlreadySaved) {
  login("a1", "Shop", "shop.example", "Ann@Example.com", "pw1");
  login("b1", "Shop (Bob)", "shop.example", "bob", "pw2");
  login("a2", "Group only", "amazon.de", "ann@example.com", "pw1");
  // Comes after the logins are stored, as Bob's login could not be saved here once b1 is a viewer
  // vault.
  make_b1_viewer();
  records::Capture cap;
  cap.url = "https://shop.example/login";
  cap.username = "  ann@example.COM ";
  cap.password = vault_core::SecureString("pw1");
  auto found = locked([&](state::UnlockedVault& v) { return chat::save_login_candidates(v, cap); });
  // saved means that one login holds both this username and this password.
  EXPECT_TRUE(found.saved);
  ASSERT_EQ(found.rows.size(), 2u);
  EXPECT_EQ(found.rows[0]["sameUser"], true);
  EXPECT_EQ(found.rows[0]["writable"], true);
  // The viewer vault's login is still listed, marked as not writable.
  EXPECT_EQ(found.rows[1]["vault"], "b1");
  EXPECT_EQ(found.rows[1]["writable"], false);
  EXPECT_EQ(found.rows[1]["sameUser"], false);

  // Passwords are compared exactly: one trailing space makes this a different password, so the
  // capture no longer counts as saved.
  cap.password = vault_core::SecureString("pw1 ");
  EXPECT_FALSE(locked([&](state::UnlockedVault& v) { return chat::save_login_candidates(v, cap); }).saved);
}

TEST(RelaySites, NormalizeSites) {
  EXPECT_EQ(chat::normalize_sites({"www.Example.com", " example.com ", "https://b.example.org/x", "localhost", "",
                             "http://plain.example", "shop.example:08443", "https://example.com:443/", "x.example:99999",
                             "https://u@Bank.example.:8443\\evil.example"}),
            (std::vector<std::string>{"b.example.org", "bank.example:8443", "example.com", "shop.example:8443",
                                      "www.example.com"}));
  // Gives one base domain for each usable site and does not merge equal ones; a name without a dot
  // is skipped.
  EXPECT_EQ(chat::site_base_domains({"b.example.org", "example.org", "nodot"}),
            (std::vector<std::string>{"example.org", "example.org"}));
}

TEST_F(RelayTest, FieldReaders) {
  // The empty password is stored as a field, so reading it below succeeds with an empty value,
  // whereas "Codes" has no password field and gives an error.
  const auto full = login("a1", "Full", "", "ann", "");
  save(change("a1", Kind::Login, {{"title", "Codes"}, {"username", "u"}, {"totp", "JBSWY3DPEHPK3PXP"}}));
  const auto bad = save(change("a1", Kind::Login, {{"title", "Bad"}, {"totp", "not base32 !"}}));
  // The empty cvv counts as missing, unlike the empty login password above.
  const auto card = save(change("a1", Kind::Card, {{"number", "4111 1111-1111 1111"}, {"expiry", "04/2027"},
                                                   {"name", "Ann"}, {"cvv", ""}}));
  const auto short_card = save(change("a1", Kind::Card, {{"number", "no digits"}, {"expiry", "4/27"}}));
  const std::string codes = locked([](state::UnlockedVault& v) {
    for (const auto& e : v.session().items("a1"))
      if (e.resolved.item.title() == "Codes") return e.id;
    return std::string();
  });
  // want holds the expected value when ok is true and the expected error text when it is false.
  struct Case {
    std::string item, field;
    bool login;
    std::string want;
    bool ok;
  };
  // The expiry "04/2027" is read as month 04, year 27 and year4 2027, while "4/27" on the other
  // card yields no month. A number loses its spaces and dashes, and one without digits is reported
  // as missing.
  const Case cases[] = {
      {full, "username", true, "ann", true},
      {full, "password", true, "", true},
      {full, "totp", true, "That login has no one-time code.", false},
      {full, "email", true, "That login has no email.", false},
      {codes, "password", true, "That login has no password.", false},
      {"gone", "username", true, "That login is gone.", false},
      {card, "number", false, "4111111111111111", true},
      {card, "month", false, "04", true},
      {card, "year", false, "27", true},
      {card, "year4", false, "2027", true},
      {card, "name", false, "Ann", true},
      {card, "cvv", false, "That card has no cvv.", false},
      {card, "pin", false, "That card has no pin.", false},
      {short_card, "number", false, "That card has no number.", false},
      {short_card, "month", false, "That card has no month.", false},
      {"gone", "number", false, "That card is gone.", false},
  };
  for (const auto& c : cases) {
    auto r = locked([&](state::UnlockedVault& v) {
      return c.login ? chat::login_field_value(v.session(), "a1", c.item, c.field)
                     : cards::card_field_value(v.session(), "a1", c.item, c.field);
    });
    ASSERT_EQ(r.has_value(), c.ok) << c.field;
    EXPECT_EQ(r ? std::string(r->view()) : r.error(), c.want) << c.field;
  }
  auto code = locked([&](state::UnlockedVault& v) { return chat::login_field_value(v.session(), "a1", codes, "totp"); });
  ASSERT_TRUE(code) << code.error();
  // The code changes with time, so only its length is checked.
  EXPECT_EQ(code->size(), 6u);
  auto broken = locked([&](state::UnlockedVault& v) { return chat::login_field_value(v.session(), "a1", bad, "totp"); });
  ASSERT_FALSE(broken);
  // A secret that cannot be decoded must give a different message from a login without any secret.
  EXPECT_NE(broken.error(), "That login has no one-time code.");
}

TEST_F(RelayTest, GeneratorIgnoresSavedPassphraseOptions) {
  locked([](state::UnlockedVault& v) {
    auto prefs = sync::load_prefs(v);
    vault_core::generator::Options o;
    o.kind = vault_core::generator::GenKind::Passphrase;
    prefs.gen = o;
    EXPECT_TRUE(sync::save_prefs(v, prefs));
    return 0;
  });
  auto made = locked([](state::UnlockedVault& v) { return chat::generate_with_saved_options(v); });
  ASSERT_TRUE(made) << made.error();
  // The saved passphrase kind is not used; a password of 24 characters comes out instead. The
  // second half shows that a saved length is followed when the kind is left at its default: 12
  // gives 12 characters.
  EXPECT_EQ(made->size(), 24u);
  locked([](state::UnlockedVault& v) {
    auto prefs = sync::load_prefs(v);
    vault_core::generator::Options o;
    o.length = 12;
    prefs.gen = o;
    EXPECT_TRUE(sync::save_prefs(v, prefs));
    return 0;
  });
  EXPECT_EQ(locked([](state::UnlockedVault& v) { return chat::generate_with_saved_options(v); })->size(), 12u);
}

TEST_F(RelayTest, SaveLoginEntryChoosesTheLoginOrANewOne) {
  // The first two logins differ from the address or the vault rights in one respect each: this one
  // fits and is writable, while Bob's fits other.example but can only be read.
  const auto shop = login("a2", "Shop", "shop.example", "Ann", "old");
  const auto bobs = login("b1", "Bob's shop", "other.example", "ann", "old");
  login("a2", "Amazon DE", "amazon.de", "ann", "old");
  make_b1_viewer();
  // An empty target leaves the choice of vault and login to the code; a target with a vault and an
  // item id names the login to change.
  auto entry = [](const chat::SaveTarget& t, const std::string& address, const std::string& user) {
    return locked([&](state::UnlockedVault& v) {
      return chat::save_login_entry(v, t, address, vault_core::urls::base_domain(address), "New title", user, "new");
    });
  };
  // Returns a copy of the stored item. The item must exist, since the lookup is used without a
  // check.
  auto fields = [](const std::string& vault, const std::string& id) {
    return locked([&](state::UnlockedVault& v) { return v.session().item(vault, id)->resolved.item; });
  };

  // A username differing in case updates the matching login; title and rules stay.
  auto updated = entry({}, "https://shop.example/login", "ANN");
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_TRUE(updated->updated);
  EXPECT_EQ(updated->vault, "a2");
  EXPECT_EQ(updated->item, shop);
  EXPECT_EQ(updated->title, "Shop");
  auto it = fields("a2", shop);
  EXPECT_EQ(it.get("password"), "new");
  // The username takes the newly typed spelling, although it was matched without regard to case.
  EXPECT_EQ(it.get("username"), "ANN");
  EXPECT_EQ(it.get("urls"), "shop.example");

  // An empty username keeps the stored one.
  auto kept = entry({"a2", shop}, "https://shop.example/", "");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(fields("a2", shop).get("username"), "ANN");

  // A viewer vault's login and a group-only match are never chosen: new logins
  // in the default vault, without a username field when none is given.
  for (const char* address : {"https://other.example/", "https://amazon.com/"}) {
    auto made = entry({}, address, address[8] == 'o' ? "ann" : "");
    ASSERT_TRUE(made) << made.error();
    EXPECT_FALSE(made->updated) << address;
    EXPECT_EQ(made->vault, "a1");
    EXPECT_EQ(made->title, "New title");
    auto m = fields("a1", made->item);
    EXPECT_EQ(m.kind, Kind::Login);
    // A new login stores the base domain as its address rule, not the full address that was
    // visited.
    EXPECT_EQ(m.get("urls"), vault_core::urls::base_domain(address));
    EXPECT_EQ(m.get("username").has_value(), address[8] == 'o');
  }
  EXPECT_EQ(fields("b1", bobs).get("password"), "old");

  // An explicit target in the viewer vault is refused and changes nothing.
  const auto before = revisions();
  auto refused = entry({"b1", bobs}, "https://other.example/", "ann");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "You cannot change that vault.");
  // An empty vault id is refused like a vault that cannot be written, while an unknown item in a
  // writable vault has its own message. The revision count after these calls shows that none of
  // them wrote anything.
  EXPECT_EQ(entry({"", std::nullopt}, "https://x.example/", "a").error(), "You cannot change that vault.");
  EXPECT_EQ(entry({"a1", "nope"}, "https://x.example/", "a").error(), "That entry is gone.");
  EXPECT_EQ(revisions(), before);

  // A logins vault preference naming the viewer vault is ignored.
  locked([](state::UnlockedVault& v) {
    auto prefs = sync::load_prefs(v);
    prefs.browser = records::BrowserSettings{};
    prefs.browser->loginsVault = "b1";
    prefs.browser->keysVault = "a2";
    EXPECT_TRUE(sync::save_prefs(v, prefs));
    return 0;
  });
  auto vaults = locked([](state::UnlockedVault& v) { return chat::target_save_vault(v); });
  ASSERT_TRUE(vaults) << vaults.error();
  // The viewer vault falls back to the default a1, the writable a2 is respected for keys, and the
  // wallet, which has no preference, gets the default too.
  EXPECT_EQ(vaults->logins, "a1");
  EXPECT_EQ(vaults->keys, "a2");
  EXPECT_EQ(vaults->wallet, "a1");
}

TEST_F(RelayTest, KeyAndFundEntries) {
  login("a1", "Api site", "api.example", "u", "p");
  // The custom fund field is what the fund lookup below goes by, together with the address; the
  // login for api.example has no such field and is not found by it.
  const auto fund = save(change("a2", Kind::Card, {{"title", "Fund card"}, {"urls", "shop.example"},
                                                   {"custom:Ramp fund", "f1"}, {"number", "1"}}));
  auto key = locked([](state::UnlockedVault& v) { return chat::site_entry_in_save_vault(v, "https://api.example/keys", "api.example"); });
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->title, "Api site");
  ASSERT_TRUE(key->item);
  // No entry for the site is not an error: the result names the vault to save in and uses the base
  // domain as the title, with the item left empty to mean a new one.
  auto none = locked([](state::UnlockedVault& v) { return chat::site_entry_in_save_vault(v, "https://new.example/", "new.example"); });
  ASSERT_TRUE(none);
  EXPECT_EQ(none->vault, "a1");
  EXPECT_FALSE(none->item);
  EXPECT_EQ(none->title, "new.example");

  auto found = locked([](state::UnlockedVault& v) { return chat::find_ramp_fund_entry(v, "shop.example"); });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->item, fund);
  EXPECT_EQ(found->title, "Fund card");
  EXPECT_FALSE(locked([](state::UnlockedVault& v) { return chat::find_ramp_fund_entry(v, "api.example"); }));
}

TEST_F(RelayTest, AgentLogKeepsTheNewest200AndAuditsSharedVaults) {
  const auto shared_item = login("a2", "Shop", "shop.example", "u", "p");
  share("a2");
  std::vector<std::string> lines;
  // Collects log lines during both uses, so a message written by either one fails the check below.
  auto old_sink = state::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  auto req = fill_req("shop.example", "password");
  req.app = "Terminal";
  const auto before = revisions();
  locked([&](state::UnlockedVault& v) {
    auto prefs = sync::load_prefs(v);
    // Fills the log to its limit. The two uses recorded next make 202 entries, so i0 and i1 are
    // dropped, i2 becomes the first, i200 lands at index 198 and the shared use comes last.
    for (int i = 0; i < 200; ++i) prefs.agentLog.push_back(Json{{"item", "i" + std::to_string(i)}});
    EXPECT_TRUE(sync::save_prefs(v, prefs));
    chat::record_agent_use(v, req, "a1", "i200", "T", "password");
    return 0;
  });
  // A personal vault gets no audit record.
  EXPECT_EQ(revisions(), before);
  locked([&](state::UnlockedVault& v) {
    chat::record_agent_use(v, req, "a2", shared_item, "Shop", "password");
    return 0;
  });
  // The collecting sink refers to the local lines, so the old one has to be back before the test
  // ends.
  state::set_log_sink(old_sink);
  EXPECT_TRUE(lines.empty());
  auto log = locked([](state::UnlockedVault& v) { return sync::load_prefs(v).agentLog; });
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front()["item"], "i2");
  EXPECT_EQ(log[198]["item"], "i200");
  const auto& last = log.back();
  EXPECT_EQ(last["chatId"], "c1");
  EXPECT_EQ(last["chat"], "Chat");
  EXPECT_EQ(last["site"], "shop.example");
  EXPECT_EQ(last["field"], "password");
  EXPECT_EQ(last["app"], "Terminal");
  EXPECT_EQ(last["vault"], "a2");
  EXPECT_EQ(last["title"], "Shop");
  EXPECT_EQ(last["device"], "de-1");
  EXPECT_TRUE(last["at"].is_number_unsigned());
  EXPECT_EQ(last.size(), 10u);
  // The use in the shared vault adds exactly one revision outside the preferences, which is its
  // audit record.
  EXPECT_EQ(revisions(), before + 1);
}

TEST(RelayRequests, ReadingAndClasses) {
  // A request may be an object or an array with its fields in order, so ["c","chat"] gives
  // requestId c and chatId chat. An entry with a wrongly typed field, such as a text for sensitive
  // or null for sites, is dropped alone and the others are still read.
  auto values = Json::parse(R"([3, {"requestId":"a","sensitive":"yes"}, {"requestId":"b","sensitive":true},
                               ["c","chat"], "text", {"requestId":"d","sites":null}])")
                    .get<std::vector<Json>>();
  auto reqs = chat::read_fill_requests(values);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].requestId, "b");
  EXPECT_EQ(reqs[1].chatId, "chat");

  struct Case {
    std::optional<std::string> action, target;
    bool app, on_page;
  };
  // An app fill needs the action to be absent or "fill" and the target to be absent or "app".
  // Actions are compared exactly, so "Fill" belongs to neither class.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, true},     {"fill", "app", true, true},
      {std::nullopt, "browser", false, true},      {"session", std::nullopt, false, false},
      {"generate", std::nullopt, false, true},     {"save_key", std::nullopt, false, true},
      {"fill_card", std::nullopt, false, true},    {"save_login", std::nullopt, false, true},
      {"new_card", std::nullopt, false, false},    {"Fill", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    records::FillReq r;
    r.action = c.action;
    r.target = c.target;
    EXPECT_EQ(chat::is_app_fill(r), c.app) << c.action.value_or("-") << c.target.value_or("-");
    EXPECT_EQ(chat::acts_on_page(r), c.on_page) << c.action.value_or("-");
  }
  // The null password drops the first capture; the object with missing fields and the array form
  // are both accepted.
  auto caps = chat::read_captures(Json::parse(R"([{"id":"x","password":null}, {"id":"y","at":5}, ["z","https://a"]])")
                                .get<std::vector<Json>>());
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[1].url, "https://a");
}

TEST_F(RelayTest, AgentListsAndAutosave) {
  const auto saved_one = login("a1", "Shop", "shop.example", "ann", "same");
  auto cap = [&](const std::string& id, const std::string& chat, const std::string& user, const std::string& pw) {
    agent.control({{"op", "capture_add"},
                   {"capture", {{"id", id}, {"url", "https://www.shop.example/login"}, {"username", user},
                                {"password", pw}, {"chatId", chat}}}});
  };
  cap("k1", "", "new-user", "x");        // no chat: left for the person
  cap("k2", "c1", "ANN", "same");        // already saved: done, no revision, no use
  cap("k3", "c1", "other", "fresh");     // saved as a new login
  cap("k4", "c2", "third", "y");         // no session for this chat
  agent.control({{"op", "fill_add"}, {"fill", {{"requestId", "f1"}, {"site", "x"}}}});
  // The text in sensitive makes this request unreadable, so only f1 is listed.
  agent.control({{"op", "fill_add"}, {"fill", {{"requestId", "f2"}, {"sensitive", "no"}}}});
  auto fills = chat::agent_fill_requests();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].requestId, "f1");
  ASSERT_EQ(chat::agent_captures().size(), 4u);

  std::vector<std::pair<std::string, std::string>> asked, uses;
  chat::SessionGrantHooks hooks;
  // Stands in for the session grants: only c1 has one, returned as the grant id and the chat's
  // title.
  hooks.find_create_grant = [&](std::string_view chat, std::string_view site)
      -> std::optional<std::pair<std::string, std::string>> {
    asked.emplace_back(chat, site);
    if (chat == "c1") return std::pair<std::string, std::string>{"g1", "Chat one"};
    return std::nullopt;
  };
  hooks.record_use = [&](std::string_view id, std::string_view text) { uses.emplace_back(id, text); };
  const auto before = revisions();
  chat::autosave_session_captures(hooks);

  // k1 belongs to no chat and is never asked about. k2 is asked about although it turns out to be
  // saved already, so the grant is looked up first, with the base domain and not the www host.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{
                       {"c1", "shop.example"}, {"c1", "shop.example"}, {"c2", "shop.example"}}));
  // Only k3 uses the grant, since k2 changed nothing.
  EXPECT_EQ(uses, (std::vector<std::pair<std::string, std::string>>{{"g1", "saved login shop.example"}}));
  auto left = chat::agent_captures();
  // k2 and k3 were finished and left the queue; the capture without a chat and the one without a
  // grant stay for the person to decide.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, "k1");
  EXPECT_EQ(left[1].id, "k4");
  EXPECT_GT(revisions(), before);
  auto log = locked([](state::UnlockedVault& v) { return sync::load_prefs(v).agentLog; });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["field"], "typed login (new)");
  // The title comes from the grant, because the capture itself carries only the chat id.
  EXPECT_EQ(log[0]["chat"], "Chat one");
  EXPECT_EQ(log[0]["app"], "Telvar for Chrome");
  EXPECT_EQ(log[0]["site"], "shop.example");
  (void)saved_one;
}


TEST_F(RelayTest, ACardSavedLaterKeepsTheRampSettingsOfNow) {
  const cards::ramp::RampSettings connected{"a1", "api-item", true, "ann@example.test", std::nullopt, 500, 900};
  // Storing nullopt removes the settings, which is how the test disconnects.
  auto store = [](std::optional<cards::ramp::RampSettings> s) {
    EXPECT_TRUE(locked([&](state::UnlockedVault& v) { return cards::save_ramp_settings(v, std::move(s)); }));
  };
  store(connected);
  // The snapshot taken before the card call.
  const chat::RampCardSave card{"shop.example (Ramp)", "card-1", "fund-1", "4111111111111111", "123", "12/30",
                          "shop.example", connected, "$5.00 a month", "a1", "user-1"};
  const auto req = fill_req("shop.example", "number");

  // Disconnected while the card was made: it stays disconnected.
  store(std::nullopt);
  // Saving the card succeeds, but the settings carried in its snapshot must not be written back,
  // or they would undo the disconnect.
  ASSERT_TRUE(chat::save_ramp_card_item(card, req));
  EXPECT_FALSE(locked([](state::UnlockedVault& v) { return cards::load_ramp_settings(v); }));

  // Still connected, with a limit changed meanwhile: the card's user is added to that.
  auto changed = connected;
  // The stored limit now differs from the one in the card's snapshot, so the value read back tells
  // which of the two was used as the base.
  changed.maxLimitCents = 2000;
  store(changed);
  ASSERT_TRUE(chat::save_ramp_card_item(card, req));
  auto now = locked([](state::UnlockedVault& v) { return cards::load_ramp_settings(v); });
  ASSERT_TRUE(now);
  // The result joins both sides: the user id comes from the card, and the limit of 2000 from the
  // settings stored at the time of saving.
  EXPECT_EQ(now->userId, "user-1");
  EXPECT_EQ(now->maxLimitCents, 2000u);
}

}  // namespace

}  // namespace vault_relay_test
