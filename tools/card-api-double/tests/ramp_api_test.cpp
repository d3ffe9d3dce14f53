// The card provider's client through the real curl program against the
// HTTPS double on 127.0.0.1, trusted through curl's CA bundle variable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "card_api_double.hpp"
#include "double_server.hpp"
#include "vault/state/percent.hpp"
#include "vault/cards/ramp.hpp"
#include "vault/cards/ramp_transport.hpp"

namespace ramp_api_test {

namespace {

namespace ramp = vault::cards::ramp;
using card_api_double::Canned;
using card_api_double::CardApiDouble;
using vault_core::SecureString;

// The client's clock is replaced by a plain function with no arguments, so the pretended time has
// to live in a global that the tests set. It is in milliseconds, as the expiry sums below show.
std::atomic<std::uint64_t> g_now{0};
std::uint64_t fake_now() { return g_now.load(); }

// The secrets must match the pairs given to the double in SetUpTestSuite, or token requests end in
// 401. The colon and the quote in client-a's secret are deliberate test input: the secret has to
// reach the double unchanged through Basic auth, where a colon also separates id from secret.
ramp::RampCredentials creds(std::string_view id = "client-a") {
  return {SecureString(id), SecureString(id == "client-a" ? "secret:a\"b" : "secret-b")};
}

ramp::RampSettings settings(bool sandbox = false) {
  ramp::RampSettings s;
  s.vault = "v1";
  s.item = "i1";
  s.sandbox = sandbox;
  s.userEmail = " holder+cards@example.com ";
  return s;
}

// One double serves the whole suite, while the token cache, clock, log, canned answers and token
// lifetime are put back before each test. A test that changes other shared state, such as hosts,
// trusted certificate or environment variables, must restore it itself, before any assertion that
// can return early.
class RampApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    double_ = new card_api_double::DoubleServer({{"client-a", "secret:a\"b"}, {"client-b", "secret-b"}});
    // Borrowed from double_, so it is valid only until TearDownTestSuite deletes that object.
    server_ = &double_->server();
    ASSERT_EQ(double_->error(), "");
  }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
    server_ = nullptr;
  }
  void SetUp() override {
    // The token cache outlives a test. A token left from the test before would be served without a
    // request and throw off the request counts and log positions checked below.
    ramp::clear_ramp_token_cache();
    ramp::set_ramp_clock(nullptr);
    server_->clear_log();
    server_->clear_canned();
    server_->set_expires_in(3600);
  }
  // Puts the clock back even when a test returned early at a failed ASSERT.
  void TearDown() override { ramp::set_ramp_clock(nullptr); }

  // Counts the token requests that reached the double since the log was last cleared. An unchanged
  // count after a call means that the cache served the token.
  static std::size_t tokens() { return server_->count("POST", "/developer/v1/token"); }

  static inline card_api_double::DoubleServer* double_ = nullptr;
  static inline CardApiDouble* server_ = nullptr;
};

// Shows that the cache holds a single entry, bound to both environment and client id. The count
// goes 1 for the first fetch, still 1 for the reuse, 2 for sandbox, 3 for client-b, 4 on going
// back to the first pair and 5 after clearing.
TEST_F(RampApi, TokenIsFetchedWithBasicAuthAndReused) {
  auto t = ramp::ramp_access_token(creds(), false);
  ASSERT_TRUE(t) << t.error();
  EXPECT_TRUE(t->view().starts_with("tok-")) << t->view();
  auto log = server_->log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].headers["accept"], "application/json");
  EXPECT_EQ(log[0].headers["host"], "127.0.0.1:" + std::to_string(server_->port()));
  auto again = ramp::ramp_access_token(creds(), false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->view(), t->view());
  EXPECT_EQ(tokens(), 1u);

  // Another environment or client id replaces the entry.
  auto sandbox = ramp::ramp_access_token(creds(), true);
  ASSERT_TRUE(sandbox) << sandbox.error();
  EXPECT_EQ(server_->log().back().headers["host"], "localhost:" + std::to_string(server_->port()));
  auto other = ramp::ramp_access_token(creds("client-b"), true);
  ASSERT_TRUE(other) << other.error();
  // Same id and environment as the very first call, yet a new token is expected, because the two
  // calls in between pushed the first one out.
  auto first_again = ramp::ramp_access_token(creds(), false);
  ASSERT_TRUE(first_again);
  EXPECT_NE(first_again->view(), t->view());
  EXPECT_EQ(tokens(), 4u);

  // Clearing the cache (the vault locks) drops the token.
  ramp::clear_ramp_token_cache();
  ASSERT_TRUE(ramp::ramp_access_token(creds(), false));
  EXPECT_EQ(tokens(), 5u);
}

// Pins the exact edge of reuse. A lifetime of 120 s from 1,000,000 ends at 1,120,000, and the
// token is reused only while more than 60,000 ms remain, so exactly 60,000 already causes a second
// fetch.
TEST_F(RampApi, TokenReusedUntilAMinuteBeforeExpiry) {
  g_now = 1'000'000;
  ramp::set_ramp_clock(fake_now);
  server_->set_expires_in(120);  // expiry 1,120,000
  ASSERT_TRUE(ramp::ramp_access_token(creds(), false));
  g_now = 1'059'999;  // 60,001 ms left
  ASSERT_TRUE(ramp::ramp_access_token(creds(), false));
  EXPECT_EQ(tokens(), 1u);
  g_now = 1'060'000;  // exactly 60,000 ms left
  ASSERT_TRUE(ramp::ramp_access_token(creds(), false));
  EXPECT_EQ(tokens(), 2u);
}

// Each case makes two calls at the start and one at 8,480,000. A default hour ends at 8,600,000,
// which leaves 120,000 ms, so the token is still reused. With 90 s it is reused at once, since
// 90,000 is above the 60,000 margin, but is long expired at the third call.
TEST_F(RampApi, TokenLifetimes) {
  g_now = 5'000'000;
  ramp::set_ramp_clock(fake_now);
  struct Case {
    nlohmann::json expires_in;
    bool reused_after_hour_minus_two_minutes;
    bool reused_at_once;
  };
  // 0 is never reused; fractional, text, negative and missing get an hour.
  const Case cases[] = {
      {0, false, false},      {1.5, true, true},  {"3600", true, true},
      {-5, true, true},       {nlohmann::json(nlohmann::json::value_t::discarded), true, true},
      {7200, true, true},     {90, false, true},
  };
  for (const auto& c : cases) {
    ramp::clear_ramp_token_cache();
    server_->clear_log();
    server_->set_expires_in(c.expires_in);
    // The case before moved the clock on by 3,480,000 ms, so it has to go back before a token is
    // fetched.
    g_now = 5'000'000;
    ASSERT_TRUE(ramp::ramp_access_token(creds(), false));
    ASSERT_TRUE(ramp::ramp_access_token(creds(), false));
    EXPECT_EQ(tokens(), c.reused_at_once ? 1u : 2u) << c.expires_in.dump();
    g_now = 5'000'000 + 3'600'000 - 120'000;
    ASSERT_TRUE(ramp::ramp_access_token(creds(), false));
    // Totals over all three calls: 1 when the first token serves throughout, 2 when only the late
    // call fetches again, 3 when no call could reuse one.
    EXPECT_EQ(tokens(), c.reused_at_once ? (c.reused_after_hour_minus_two_minutes ? 1u : 2u) : 3u)
        << c.expires_in.dump();
  }
}

// A refused token answer must leave nothing in the cache. The loop relies on this: it does not
// clear the cache between cases, so a stored token would make the next case succeed. The 201 case
// carries a usable token and is still refused, because the status is checked too.
TEST_F(RampApi, TokenAnswers) {
  struct Case {
    Canned answer;
    std::string error;
  };
  const Case cases[] = {
      {{200, "not json"}, "Ramp sent a token answer Telvar Vault cannot read."},
      {{200, R"({"token":"x"})"}, "Ramp sent no access token."},
      {{200, R"(["access_token"])"}, "Ramp sent no access token."},
      {{200, R"({"access_token":5})"}, "Ramp sent no access token."},
      {{200, R"({"access_token":"a b"})"}, "Ramp sent an access token Telvar Vault cannot use."},
      {{200, R"({"access_token":"a\u00e9"})"}, "Ramp sent an access token Telvar Vault cannot use."},
      {{201, R"({"access_token":"x"})"}, "Ramp answered 201."},
  };
  for (const auto& c : cases) {
    server_->set_canned("POST /developer/v1/token", c.answer);
    auto t = ramp::ramp_access_token(creds(), false);
    ASSERT_FALSE(t) << c.answer.body;
    EXPECT_EQ(t.error(), c.error);
  }
  // From here the double judges the credentials itself, so the 401 below comes from a secret that
  // does not match.
  server_->clear_canned();
  auto wrong = ramp::ramp_access_token({SecureString("client-a"), SecureString("wrong")}, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "Ramp answered 401: Client authentication failed. Check the client id and secret in the Ramp API item.");
}

// The lookup trims the email and percent-encodes it, so the plus arrives as %2B and not as a bare
// "+", which a query may read as a space. The log holds the token request first and the lookup
// second.
TEST_F(RampApi, UserLookup) {
  auto id = ramp::find_ramp_user(creds(), settings());
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "user-1");
  auto log = server_->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].target, "/developer/v1/users?email=holder%2Bcards%40example.com");
  // Served from the cache, so it is the same token the lookup just sent and can be compared with
  // the logged header.
  auto cached = ramp::ramp_access_token(creds(), false);
  ASSERT_TRUE(cached);
  EXPECT_EQ(log[1].headers["authorization"], "Bearer " + std::string(cached->view()));

  auto s = settings();
  s.userEmail = "nobody@example.com";
  auto none = ramp::find_ramp_user(creds(), s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Ramp has no user with the email nobody@example.com.");

  server_->clear_log();
  // An email of spaces counts as not set and is refused before anything is sent. A stored user id
  // is returned as it is, even with that blank email, and again without a request, which the empty
  // log at the end confirms.
  s.userEmail = "   ";
  auto empty = ramp::find_ramp_user(creds(), s);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Set the Ramp user's email in Telvar Vault Settings first.");
  s.userId = "user-9";
  EXPECT_EQ(ramp::find_ramp_user(creds(), s).value_or(""), "user-9");
  EXPECT_TRUE(server_->log().empty());
}

TEST_F(RampApi, CreateCard) {
  std::string name(81, 'n');
  name.replace(0, 2, "\xC3\xA9");  // 81 characters, 82 bytes
  auto card = ramp::create_ramp_card(creds(), settings(), "user-1", name, 2500, "MONTHLY");
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(card->card_id, "card-1");
  EXPECT_EQ(card->fund_id, "fund-1");
  EXPECT_EQ(card->number.view(), "4111111111111111");
  EXPECT_EQ(card->security_code.view(), "123");
  EXPECT_EQ(card->expiry.view(), "04/27");
  auto log = server_->log();
  ASSERT_EQ(log.size(), 2u);  // token and create; no details read
  // Refers into the local copy of the log, so it stays valid when the second card below adds more
  // requests to the double's own log.
  const auto& r = log[1];
  EXPECT_EQ(r.target, "/developer/v1/cards/vault");
  // The body is compared as text, so the order of its keys matters: they are expected in
  // alphabetical order at each level. The amount goes out in cents, unchanged.
  EXPECT_EQ(r.body, R"({"display_name":")" + name.substr(0, 81) +
                        R"(","spending_restrictions":{"interval":"MONTHLY","limit":{"amount":2500,"currency_code":"USD"}},"user_id":"user-1"})");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  std::string key = r.headers.at("x-idempotency-key");
  EXPECT_EQ(key.size(), 36u);
  // In the 36 character text form of a UUID, index 14 comes after 8 digits, a hyphen, 4 digits and
  // a hyphen. It is the version digit, and 4 means a random UUID.
  EXPECT_EQ(key[14], '4');

  // A second card gets a fresh key.
  auto second = ramp::create_ramp_card(creds(), settings(), "user-1", "b", 100, "TOTAL");
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(server_->log().back().headers.at("x-idempotency-key"), key);
}

// When the create answer has no card number, the client makes one more request for the details by
// card id. The cases then remove what that step needs: no card id, details refused, and a create
// answer that cannot be read. The card may already exist in all of them, so the errors say that it
// was made.
TEST_F(RampApi, CreateCardWithoutNumberReadsDetails) {
  auto card = ramp::create_ramp_card(creds(), settings(true), "user-1", "no-pan", 500, "DAILY");
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(card->number.view(), "5555555555554444");
  EXPECT_EQ(card->security_code.view(), "987");
  EXPECT_EQ(card->expiry.view(), "12/29");
  auto log = server_->log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].method, "GET");
  EXPECT_EQ(log[2].target, "/developer/v1/cards/vault/" + card->card_id);
  EXPECT_EQ(log[2].headers["host"], "localhost:" + std::to_string(server_->port()));

  // Without a card id there is nothing to read.
  server_->clear_log();
  // Only the create request is logged here, so no details read was tried.
  auto none = ramp::create_ramp_card(creds(), settings(true), "user-1", "no-card", 500, "DAILY");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("Ramp made the card (fund fund-"));
  EXPECT_TRUE(none.error().ends_with(
      ") but did not send its number. In production that needs Ramp's approval for card details; close the card "
      "in Ramp if you do not want it."));
  EXPECT_EQ(server_->log().size(), 1u);  // the cached token served

  // Details refused: the missing-number text.
  server_->set_canned("GET /developer/v1/cards/vault/card-9", {403, R"({"message":"no"})"});
  // The answer has a fund id, a card id and a security code but no number, so the details are read
  // and refused with 403. The user sees the missing-number text with the fund id, not the 403.
  server_->set_canned("POST /developer/v1/cards/vault",
                      {201, R"({"spend_limit_id":"fund-9","card":{"id":"card-9","cvv":"1"}})"});
  auto refused = ramp::create_ramp_card(creds(), settings(true), "user-1", "x", 1, "DAILY");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Ramp made the card (fund fund-9) but did not send its number."));

  // Nothing can be taken from this answer, not even a fund id, so the text sends the user to look
  // for the card in Ramp.
  server_->set_canned("POST /developer/v1/cards/vault", {200, "<html>"});
  auto unreadable = ramp::create_ramp_card(creds(), settings(true), "user-1", "x", 1, "DAILY");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Ramp made a card but sent an answer Telvar Vault cannot read. Check Ramp.");
}

// Takes one fund through active, suspended, active and terminated, checking the double's own state
// after each change. Reads and changes share the token fetched for the card, hence the single
// token request.
TEST_F(RampApi, FundReadAndChanges) {
  auto card = ramp::create_ramp_card(creds(), settings(), "user-1", "fund test", 2500, "MONTHLY");
  ASSERT_TRUE(card) << card.error();
  const std::string fund = card->fund_id;
  auto view = ramp::read_ramp_fund(creds(), false, fund);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->dump(), R"({"interval":"MONTHLY","limitCents":2500,"spentCents":125,"state":"ACTIVE"})");

  // change_ramp_fund gets a path whose id is already encoded, because "/suspension" is added
  // behind it. read_ramp_fund takes the raw id and encodes it itself, as the "a/b c" case below
  // shows. Passing an encoded id to the read would encode it twice.
  std::string id = vault::state::percent_encode(fund);
  ASSERT_TRUE(ramp::change_ramp_fund(creds(), false, "POST", id + "/suspension"));  // answered 201
  EXPECT_EQ(server_->fund_state(fund), "SUSPENDED");
  EXPECT_EQ(ramp::read_ramp_fund(creds(), false, fund).value()["state"], "SUSPENDED");
  ASSERT_TRUE(ramp::change_ramp_fund(creds(), false, "DELETE", id + "/suspension"));
  EXPECT_EQ(server_->fund_state(fund), "ACTIVE");
  ASSERT_TRUE(ramp::change_ramp_fund(creds(), false, "DELETE", id));  // answered 204
  EXPECT_EQ(server_->fund_state(fund), "TERMINATED");
  EXPECT_EQ(tokens(), 1u);

  // A body that is not JSON gives nulls; a 201 is not a fund view.
  server_->set_canned("GET /developer/v1/funds/odd", {200, "nope"});
  EXPECT_EQ(ramp::read_ramp_fund(creds(), false, "odd").value().dump(),
            R"({"interval":null,"limitCents":null,"spentCents":null,"state":null})");
  // The same 201 that a change accepts is an error for a read.
  server_->set_canned("GET /developer/v1/funds/made", {201, "{}"});
  EXPECT_EQ(ramp::read_ramp_fund(creds(), false, "made").error(), "Ramp answered 201.");
  // The fund id is percent-encoded in the path.
  server_->clear_log();
  // Encoding the slash keeps the id in one path segment. Left as it is, "a/b c" would name a
  // different path.
  EXPECT_FALSE(ramp::read_ramp_fund(creds(), false, "a/b c"));
  EXPECT_EQ(server_->log().back().target, "/developer/v1/funds/a%2Fb%20c");
}

// Runs each answer through a read and a change, which must word errors alike. The message is taken
// from error_v2, from message or from error_description, gets a full stop, and is followed by a
// hint for 401, 403 and 429. Without a readable message only the status is left.
TEST_F(RampApi, ErrorAnswers) {
  const std::string k403 =
      " The Ramp app may be missing a scope (it needs cards:read_vault, limits:write, funds:read, funds:write and "
      "users:read), or production card details need Ramp's approval.";
  struct Case {
    Canned answer;
    std::string text;
  };
  const Case cases[] = {
      {{401, R"({"error_v2":{"message":"Token expired","error_code":"UNAUTHORIZED"}})"},
       "Ramp answered 401: Token expired. Check the client id and secret in the Ramp API item."},
      {{403, R"({"message":"Missing scope funds:write"})"}, "Ramp answered 403: Missing scope funds:write." + k403},
      {{429, R"({"error":"rate_limited","error_description":"Slow down"})"},
       "Ramp answered 429: Slow down. Ramp is limiting requests; wait a minute."},
      {{500, "Internal Server Error"}, "Ramp answered 500."},
      {{500, ""}, "Ramp answered 500."},
  };
  for (const auto& c : cases) {
    server_->set_canned("GET /developer/v1/funds/f", c.answer);
    server_->set_canned("DELETE /developer/v1/funds/f", c.answer);
    auto view = ramp::read_ramp_fund(creds(), false, "f");
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error(), c.text);
    auto change = ramp::change_ramp_fund(creds(), false, "DELETE", "f");
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error(), c.text);
  }
  // A token the provider no longer takes stays cached until cleared.
  ramp::clear_ramp_token_cache();
  server_->set_canned("POST /developer/v1/token", {200, R"({"access_token":"revoked","expires_in":3600})"});
  auto user = ramp::find_ramp_user(creds(), settings());
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), "Ramp answered 401: Invalid token. Check the client id and secret in the Ramp API item.");
}

// Provider answers nested at every depth around the reader's limit and far
// beyond it, in arrays, objects and mixes, whole and cut off: each is read
// or refused, never followed down.
TEST_F(RampApi, NestedAnswersAreReadWithinTheNestingLimit) {
  // For depth 2 this gives [[]], and the objects helper gives {"a":{"a":1}}.
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
  };
  auto mixed = [](std::size_t depth) {
    std::string open, close;
    for (std::size_t i = 0; i < depth; ++i) {
      open += i % 2 ? "[" : "{\"k\":";
      // Closing signs go in at the front, so they come out in reverse order of the opening ones.
      // Depth 2 gives {"k":[0]}.
      close.insert(0, i % 2 ? "]" : "}");
    }
    return open + "0" + close;
  };
  // The state stands beside the nested part, so it shows whether the answer as a whole was read.
  auto fund = [](const std::string& interval) {
    return "{\"spending_restrictions\":{\"interval\":" + interval + "},\"state\":\"ACTIVE\"}";
  };
  const std::string null_view = R"({"interval":null,"limitCents":null,"spentCents":null,"state":null})";
  struct Case {
    std::string body;
    bool read;  // the answer reads as JSON
  };
  std::vector<Case> cases;
  // The longest body, 100,000 nested objects at six bytes a level, is about 600,000 bytes. That
  // stays below the mebibyte limit of the next test, so it is the nesting that decides here, not
  // the size.
  for (std::size_t depth : {1u, 100u, 125u, 126u, 127u, 128u, 1000u, 10000u, 100000u}) {
    // Depth 125 makes 127 levels in all and is read, while 126 makes 128 and is refused.
    const bool fits = depth + 2 < 128;  // the fund object and its restrictions nest two more
    cases.push_back({fund(arrays(depth)), fits});
    cases.push_back({fund(objects(depth)), fits});
    cases.push_back({fund(mixed(depth)), fits});
    cases.push_back({fund(std::string(depth, '[')), false});  // cut off
  }
  // The answer that used to end the app when a card was shown.
  cases.push_back({"{\"spending_restrictions\":{\"interval\":" + arrays(10000) + "}}", false});
  for (const auto& c : cases) {
    // Names the failing case by the start of its body and its size, since whole bodies would flood
    // the output.
    SCOPED_TRACE(c.body.substr(0, 60) + " (" + std::to_string(c.body.size()) + " bytes)");
    server_->set_canned("GET /developer/v1/funds/deep", {200, c.body});
    auto view = ramp::read_ramp_fund(creds(), false, "deep");
    ASSERT_TRUE(view) << view.error();
    if (c.read) {
      EXPECT_EQ((*view)["state"], "ACTIVE");
      // The interval is passed on as whatever JSON the provider sent, here an array or object,
      // without being checked for text.
      EXPECT_FALSE((*view)["interval"].is_null());
    } else {
      // An answer nested too deep is treated like one that is not JSON: the read succeeds and
      // every field is null.
      EXPECT_EQ(view->dump(), null_view);
    }
    // The same bodies as error answers give the plain status text.
    server_->set_canned("GET /developer/v1/funds/deep", {500, c.body});
    EXPECT_EQ(ramp::read_ramp_fund(creds(), false, "deep").error(), "Ramp answered 500.");
  }
}

TEST_F(RampApi, AnswersLargerThanAMebibyteAreNotRead) {
  server_->set_canned("GET /developer/v1/funds/big", {200, "[" + std::string(2 << 20, ' ') + "]"});
  EXPECT_EQ(ramp::read_ramp_fund(creds(), false, "big").error(), ramp::kRampAnswerTooLarge);
  // The JSON text is 18 bytes long, so with the spaces the body is exactly 1,048,576 bytes. A body
  // of just that size is still read.
  server_->set_canned("GET /developer/v1/funds/big", {200, R"({"state":"ACTIVE"})" + std::string((1 << 20) - 18, ' ')});
  EXPECT_EQ(ramp::read_ramp_fund(creds(), false, "big").value()["state"], "ACTIVE");
}

TEST_F(RampApi, NoServer) {
  auto hosts = ramp::ramp_hosts();
  // A port nothing listens on: the one the double had before a restart is not
  // safe, so take a fresh ephemeral one and close it.
  CardApiDouble closed({});
  ASSERT_EQ(closed.start((double_->dir() / "closed.pem").string()), "");
  std::string port = std::to_string(closed.port());
  closed.stop();
  ramp::set_ramp_hosts({"127.0.0.1:" + port, "127.0.0.1:" + port, "127.0.0.1:" + port, "127.0.0.1:" + port});
  auto t = ramp::ramp_access_token(creds(), false);
  // Restored before the assertions, because a failed ASSERT returns at once and would leave the
  // later tests pointed at the closed port.
  ramp::set_ramp_hosts(hosts);
  ASSERT_FALSE(t);
  // Exit code 7 is curl's failure to connect.
  EXPECT_TRUE(t.error().starts_with("Could not reach Ramp: curl: (7)")) << t.error();
}

TEST_F(RampApi, UntrustedCertificate) {
  // Trusting another server's certificate only: ours is refused.
  CardApiDouble other({});
  ASSERT_EQ(other.start((double_->dir() / "other.pem").string()), "");
  // Replaces the trusted file, so the shared double's certificate is no longer accepted. The next
  // call restores cert.pem before the first assertion can return.
  ramp::set_ramp_network({(double_->dir() / "other.pem").string(), ""});
  auto t = ramp::ramp_access_token(creds(), false);
  ramp::set_ramp_network({(double_->dir() / "cert.pem").string(), ""});
  ASSERT_FALSE(t);
  // Exit code 60 means that curl could not verify the server's certificate. The connection ends
  // during the handshake, so the double logs no token request and the client secret is not sent.
  EXPECT_TRUE(t.error().starts_with("Could not reach Ramp: curl: (60)")) << t.error();
  EXPECT_EQ(tokens(), 0u);
}

TEST_F(RampApi, EnvironmentNeitherRedirectsNorChangesTrust) {
  // A proxy that is not there and a bundle that trusts another server: the
  // client goes straight to the provider it trusts anyway.
  CardApiDouble other({});
  ASSERT_EQ(other.start((double_->dir() / "other.pem").string()), "");
  const std::pair<const char*, std::string> env[] = {
      {"https_proxy", "http://127.0.0.1:9"}, {"HTTPS_PROXY", "http://127.0.0.1:9"},
      {"ALL_PROXY", "http://127.0.0.1:9"},   {"CURL_CA_BUNDLE", (double_->dir() / "other.pem").string()},
      {"SSL_CERT_FILE", (double_->dir() / "other.pem").string()}};
  // Set before the call so that the curl process could inherit them. If one took effect, the proxy
  // would fail to connect or the wrong bundle would refuse the double's certificate, and either
  // would fail the call. They are removed before the assertions so that later tests start without
  // them.
  for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
  auto t = ramp::ramp_access_token(creds(), false);
  for (const auto& [name, value] : env) ::unsetenv(name);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(tokens(), 1u);
}

// Known intervals match in capitals only: "DAILY" gives "a day", but "Daily" is just put in lower
// case like an unknown word. An empty interval leaves the space at the end. The largest 64-bit
// amount comes out exact to the cent, which a conversion through double would lose.
TEST(RampTexts, LimitAndExpiry) {
  const std::tuple<std::uint64_t, std::string, std::string> limits[] = {
      {2500, "MONTHLY", "$25.00 a month"}, {5, "TOTAL", "$0.05 in total"},   {0, "DAILY", "$0.00 a day"},
      {123456, "WEEKLY", "$1234.56 a week"}, {10, "QUARTERLY", "$0.10 a quarter"}, {100, "YEARLY", "$1.00 a year"},
      {199, "ANNUAL", "$1.99 a year"},     {1, "BIWEEKLY", "$0.01 biweekly"},  {1, "Daily", "$0.01 daily"},
      {18446744073709551615ull, "", "$184467440737095516.15 "},
  };
  for (const auto& [cents, interval, text] : limits) EXPECT_EQ(ramp::ramp_limit_text(cents, interval), text);
  // A slash is put in only where the text is four bare digits, so "0427" becomes "04/27". The
  // other forms, the empty text included, come back unchanged.
  const std::pair<std::string, std::string> expiries[] = {
      {"0427", "04/27"}, {"04/27", "04/27"}, {"4/2027", "4/2027"}, {"", ""}, {"12-2029", "12-2029"}, {"1229", "12/29"},
  };
  for (const auto& [in, out] : expiries) EXPECT_EQ(ramp::ramp_expiry_text(in), out) << in;
}

// Setting a connection creates the browser part if there is none, and removing the connection
// leaves that part in place, since it also holds other preferences such as neverShow.
TEST(RampSettingsInPrefs, ConnectionLivesInBrowserPart) {
  vault::records::Prefs p;
  EXPECT_FALSE(ramp::ramp_settings_of(p));
  auto s = settings();
  s.item = "";
  ramp::set_ramp_settings(p, s);
  ASSERT_TRUE(p.browser);
  EXPECT_TRUE(p.browser->neverShow.empty());
  EXPECT_FALSE(ramp::ramp_settings_of(p));  // an empty item is no connection
  s.item = "i1";
  ramp::set_ramp_settings(p, s);
  // The email's outer spaces survive storing and reading back, so trimming belongs to the user
  // lookup and not to the preferences.
  EXPECT_EQ(ramp::ramp_settings_of(p), s);
  ramp::set_ramp_settings(p, std::nullopt);
  EXPECT_FALSE(ramp::ramp_settings_of(p));
  EXPECT_TRUE(p.browser);
}

}  // namespace

}  // namespace ramp_api_test
