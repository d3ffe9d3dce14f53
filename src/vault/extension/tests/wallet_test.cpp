// Identities and cards for the browser extension: secure pages, the lists,
// the identity fill and the card fill with its refusals and owner check.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dev_agent.hpp"
#include "owner_double.hpp"
#include "vault/sync/save.hpp"
#include "vault/cards/card_fields.hpp"
#include "vault/extension/ext_relay.hpp"
#include "vault/extension/wallet.hpp"
#include "vault/records/ext_args.hpp"
#include "vault_core/membership.hpp"
#include "vault_fixture.hpp"

namespace wallet_test {

namespace {

using namespace vault;
using vault_core::item::Kind;

// A new item's change with text fields.
constexpr auto& change = test_support::item_change;

// The wallet requests through the relay's entry, which reads their arguments.
std::expected<Json, std::string> identity_fill(Json args) { return extension::run_extension_op("identity_fill", std::move(args)); }
std::expected<Json, std::string> cards_view(Json args) { return extension::run_extension_op("cards", std::move(args)); }
std::expected<Json, std::string> card_fill(Json args) { return extension::run_extension_op("card_fill", std::move(args)); }

// The texts of a list as the extension's arguments read it.
std::vector<std::string> texts(Json list) {
  // Reading succeeds even for a list with entries that are not text and for a bare string; both
  // just give fewer texts, or none.
  std::vector<std::string> out;
  EXPECT_TRUE(records::Texts::from_value(std::move(list), out));
  return out;
}


// Once the list is read, 3 is gone because it is not text and "nope" because it is not a known
// key, while the second "city" stays: neither order nor repeats are touched.
TEST(WantedFields, KeepsKnownKeysInOrder) {
  EXPECT_EQ(extension::wanted_identity_fields(texts(Json::parse(R"(["city","nope",3,"fullName","city"])"))),
            (std::vector<std::string>{"city", "fullName", "city"}));
  EXPECT_TRUE(extension::wanted_identity_fields(texts(Json("city"))).empty());
  EXPECT_EQ(extension::wanted_card_fields(texts(Json::parse(R"(["cvv","year4","Number","number"])"))),
            (std::vector<std::string>{"cvv", "year4", "number"}));
}

// Runs each wallet test against an unlocked vault state holding the vaults a1 and a2. Requests
// reach that state through free functions and not through the fixture, so SetUp installs it and
// TearDown resets it; otherwise items of one test could show up in the next.
class WalletTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent.ready());
    test_support::install_test_vault({{"a1", "Personal"}, {"a2", "Second"}});
  }
  void TearDown() override { state::reset_vault_state_for_tests(); }

  static std::string save(sync::ItemChange c) {
    // Activity::Unchanged keeps seeding from moving the last activity time, which some tests set
    // to 1 and compare after a request.
    auto ids = state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) { return sync::save_items(v, {std::move(c)}); });
    EXPECT_TRUE(ids) << ids.error();
    return ids ? ids->front() : std::string();
  }
  // Deletes by saving one more change for an existing id with del set. The change's kind is Card
  // whatever the item was, and identities are deleted through here too.
  static void remove(const std::string& vault, const std::string& id) {
    auto c = change(vault, Kind::Card, {{"title", "x"}});
    c.item = id;
    c.del = true;
    save(std::move(c));
  }
  static std::uint64_t last_activity() {
    auto guard = state::lock_vault_state();
    return guard->unlocked ? guard->unlocked->lastActivity : 0;
  }
  static void set_last_activity(std::uint64_t ms) { state::lock_vault_state()->unlocked->lastActivity = ms; }
  // Counts what the session lists for the vault, audit records included, which is how the fill
  // tests notice that one was added. The vault must be unlocked.
  static std::size_t item_count(const std::string& vault) {
    auto guard = state::lock_vault_state();
    return guard->unlocked->session().items(vault).size();
  }

  // Members are built in this order and destroyed in reverse, so the home exists before the agent
  // and the owner double and outlasts both.
  test_support::TempHome home;
  test_support::DevAgent agent;
  test_support::OwnerScope owner;
};

TEST_F(WalletTest, IdentityRowsSortedByTitleAndCapped) {
  save(change("a2", Kind::Identity, {{"title", "alpha"}, {"givenName", "Ann"}, {"familyName", "Lee"}, {"city", "Oslo"}}));
  save(change("a1", Kind::Identity, {{"title", "Alpha"}, {"city", "Rome"}}));
  save(change("a1", Kind::Identity, {{"title", "Bravo"}, {"fullName", "  Bo  "}}));
  save(change("a1", Kind::Identity, {{"title", "Charlie"}}));
  // Aardvark and Aaron would sort ahead of alpha, so a login or a deleted identity slipping into
  // the list would shift the rows checked below.
  save(change("a1", Kind::Login, {{"title", "Aardvark"}}));
  remove("a1", save(change("a1", Kind::Identity, {{"title", "Aaron"}})));

  auto view = extension::identities_view();
  ASSERT_TRUE(view) << view.error();
  const auto& items = (*view)["items"];
  ASSERT_EQ(items.size(), 4u) << view->dump();
  // "alpha" and "Alpha" share a key: a1 is gathered before a2.
  EXPECT_EQ(items[0]["vault"], "a1");
  EXPECT_EQ(items[0]["line"], "Rome");
  EXPECT_EQ(items[1]["vault"], "a2");
  EXPECT_EQ(items[1]["line"], "Ann Lee, Oslo");
  EXPECT_EQ(items[2]["line"], "  Bo  ");  // a full name is used as stored
  EXPECT_TRUE(items[3]["line"].is_null());
  EXPECT_EQ(items[3]["title"], "Charlie");
  EXPECT_EQ(items[0].size(), 4u);

  std::vector<sync::ItemChange> many;
  // With the four above this makes 34 live identities, four more than the list may give.
  for (int i = 0; i < 30; ++i) many.push_back(change("a1", Kind::Identity, {{"title", "Z" + std::to_string(i)}}));
  ASSERT_TRUE(state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) { return sync::save_items(v, std::move(many)); }));
  auto capped = extension::identities_view();
  ASSERT_TRUE(capped);
  EXPECT_EQ((*capped)["items"].size(), 30u);
}

TEST_F(WalletTest, IdentityFillAnswersRequestedValues) {
  auto full = save(change("a1", Kind::Identity, {{"title", "Home"}, {"fullName", ""}, {"givenName", "Ann"},
                                                 {"familyName", "Lee"}, {"city", "Oslo"}, {"phone", ""}}));
  auto given = save(change("a1", Kind::Identity, {{"givenName", "Ann"}}));
  auto none = save(change("a1", Kind::Identity, {{"title", "Empty"}, {"city", "Rome"}}));
  // A null fields argument leaves the key out of the request altogether, which is how the last
  // case asks for nothing.
  auto fill = [](const std::string& id, Json fields) {
    Json args{{"url", "https://shop.example/"}, {"vault", "a1"}, {"id", id}};
    if (!fields.is_null()) args["fields"] = std::move(fields);
    return identity_fill(args);
  };

  set_last_activity(1);
  auto a = fill(full, Json::parse(R"(["fullName","phone","city",7,"title","password"])"));
  ASSERT_TRUE(a) << a.error();
  // Of the six entries two come back: phone is empty, 7 is not text, and title and password are
  // not identity keys. The title is sent anyway, outside values. fullName is stored empty, so it
  // is built from the given and family names.
  EXPECT_EQ(a->dump(), R"({"title":"Home","values":{"city":"Oslo","fullName":"Ann Lee"}})");
  EXPECT_GT(last_activity(), 1u);

  auto b = fill(given, Json::parse(R"(["fullName"])"));
  ASSERT_TRUE(b);
  // With no family name the join gives "Ann " and trimming takes off the space; a missing title
  // becomes an empty text.
  EXPECT_EQ(b->dump(), R"({"title":"","values":{"fullName":"Ann"}})");
  auto c = fill(none, Json::parse(R"(["fullName","city"])"));
  ASSERT_TRUE(c);
  // Both name parts are missing, so the join is a single space, which trims to nothing and leaves
  // fullName out.
  EXPECT_EQ(c->dump(), R"({"title":"Empty","values":{"city":"Rome"}})");
  auto d = fill(none, nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dump(), R"({"title":"Empty","values":{}})");
}

TEST_F(WalletTest, IdentityFillRefusals) {
  auto card = save(change("a1", Kind::Card, {{"number", "4111111111111111"}}));
  auto gone = save(change("a1", Kind::Identity, {{"city", "Oslo"}}));
  remove("a1", gone);
  auto fill = [](const char* url, const std::string& id) {
    return identity_fill(Json{{"url", url}, {"vault", "a1"}, {"id", id}, {"fields", {"city"}}});
  };
  // On a secure page this id would be refused for another reason, so the answer shows that the
  // page is checked before the item.
  EXPECT_EQ(fill("http://shop.example/", gone).error(), "Telvar Vault fills only on secure (https) pages.");
  EXPECT_EQ(identity_fill(Json::array()).error(), "Telvar Vault fills only on secure (https) pages.");
  EXPECT_EQ(fill("https://shop.example/", "missing").error(), "That address is gone.");
  // A deleted item is still found by its id, so the answer differs from the one for an id the
  // vault does not know.
  EXPECT_EQ(fill("https://shop.example/", gone).error(), "That is not an address.");
  EXPECT_EQ(fill("https://shop.example/", card).error(), "That is not an address.");

  set_last_activity(1);
  state::lock_vault();
  EXPECT_EQ(fill("https://shop.example/", gone).error(), "The vault is locked.");
  EXPECT_EQ(extension::identities_view().error(), "The vault is locked.");
}

// By title alone "Aaa unlinked" would come first; the order below holds only because a link to the
// page outranks the title.
TEST_F(WalletTest, CardRowsLinkedFirst) {
  save(change("a1", Kind::Card, {{"title", "Aaa unlinked"}, {"number", "5555 5555 5555 4444"}}));
  save(change("a2", Kind::Card, {{"title", "Zed shop card"}, {"number", "4111111111111111"}, {"name", "Ann Lee"},
                                 {"urls", "shop.example"}}));
  save(change("a1", Kind::Card, {{"title", "Bare"}}));
  save(change("a1", Kind::Login, {{"title", "Login"}, {"number", "4111111111111111"}}));
  remove("a1", save(change("a1", Kind::Card, {{"title", "Gone"}, {"number", "4111111111111111"}})));

  auto view = cards_view(Json{{"url", "https://pay.shop.example/checkout"}});
  ASSERT_TRUE(view) << view.error();
  const auto& items = (*view)["items"];
  ASSERT_EQ(items.size(), 2u) << view->dump();
  EXPECT_EQ(items[0]["title"], "Zed shop card");
  EXPECT_EQ(items[0]["vault"], "a2");
  EXPECT_EQ(items[0]["brand"], "Visa");
  EXPECT_EQ(items[0]["last4"], "1111");
  EXPECT_EQ(items[0]["holder"], "Ann Lee");
  EXPECT_EQ(items[0]["linked"], true);
  EXPECT_EQ(items[1]["title"], "Aaa unlinked");
  EXPECT_EQ(items[1]["brand"], "Mastercard");
  EXPECT_EQ(items[1]["last4"], "4444");
  EXPECT_EQ(items[1]["holder"], "");
  EXPECT_EQ(items[1]["linked"], false);

  state::lock_vault();
  EXPECT_EQ(cards_view(Json{{"url", "https://shop.example/"}}).error(), "The vault is locked.");
  // The vault is still locked, yet these pages get an empty list and no error, because the page is
  // judged before the vault is opened. In the second address localhost:1 is the user part before
  // the @ and the host is evil.example, so it is not a local page.
  for (const char* url : {"http://shop.example/", "http://localhost:1@evil.example/"}) {
    auto insecure = cards_view(Json{{"url", url}});
    ASSERT_TRUE(insecure) << url;
    EXPECT_EQ(insecure->dump(), R"({"items":[]})");
  }
}

TEST(CardField, Values) {
  test_support::TempHome home;
  test_support::DevAgent agent;
  auto v = test_support::make_vault("local");
  test_support::add_vault(v, "a1", "Personal");
  // Spaces and dashes are dropped from the number on reading, and month, year and year4 are worked
  // out from the one expiry: 04/27 gives 04, 27 and 2027.
  auto full = sync::save_items(v, {change("a1", Kind::Card, {{"number", "4111 1111-1111 1111"}, {"name", "Ann Lee"},
                                                       {"cvv", "123"}, {"expiry", "04/27"}})});
  // An empty number counts as no number, and 4/2 gives neither a month nor a year.
  auto thin = sync::save_items(v, {change("a1", Kind::Card, {{"number", ""}, {"expiry", "4/2"}})});
  ASSERT_TRUE(full && thin);
  const std::pair<const char*, const char*> ok[] = {
      {"number", "4111111111111111"}, {"name", "Ann Lee"}, {"cvv", "123"}, {"expiry", "04/27"},
      {"month", "04"},                {"year", "27"},      {"year4", "2027"}};
  for (const auto& [key, value] : ok) {
    auto r = cards::card_field_value(v.session(), "a1", full->front(), key);
    ASSERT_TRUE(r) << key << ": " << r.error();
    EXPECT_EQ(r->view(), value) << key;
  }
  for (const char* key : {"number", "cvv", "month", "year", "year4", "title", "brand"})
    EXPECT_EQ(cards::card_field_value(v.session(), "a1", thin->front(), key).error(), "That card has no " + std::string(key) + ".");
  EXPECT_EQ(cards::card_field_value(v.session(), "a1", "nope", "number").error(), "That card is gone.");
}

class CardFill : public WalletTest {
 protected:
  void SetUp() override {
    WalletTest::SetUp();
    // The expiry has no slash here, and the fills still expect 04, 27 and 2027 from it. No cvv is
    // stored.
    card = save(change("a1", Kind::Card, {{"title", "Travel"}, {"number", "4111111111111111"}, {"name", "Ann Lee"},
                                          {"expiry", "0427"}}));
  }
  static Json frame(const char* url, Json parts) { return Json{{"frameUrl", url}, {"parts", std::move(parts)}}; }
  // A list, so that one braced frame is a list of one with every compiler.
  Json request(const char* page, std::vector<Json> frames, std::string id = "") const {
    // An empty id stands for the fixture's card, so a request whose id really is empty cannot be
    // built here.
    return Json{{"url", page}, {"vault", "a1"}, {"id", id.empty() ? card : id}, {"frames", Json(std::move(frames))}};
  }
  std::string card;
};

TEST_F(CardFill, FillsEachFrameAfterTheOwnerConfirms) {
  set_last_activity(1);
  const std::size_t before = item_count("a1");
  // Three frames go in and two come out. The one with no parts is dropped, but the others keep
  // their places in the request, 0 and 2, so answers can be matched to frames.
  auto r = card_fill(request("https://shop.example/checkout",
                            {frame("https://js.stripe.com/v3/elements", {"number", "cvv", "year4", "bogus"}),
                             frame("https://shop.example/name", Json::array()),
                             frame("https://pay.shop.example/x", {"name", "month", "year"})}));
  ASSERT_TRUE(r) << r.error();
  // cvv is a known key the card has no value for, and bogus is no key at all; both are left out
  // without failing the fill.
  EXPECT_EQ(r->dump(),
            R"({"frames":[{"frameUrl":"https://js.stripe.com/v3/elements","index":0,"values":{"number":"4111111111111111","year4":"2027"}},)"
            R"({"frameUrl":"https://pay.shop.example/x","index":2,"values":{"month":"04","name":"Ann Lee","year":"27"}}],"title":"Travel"})");
  EXPECT_EQ(owner.owner->reasons(),
            std::vector<std::string>{
                "fill your card Travel (ending 1111) on shop.example, in frames of js.stripe.com and pay.shop.example"});
  EXPECT_GT(last_activity(), 1u);
  // A personal vault gets no audit record.
  EXPECT_EQ(item_count("a1"), before);
}

// The owner check names the exact host and port the card goes to, never only
// the base domain other shops share: the page's, and that of any frame of
// another host that receives card data.
TEST_F(CardFill, TheOwnerCheckNamesTheExactHost) {
  // In the first two cases the frame is on the page's own site, so no frame is named; letter case
  // makes no difference, but port 8443 is shown. In the fourth, the same host on another port
  // counts as another site, while the frame that asks for nothing is not named. The local http
  // page is named by its whole origin.
  const std::pair<Json, std::string> cases[] = {
      {request("https://goodshop.myshopify.com/checkout", {frame("https://goodshop.myshopify.com/f", {"number"})}),
       "on goodshop.myshopify.com"},
      {request("https://GoodShop.myshopify.com:8443/pay", {frame("https://goodshop.myshopify.com:8443/", {"number"})}),
       "on goodshop.myshopify.com:8443"},
      {request("https://shop.example/pay", {frame("https://evil.shop.example/frame", {"number"})}),
       "on shop.example, in a frame of evil.shop.example"},
      {request("https://shop.example/pay", {frame("https://shop.example:8443/frame", {"number"}),
                                            frame("https://evil.shop.example/", Json::array())}),
       "on shop.example, in a frame of shop.example:8443"},
      {request("http://localhost:8080/pay", {frame("http://localhost:8080/f", {"number"})}),
       "on http://localhost:8080"},
  };
  for (const auto& [args, where] : cases) {
    auto r = card_fill(args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(owner.owner->reasons().back(), "fill your card Travel (ending 1111) " + where);
  }
}

TEST_F(CardFill, SharedVaultRecordsTheFill) {
  {
    // The block ends the guard's life before item_count and card_fill go to the vault state
    // themselves.
    auto guard = state::lock_vault_state();
    ASSERT_TRUE(test_support::share_owned_alone(*guard->unlocked, "a1"));
  }
  const std::size_t before = item_count("a1");
  auto r = card_fill(request("https://shop.example/", {frame("https://shop.example/", {"number"})}));
  ASSERT_TRUE(r) << r.error();
  auto guard = state::lock_vault_state();
  auto& v = *guard->unlocked;
  auto items = v.session().items("a1");
  ASSERT_EQ(items.size(), before + 1);
  bool found = false;
  for (const auto& e : items) {
    if (e.resolved.item.kind != Kind::Audit) continue;
    // Both texts have to stand in the same field: the "card" label with the suffix
    // record_extension_use adds, and the id of the filled card.
    for (const auto& [name, field] : e.resolved.item.fields)
      found = found || (field.v.view().find("card (Telvar Vault for Chrome)") != std::string_view::npos &&
                        field.v.view().find(card) != std::string_view::npos);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(v.device().counters.at("a1"), v.session().max_counter(v.signer().device_id(), "a1"));
}

// Several cases carry more than one fault, and the error each expects shows which check comes
// first: the page, the number of frames, the page's site, the frames, the wanted keys, then the
// card itself.
TEST_F(CardFill, RefusalsInOrder) {
  auto login = save(change("a1", Kind::Login, {{"title", "L"}}));
  const Json good = frame("https://shop.example/f", {"number"});
  const Json seven = Json::array({good, good, good, good, good, good, good});
  const std::string evil_frame =
      "A card field on this page is in a frame from evil.example, which is not shop.example or a known payment "
      "provider. Telvar Vault will not fill it.";
  struct Case {
    Json args;
    std::string error;
  };
  // The first case has an http page, seven frames and an unknown id, and only the page is
  // reported. Port 99999 is out of range, so that site cannot be read: for the page this gives
  // kCardPageUnread, for a frame the refusal that names shop.example twice. A frame that is a text
  // and not an object has an empty address, hence the gap after "from".
  const Case cases[] = {
      {request("http://shop.example/", seven, "missing"), "Telvar Vault fills cards only on secure (https) pages."},
      {request("http://localhost:1@evil.example/", {good}), "Telvar Vault fills cards only on secure (https) pages."},
      {request("https://shop.example/", Json::array(), "missing"), "Say which card fields to fill."},
      {request("https://shop.example/", seven, "missing"), "Say which card fields to fill."},
      {request("https://shop.example/", {good, frame("https://evil.example/f", Json::array())}, "missing"), evil_frame},
      {request("https://shop.example:99999/pay", {good}), std::string(extension::kCardPageUnread)},
      {request("https://shop.example/", {frame("http://shop.example/f", {"number"})}),
       "A card field on this page is in a frame from http://shop.example, which is not a secure (https) page. "
       "Telvar Vault will not fill it."},
      {request("https://shop.example/", {frame("http://localhost:1@evil.example/", {"number"})}),
       "A card field on this page is in a frame from http://evil.example, which is not a secure (https) page. "
       "Telvar Vault will not fill it."},
      {request("https://shop.example/", {frame("https://shop.example:99999/f", {"number"})}),
       "A card field on this page is in a frame from shop.example, which is not shop.example or a known payment "
       "provider. Telvar Vault will not fill it."},
      {request("https://shop.example/", {Json("https://shop.example/")}),
       "A card field on this page is in a frame from , which is not shop.example or a known payment provider. "
       "Telvar Vault will not fill it."},
      {request("https://shop.example/", {frame("https://shop.example/f", {"title", 4})}, "missing"),
       "Say which card fields to fill."},
      {request("https://shop.example/", {good}, "missing"), "That card is gone."},
      {request("https://shop.example/", {good}, login), "That is not a card."},
  };
  for (const auto& c : cases) {
    auto r = card_fill(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.args.dump();
  }
  EXPECT_TRUE(owner.owner->reasons().empty());

  set_last_activity(1);
  owner.owner->confirm = false;
  // A refusal leaves the activity time at 1: the card was looked up to word the question, but only
  // the access after a confirmation stamps the time.
  EXPECT_EQ(card_fill(request("https://shop.example/", {good})).error(), "Touch ID was cancelled or failed.");
  EXPECT_EQ(last_activity(), 1u);

  owner.owner->confirm = true;
  // Locks the vault while the question is open. The owner then says yes, but the values are read
  // in a second access, which finds the vault locked.
  owner.owner->while_asking = [] { state::lock_vault(); };
  EXPECT_EQ(card_fill(request("https://shop.example/", {good})).error(), "The vault is locked.");
}

}  // namespace

}  // namespace wallet_test
