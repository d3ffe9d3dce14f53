// The card commands through the dispatcher, with an unlocked vault, the dev
// agent and the real curl against the HTTPS double.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>
#include <string>
#include <utility>

#include "card_api_double.hpp"
#include "double_server.hpp"
#include "commands/dispatch.hpp"
#include "tests/dev_agent.hpp"
#include "tests/owner_double.hpp"
#include "tests/vault_fixture.hpp"
#include "vault/cards/ramp.hpp"
#include "vault/cards/ramp_cards.hpp"
#include "vault/chat/browser_executor.hpp"
#include "vault/chat/browser_grants.hpp"
#include "vault/chat/relay_requests.hpp"
#include "vault/chat/request_claims.hpp"
#include "vault/sync/save.hpp"

namespace card_commands_test {

namespace {

namespace ramp = vault::cards::ramp;
using card_api_double::Canned;
using card_api_double::CardApiDouble;
using vault::Json;
using vault_core::SecureString;
using Result = std::pair<bool, std::string>;

// The "+" and "@" both need percent-encoding in a query, and this is the one address for which the
// double returns users.
constexpr const char* kHolder = "holder+cards@example.com";

// One HTTPS double serves the whole suite, while the vault, agent and owner are new for each test.
// Its tokens, funds and card numbers carry over from test to test, so tests use the fund id that
// card() returns and never assume a number.
class CardCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    double_ = new card_api_double::DoubleServer(std::map<std::string, std::string>{{"client-a", "secret-a"}});
    // A borrowed pointer into double_, valid until the suite is torn down.
    server_ = &double_->server();
    ASSERT_EQ(double_->error(), "");
  }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
    server_ = nullptr;
  }
  // Clears what outlives a single test: the token cache, request claims, browser grants, and the
  // double's log and canned answers. A token left in the cache would change the request counts
  // that several tests check.
  void SetUp() override {
    ASSERT_TRUE(agent.ready());
    ramp::clear_ramp_token_cache();
    vault::chat::reset_request_claims_for_tests();
    vault::chat::reset_browser_grants_for_tests();
    server_->clear_log();
    server_->clear_canned();
    vault::state::reset_vault_state_for_tests();
    auto v = test_support::make_vault("local");
    test_support::add_vault(v, "a1", "Personal");
    install_unlocked_vault(std::move(v));
  }
  void TearDown() override { vault::state::reset_vault_state_for_tests(); }

  // The client id, secret and email carry stray spaces or a tab on purpose: the double compares
  // credentials exactly, so connecting works only if the command trims them. The keys in changes
  // replace the defaults one by one.
  static Json connect_args(Json changes = Json::object()) {
    Json args{{"clientId", " client-a "}, {"clientSecret", "secret-a\t"}, {"sandbox", false},
              {"userEmail", std::string(" ") + kHolder + " "}, {"defaultLimitCents", 2500},
              {"maxLimitCents", 10000}, {"vault", "a1"}};
    args.update(changes);
    return Json{{"args", std::move(args)}};
  }
  static Result invoke(const char* name, const Json& args) { return app::invoke_value(name, args); }
  // Records a failure without stopping the test and returns a null Json in that case, so a
  // caller's next comparison fails as well instead of parsing an error message.
  static Json ok(const char* name, const Json& args) {
    auto [good, text] = invoke(name, args);
    EXPECT_TRUE(good) << name << " " << args.dump() << ": " << text;
    return good ? Json::parse(text) : Json();
  }
  void connect(bool sandbox = false) {
    EXPECT_EQ(ok("vault_ramp_connect", connect_args({{"sandbox", sandbox}})).dump(),
              R"({"connected":true,"user":"user-1"})");
  }
  static std::optional<ramp::RampSettings> stored() {
    auto guard = vault::state::lock_vault_state();
    return vault::cards::load_ramp_settings(*guard->unlocked);
  }
  static std::uint64_t last_activity() { return vault::state::lock_vault_state()->unlocked->lastActivity; }
  // Tests set this to 1 before a command and then compare: a larger value means the command
  // counted as activity, and 1 means it did not.
  static void set_last_activity(std::uint64_t ms) { vault::state::lock_vault_state()->unlocked->lastActivity = ms; }
  static std::size_t requests() { return server_->log().size(); }

  // A card at the double and its item; `env` none leaves the environment out.
  static std::pair<std::string, std::string> card(std::optional<std::string> env = "production") {
    // The card is made by calling the provider code directly, so no chat request, prompt or
    // connect command is involved.
    ramp::RampSettings s;
    s.userEmail = kHolder;
    auto made = ramp::create_ramp_card({SecureString("client-a"), SecureString("secret-a")}, s, "user-1", "Shop", 2500,
                                       "MONTHLY");
    EXPECT_TRUE(made) << made.error();
    vault::sync::ItemChange c;
    c.vault = "a1";
    c.kind = vault_core::item::Kind::Card;
    c.fields.emplace("title", std::pair{SecureString("Shop card"), std::nullopt});
    c.fields.emplace("number", std::pair{made->number, std::nullopt});
    // The fund id on the item is what ties it to the card at the double; the card commands find
    // the fund through it.
    c.fields.emplace("custom:Ramp fund", std::pair{SecureString(made->fund_id), std::nullopt});
    if (env) c.fields.emplace("custom:Ramp environment", std::pair{SecureString(*env), std::nullopt});
    auto ids = vault::state::with_unlocked(vault::state::Activity::Unchanged,
                                           [&](vault::state::UnlockedVault& v) { return vault::sync::save_items(v, {std::move(c)}); });
    EXPECT_TRUE(ids) << ids.error();
    // Drops the requests made here, so counts in the test start from zero after each call.
    server_->clear_log();
    return {ids ? ids->front() : std::string(), made->fund_id};
  }
  static Json card_args(const std::string& item, const char* action = nullptr) {
    Json args{{"vault", "a1"}, {"item", item}};
    if (action) args["action"] = action;
    return args;
  }

  // Members are destroyed in reverse order, so the temporary home outlasts the agent and the owner
  // declared after it.
  test_support::TempHome home;
  test_support::DevAgent agent{{"--keep-log"}};
  test_support::OwnerScope owner;
  static inline card_api_double::DoubleServer* double_ = nullptr;
  static inline CardApiDouble* server_ = nullptr;
};

// Follows a first connect from the single prompt through the two requests to the stored settings
// and the new login item.
TEST_F(CardCommands, ConnectFindsTheHolderAndSavesItemAndSettings) {
  EXPECT_EQ(ok("vault_ramp_status", Json::object()).dump(), R"({"connected":false})");
  set_last_activity(1);
  connect();
  EXPECT_GT(last_activity(), 1u);
  EXPECT_EQ(owner.owner->reasons(), std::vector<std::string>{"connect Ramp so it can make cards"});
  auto log = server_->log();
  // The first request fetches the token and the second looks up the user.
  ASSERT_EQ(log.size(), 2u);
  // The plus must travel as %2B, because many servers read a bare "+" in a query as a space.
  EXPECT_EQ(log[1].target, "/developer/v1/users?email=holder%2Bcards%40example.com");

  auto settings = stored();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->userId, "user-1");
  EXPECT_EQ(settings->userEmail, kHolder);
  EXPECT_EQ(ok("vault_ramp_status", Json::object()).dump(),
            R"({"connected":true,"defaultLimitCents":2500,"item":")" + settings->item +
                R"(","maxLimitCents":10000,"sandbox":false,"userEmail":"holder+cards@example.com","vault":"a1"})");

  // Taken only after the last stored() and command call, as stored() locks the same state.
  auto guard = vault::state::lock_vault_state();
  auto item = guard->unlocked->session().item("a1", settings->item);
  ASSERT_TRUE(item);
  const auto& it = item->resolved.item;
  EXPECT_EQ(it.kind, vault_core::item::Kind::Login);
  EXPECT_EQ(it.title(), "Ramp API (production)");
  // The stored values are the trimmed ones, although connect_args() sent them with white space.
  EXPECT_EQ(it.get("username"), "client-a");
  EXPECT_EQ(it.get("password"), "secret-a");
  EXPECT_EQ(it.fields.at("password").k, vault_core::item::FieldKind::Secret);
  EXPECT_EQ(it.get("urls"), "ramp.com");
  EXPECT_EQ(it.get("custom:Ramp environment"), "production");
}

// Each row pairs an error with the number of prompts and requests made before it, which pins the
// order of the checks: credentials and limits first, then the prompt, then the email, then the
// provider, and the target vault last.
TEST_F(CardCommands, ConnectRefusals) {
  struct Case {
    Json changes;
    std::string error;
    std::size_t prompts;
    std::size_t requests;
  };
  // The row with both limits at 0 shows that a default of zero is refused even though the two are
  // equal. 2499 is one cent below the default of 2500.
  const Case cases[] = {
      {{{"clientSecret", "   "}}, "Enter the Ramp app's client id and client secret.", 0, 0},
      {{{"clientId", ""}}, "Enter the Ramp app's client id and client secret.", 0, 0},
      {{{"defaultLimitCents", 0}, {"maxLimitCents", 0}}, "The largest limit must be at least the default limit.", 0, 0},
      {{{"maxLimitCents", 2499}}, "The largest limit must be at least the default limit.", 0, 0},
      {{{"userEmail", "  "}}, "Set the Ramp user's email in Telvar Vault Settings first.", 1, 0},
      {{{"userEmail", "nobody@example.com"}}, "Ramp has no user with the email nobody@example.com.", 1, 2},
      {{{"vault", "elsewhere"}}, "Pick a vault you can change for the Ramp API item.", 1, 2},
  };
  for (const auto& c : cases) {
    server_->clear_log();
    // With the cache empty, a case that reaches the provider costs exactly two requests, the token
    // and the user lookup.
    ramp::clear_ramp_token_cache();
    // The owner double keeps collecting reasons across rows, so only the difference belongs to
    // this one.
    const std::size_t prompts = owner.owner->reasons().size();
    EXPECT_EQ(invoke("vault_ramp_connect", connect_args(c.changes)), Result(false, c.error)) << c.changes.dump();
    EXPECT_EQ(owner.owner->reasons().size() - prompts, c.prompts) << c.changes.dump();
    EXPECT_EQ(requests(), c.requests) << c.changes.dump();
  }

  ramp::clear_ramp_token_cache();
  // The first value is the success flag, so it has to be false here. Only the start of the message
  // is checked, since the rest comes from the provider's answer.
  auto [failed, text] = invoke("vault_ramp_connect", connect_args({{"clientSecret", "wrong"}}));
  EXPECT_FALSE(failed);
  EXPECT_TRUE(text.starts_with("Ramp answered ")) << text;

  server_->clear_log();
  owner.owner->confirm = false;
  EXPECT_EQ(invoke("vault_ramp_connect", connect_args()), Result(false, "Touch ID was cancelled or failed."));
  // A refused prompt stops the command before anything is sent.
  EXPECT_EQ(requests(), 0u);
  // Covers the rows above too: no failed attempt left settings behind.
  EXPECT_FALSE(stored());

  // Locked: the vault is reached only at the final save.
  owner.owner->confirm = true;
  vault::state::lock_vault();
  EXPECT_EQ(invoke("vault_ramp_connect", connect_args()), Result(false, "The vault is locked."));
  // Both requests were made before the locked vault was noticed; the log had been cleared before
  // the cancelled prompt, which added none.
  EXPECT_EQ(requests(), 2u);

  auto [bad, decode] = invoke("vault_ramp_connect", connect_args({{"maxLimitCents", -1}}));
  EXPECT_FALSE(bad);
  // The message names `args` as a whole, because the bad limit sits inside that object.
  EXPECT_TRUE(decode.starts_with("invalid args `args` for command `vault_ramp_connect`")) << decode;
}

// The user id belongs to the email it was looked up with, so an update may keep it only while the
// email stays the same.
TEST_F(CardCommands, UpdateKeepsOrForgetsTheUserId) {
  // The limits are valid here, so the missing connection is the only reason to refuse.
  EXPECT_EQ(invoke("vault_ramp_update", {{"userEmail", kHolder}, {"defaultLimitCents", 1}, {"maxLimitCents", 1}}),
            Result(false, "Ramp is not connected."));
  connect();
  set_last_activity(1);
  // The email differs from the stored one by white space alone, which is trimmed before comparing,
  // so the id survives. Equal limits are the lowest pair allowed.
  EXPECT_EQ(ok("vault_ramp_update", {{"userEmail", std::string("\t") + kHolder + "  "},
                                     {"defaultLimitCents", 500},
                                     {"maxLimitCents", 500}}),
            Json());
  EXPECT_GT(last_activity(), 1u);
  auto kept = stored();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->userId, "user-1");
  EXPECT_EQ(kept->defaultLimitCents, 500u);
  EXPECT_EQ(kept->maxLimitCents, 500u);

  // Only the first letter's case changes, yet the id is forgotten: the comparison is exact.
  ok("vault_ramp_update", {{"userEmail", "Holder+cards@example.com"}, {"defaultLimitCents", 500}, {"maxLimitCents", 900}});
  auto changed = stored();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->userEmail, "Holder+cards@example.com");
  EXPECT_FALSE(changed->userId);

  // Limits are checked before the vault; decoding refuses what is no u64.
  vault::state::lock_vault();
  // Both the limits and the lock are wrong here, and the limits are reported. The next call has
  // valid limits and so gets as far as the lock.
  EXPECT_EQ(invoke("vault_ramp_update", {{"userEmail", ""}, {"defaultLimitCents", 0}, {"maxLimitCents", 5}}),
            Result(false, "The largest limit must be at least the default limit."));
  EXPECT_EQ(invoke("vault_ramp_update", {{"userEmail", ""}, {"defaultLimitCents", 1}, {"maxLimitCents", 5}}),
            Result(false, "The vault is locked."));
  // A negative number, a fraction and a numeric string are each refused. The message names the
  // field itself, as these arguments are not nested.
  for (const Json& limit : {Json(-1), Json(2.5), Json("5")}) {
    auto [good, text] = invoke("vault_ramp_update", {{"userEmail", ""}, {"defaultLimitCents", limit}, {"maxLimitCents", 5}});
    EXPECT_FALSE(good);
    EXPECT_TRUE(text.starts_with("invalid args `defaultLimitCents` for command `vault_ramp_update`")) << text;
  }
}

TEST_F(CardCommands, DisconnectKeepsTheItemAndDropsTheToken) {
  connect();
  // Read before disconnecting, because the settings that hold the id are gone afterwards.
  const std::string item = stored()->item;
  auto [card_id, fund] = card();
  ASSERT_TRUE(invoke("vault_ramp_card", card_args(card_id)).first);
  EXPECT_EQ(server_->count("POST", "/developer/v1/token"), 0u);  // the connect's token is reused

  EXPECT_EQ(ok("vault_ramp_disconnect", Json::object()), Json());
  EXPECT_EQ(ok("vault_ramp_status", Json::object()).dump(), R"({"connected":false})");
  // Only the settings are removed; the login item with the credentials stays in the vault.
  EXPECT_TRUE(vault::state::lock_vault_state()->unlocked->session().item("a1", item));
  EXPECT_EQ(invoke("vault_ramp_card", card_args(card_id)), Result(false, "Ramp is not connected in Settings."));

  connect();
  // The log has not been cleared since card(), so this one token request comes from the second
  // connect and proves that disconnecting dropped the cached token.
  EXPECT_EQ(server_->count("POST", "/developer/v1/token"), 1u);
  vault::state::lock_vault();
  EXPECT_EQ(invoke("vault_ramp_status", Json::object()), Result(false, "The vault is locked."));
  EXPECT_EQ(invoke("vault_ramp_disconnect", Json::object()), Result(false, "The vault is locked."));
  // Locking dropped the cached token.
  ASSERT_TRUE(ramp::ramp_access_token({SecureString("client-a"), SecureString("secret-a")}, false));
  // A second token request for the same credentials shows the cache was empty again after the
  // lock.
  EXPECT_EQ(server_->count("POST", "/developer/v1/token"), 2u);
}

TEST_F(CardCommands, CardViewAndActions) {
  connect();
  auto [card_id, fund] = card();
  // The limit of 2500 and the spending of 125 are constants at the double, so just the state can
  // differ between the views compared below.
  auto view = [&](const char* state) {
    return R"({"interval":"MONTHLY","limitCents":2500,"spentCents":125,"state":")" + std::string(state) + R"("})";
  };
  set_last_activity(1);
  EXPECT_EQ(ok("vault_ramp_card", card_args(card_id)).dump(), view("ACTIVE"));
  EXPECT_EQ(ok("vault_ramp_card_action", card_args(card_id, "freeze")).dump(), view("SUSPENDED"));
  // Freezing posts a suspension and unfreezing deletes it; counting the requests shows that each
  // was sent once and that the state did not merely look right.
  EXPECT_EQ(server_->count("POST", "/developer/v1/funds/" + fund + "/suspension"), 1u);
  EXPECT_EQ(ok("vault_ramp_card_action", card_args(card_id, "unfreeze")).dump(), view("ACTIVE"));
  EXPECT_EQ(server_->count("DELETE", "/developer/v1/funds/" + fund + "/suspension"), 1u);
  EXPECT_TRUE(owner.owner->reasons().size() == 1u);  // only the connect asked
  // Neither viewing nor freezing or unfreezing moved the activity time from the 1 set above.
  EXPECT_EQ(last_activity(), 1u);

  // Action names are matched with their exact case.
  EXPECT_EQ(invoke("vault_ramp_card_action", card_args(card_id, "Freeze")), Result(false, "Unknown card action."));
  // Both the item and the action are unknown here, and the error is about the card, so the lookup
  // comes before the action is judged.
  EXPECT_EQ(invoke("vault_ramp_card_action", card_args("missing", "pause")), Result(false, "That card is gone."));

  owner.owner->confirm = false;
  EXPECT_EQ(invoke("vault_ramp_card_action", card_args(card_id, "close")),
            Result(false, "Touch ID was cancelled or failed."));
  // Closing cannot be undone, so it asks the person; after a refusal the fund must be untouched.
  EXPECT_EQ(server_->fund_state(fund), "ACTIVE");
  owner.owner->confirm = true;
  EXPECT_EQ(ok("vault_ramp_card_action", card_args(card_id, "close")).dump(), view("TERMINATED"));
  EXPECT_EQ(owner.owner->reasons().back(), "close a Ramp card for good");

  // The change is made even when the read after it fails.
  auto [second, fund2] = card();
  // The canned answer covers just the GET for this fund, so the POST that freezes it still reaches
  // the endpoint and changes the state.
  server_->set_canned("GET /developer/v1/funds/" + fund2, Canned{500, R"({"message":"down"})"});
  auto [good, text] = invoke("vault_ramp_card_action", card_args(second, "freeze"));
  EXPECT_FALSE(good);
  EXPECT_TRUE(text.starts_with("Ramp answered ")) << text;
  EXPECT_EQ(server_->fund_state(fund2), "SUSPENDED");
}

// Takes card requests from a chat through approval, a repeat for the same site, and a browser
// session with a limit.
TEST_F(CardCommands, NewCardFromAChat) {
  connect();
  auto chat_request = [&](const std::string& id, Json extra) {
    Json r = {{"requestId", id}, {"chatId", "c1"}, {"chatTitle", "Buy"}, {"action", "new_card"},
              {"site", " https://www.shop.example/cart "}};
    r.update(extra);
    agent.control({{"op", "fill_add"}, {"fill", r}});
  };
  auto approve = [&](const std::string& id, Json choice) {
    return invoke("vault_browser_approve", {{"requestId", id}, {"choice", choice}});
  };
  // Reads from the agent's log what the app reported back for fill requests.
  auto results = [&] {
    std::vector<Json> out;
    const Json log = agent.control({{"op", "log"}, {"path", "/api/vault/fill-result"}});
    for (const auto& e : log["entries"]) out.push_back(e["body"]);
    return out;
  };
  // Returns the parsed bodies of the card creations the double has logged, so a test can count
  // cards and inspect what was asked for.
  auto created = [&] {
    std::vector<Json> bodies;
    for (const auto& r : server_->log()) {
      if (r.method == "POST" && r.target == "/developer/v1/cards/vault") bodies.push_back(Json::parse(r.body));
    }
    return bodies;
  };

  // A limit under a dollar becomes one; an interval not written as the
  // provider writes it is monthly.
  chat_request("n1", {{"limitCents", 50}, {"interval", "weekly"}});
  // An empty choice approves the request with its own values: 50 cents is raised to 100, and the
  // lower-case "weekly" falls back to MONTHLY.
  auto [good, text] = approve("n1", Json::object());
  ASSERT_TRUE(good) << text;
  const Json made = Json::parse(text);
  EXPECT_EQ(made["created"], "shop.example (Ramp)");
  EXPECT_EQ(made["limit"], "$1.00 a month");
  EXPECT_EQ(made["environment"], "production");
  // The last four digits of the number the double hands out for a new card.
  EXPECT_EQ(made["last4"], "1111");
  ASSERT_EQ(created().size(), 1u);
  EXPECT_EQ(created()[0]["display_name"], "shop.example (Telvar)");
  EXPECT_EQ(created()[0]["spending_restrictions"],
            (Json{{"interval", "MONTHLY"}, {"limit", {{"amount", 100}, {"currency_code", "USD"}}}}));
  EXPECT_EQ(owner.owner->reasons().back(), "new card for \"Buy\"");
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["result"], made);
  // The result sent to the agent was just shown to equal this one, so the full card number did not
  // reach the agent either.
  EXPECT_EQ(made.dump().find("4111111111111111"), std::string::npos);
  // The card is saved as a card entry for the site, and the use is logged.
  std::optional<vault_core::item::Item> card;
  {
    auto guard = vault::state::lock_vault_state();
    for (const auto& e : guard->unlocked->session().items("a1")) {
      if (e.resolved.item.title() == "shop.example (Ramp)") card = e.resolved.item;
    }
  }
  ASSERT_TRUE(card);
  EXPECT_EQ(card->get("number"), "4111111111111111");
  EXPECT_EQ(card->get("urls"), "shop.example");
  EXPECT_EQ(card->get("custom:Spending limit"), "$1.00 a month");
  EXPECT_EQ(card->get("custom:Ramp environment"), "production");
  EXPECT_EQ(ok("vault_agent_access", Json::object())["recent"][0]["field"], "new Ramp card, $1.00 a month");

  // A second card for the site only when the person says so.
  chat_request("n2", Json::object());
  EXPECT_EQ(approve("n2", Json::object()),
            Result(false, "shop.example already has a Ramp card (shop.example (Ramp)). Use fill_card with it."));
  chat_request("n3", {{"interval", "WEEKLY"}});
  // The request names no limit, so the 4000 chosen by the person applies. The interval is spelled
  // as the provider spells it this time and is kept.
  auto [again, second] = approve("n3", {{"again", true}, {"limitCents", 4000}});
  ASSERT_TRUE(again) << second;
  EXPECT_EQ(Json::parse(second)["limit"], "$40.00 a week");
  // One card from n1 and one from n3; the refused n2 made none.
  EXPECT_EQ(created().size(), 2u);

  // Under a session a limit above the largest one for sessions waits for the person.
  vault::chat::BrowserGrant grant;
  // The grant lets chat c1 make cards for other.example without asking each time.
  grant.id = "g1";
  grant.chatId = "c1";
  grant.sites = {"other.example"};
  grant.actions = {"new_cards"};
  vault::chat::approve_browser_grant(grant);
  Json over = {{"requestId", "n4"}, {"chatId", "c1"}, {"action", "new_card"}, {"site", "other.example"},
               {"limitCents", 20000}};
  // Calls the session path directly. The 20000 cents asked for exceed the 10000 given as the
  // largest limit on connecting, so the request is handed to the person.
  auto run = vault::chat::try_session_action(vault::chat::parse_fill_req(over).value());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->outcome.kind, vault::chat::ActionOutcome::Kind::ForPerson);
  EXPECT_EQ(run->outcome.text, "$200.00 a month is above the largest limit set for sessions ($100.00 in total).");
  // Still two, so nothing was created while the request waits.
  EXPECT_EQ(created().size(), 2u);
}

// The answer is valid JSON with 10000 nested arrays, which could exhaust the stack of code that
// walks it recursively. The commands must survive it and still carry out their action.
TEST_F(CardCommands, DeeplyNestedFundAnswerDoesNotEndTheApp) {
  connect();
  auto [card_id, fund] = card();
  // 20 KB: {"spending_restrictions":{"interval": then 10000 "[" and 10000 "]", then }}.
  const std::string nested =
      R"({"spending_restrictions":{"interval":)" + std::string(10000, '[') + std::string(10000, ']') + "}}";
  // The text around the brackets has 39 characters, 37 before and 2 after, which with 20000
  // brackets gives 20039.
  ASSERT_EQ(nested.size(), 20039u);
  server_->set_canned("GET /developer/v1/funds/" + fund, Canned{200, nested});
  // Fields that cannot be read come back as null, and the command still succeeds.
  const std::string unread = R"({"interval":null,"limitCents":null,"spentCents":null,"state":null})";
  EXPECT_EQ(ok("vault_ramp_card", card_args(card_id)).dump(), unread);
  EXPECT_EQ(ok("vault_ramp_card_action", card_args(card_id, "freeze")).dump(), unread);
  EXPECT_EQ(ok("vault_ramp_card_action", card_args(card_id, "close")).dump(), unread);
  // Only the GET is canned, so the DELETE sent by the close action reached the fund.
  EXPECT_EQ(server_->fund_state(fund), "TERMINATED");
}

TEST_F(CardCommands, CardLookupRefusals) {
  EXPECT_EQ(invoke("vault_ramp_card", card_args("x")), Result(false, "Ramp is not connected in Settings."));
  connect();
  // Both cards are made at the same double in the same way; they differ only in the environment
  // noted on the item.
  auto [sandbox_card, f1] = card("sandbox");
  auto [bare_card, f2] = card(std::nullopt);
  EXPECT_EQ(invoke("vault_ramp_card", card_args(sandbox_card)),
            Result(false, "This card is from Ramp's sandbox, but Telvar Vault is connected to its production."));
  // An item without an environment is accepted, so a missing note is not treated as a mismatch.
  EXPECT_TRUE(invoke("vault_ramp_card", card_args(bare_card)).first);
  EXPECT_EQ(invoke("vault_ramp_card", card_args("missing")), Result(false, "That card is gone."));
  // The API login item exists in the vault but has no fund id, which gives a different error from
  // a missing item.
  EXPECT_EQ(invoke("vault_ramp_card", card_args(stored()->item)), Result(false, "This card was not made through Ramp."));

  // The API item lost its secret.
  const auto settings = *stored();
  vault::sync::ItemChange c;
  c.vault = "a1";
  c.item = settings.item;
  // Saves the item with the username as its only field, after which the password is gone while the
  // settings still point to the item.
  c.fields.emplace("username", std::pair{SecureString("client-a"), std::nullopt});
  ASSERT_TRUE(vault::state::with_unlocked(vault::state::Activity::Unchanged,
                                          [&](vault::state::UnlockedVault& v) { return vault::sync::save_items(v, {std::move(c)}); }));
  EXPECT_EQ(invoke("vault_ramp_card", card_args(bare_card)), Result(false, "The Ramp API item has no client secret."));
  // The secret is needed to get a token, so closing fails with the same message as viewing.
  EXPECT_EQ(invoke("vault_ramp_card_action", card_args(bare_card, "close")),
            Result(false, "The Ramp API item has no client secret."));

  vault::state::lock_vault();
  // The item still has no secret at this point, so this message shows that the lock is reported
  // first.
  EXPECT_EQ(invoke("vault_ramp_card", card_args(bare_card)), Result(false, "The vault is locked."));
}

}  // namespace

}  // namespace card_commands_test
