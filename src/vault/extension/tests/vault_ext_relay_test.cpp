// The browser extension's requests through the development agent's queue:
// each operation's answer and refusal texts, the checks made before the
// vault-state lock, the worker pool, and the pending stores' ageing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dev_agent.hpp"
#include "vault/extension/ext_capture.hpp"
#include "vault/extension/ext_logins.hpp"
#include "vault/extension/ext_pending.hpp"
#include "vault/extension/ext_relay.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/sync/save.hpp"
#include "vault_core/membership.hpp"
#include "vault_fixture.hpp"

namespace vault_ext_relay_test {

namespace {

using namespace vault;
using nlohmann::json;
using namespace std::chrono_literals;

// Time is a local number, so ages are exact: entry i is put at 1'000'000 + i * 1000 ms, and no
// step has to sleep.
TEST(PendingStore, EvictsOldestAndExpiresOnTheInjectedClock) {
  std::uint64_t now = 1'000'000;
  // The clock is shared by the whole process and this lambda refers to a local, so it must be
  // taken out again before the test returns.
  extension::set_pending_clock([&] { return now; });
  extension::PendingStore store;
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) {
    auto id = extension::pending_put(store, extension::kCapturedLoginsTtl, {"https://a.example/", "u" + std::to_string(i), vault_core::SecureString("pw"), 0});
    ASSERT_TRUE(id);
    ids.push_back(*id);
    now += 1000;
  }
  // 21 puts leave 20 entries: the store makes room by dropping the oldest, ids[0], rather than
  // refusing the newest.
  EXPECT_EQ(store.entries.size(), 20u);
  EXPECT_FALSE(extension::pending_take(store, extension::kCapturedLoginsTtl, ids[0]));  // evicted
  // Taking removes the entry, which is why it has to be put back below to be tested again. Its
  // time of put is 1'001'000.
  auto second = extension::pending_take(store, extension::kCapturedLoginsTtl, ids[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->username, "u1");

  // Put back with its first time: it still ages from the first put.
  const std::uint64_t put_at = second->at;
  extension::pending_put_back(store, ids[1], std::move(*second));
  // ids[1] is now 599.999 s old and ids[2], put a second later, 598.999 s. Taking ids[2] runs the
  // purge, so the next step shows that the purge did not drop ids[1] early.
  now = put_at + 600'000 - 1;
  EXPECT_TRUE(extension::pending_take(store, extension::kCapturedLoginsTtl, ids[2]));  // purges; ids[1] is not yet 600 s old
  now = put_at + 600'000;
  EXPECT_FALSE(extension::pending_take(store, extension::kCapturedLoginsTtl, ids[1]));  // exactly 600 s old: gone
  // The clock stands at 1'701'000 and ids[3] was put at 1'003'000. It outlived the take above,
  // made with the 600 s limit, because it was only 598 s old then; the age limit comes with each
  // call, not with the entry.
  now = put_at + 700'000;
  EXPECT_TRUE(extension::pending_take(store, extension::kGeneratedPasswordsTtl, ids[3]));  // 698 s old, kept for 900 s
  // Without this the next user of the clock would call a lambda whose local is gone.
  extension::set_pending_clock(nullptr);
}

// check_fill_site has three outcomes: an error is the refusal text, an empty optional allows the
// fill with nothing to save, and a rule allows it and is to be added to the login's sites.
TEST(FillSite, SecurePagesLookalikesAndAddSiteChoices) {
  const std::vector<vault_core::urls::Rule> rules = {{vault_core::urls::Match::Domain, "paypal.com"}};
  using R = vault_core::urls::Rule;
  const std::string lookalike =
      "evil.example looks like one of this login's sites but is not. Telvar Vault will not fill it here.";
  // The add text is the owner's choice for a page that no rule covers: "once", "host", "site", or
  // empty for none.
  struct Case {
    const char* page;
    const char* add;
    std::expected<std::optional<R>, std::string> want;
  };
  // The rows also fix which check wins: plain http is refused even with "once", and a look-alike
  // even with "site". The choice is matched exactly, so "Once" counts as no choice. "host" keeps
  // the full host shop.other.org while "site" widens it to other.org. A tab inside the address is
  // dropped, as browsers do, and an address with no host is refused as not secure.
  const Case cases[] = {
      {"https://www.paypal.com/login", "", std::nullopt},
      {"http://www.paypal.com/login", "once", std::unexpected(std::string(extension::kFillsOnlySecure))},
      {"https://paypal.com.evil.example/", "site", std::unexpected(lookalike)},
      // "p\u0430ypal" with a Cyrillic "a", as the browser writes it.
      {"https://www.xn--pypal-4ve.com/", "once",
       std::unexpected("xn--pypal-4ve.com looks like one of this login's sites but is not. Telvar Vault will not fill "
                       "it here.")},
      {"https://shop.other.org/", "", std::unexpected(std::string(extension::kNotForThisSite))},
      {"https://shop.other.org/", "Once", std::unexpected(std::string(extension::kNotForThisSite))},
      {"https://shop.other.org/", "once", std::nullopt},
      {"https://shop.other.org/", "host", R{vault_core::urls::Match::Host, "shop.other.org"}},
      {"https://shop.other.org/", "site", R{vault_core::urls::Match::Domain, "other.org"}},
      // The address as a browser reads it: "\" ends the host, so this page is evil.example.
      {"https://evil.example\\@www.paypal.com/", "", std::unexpected(std::string(extension::kNotForThisSite))},
      {"https://evil.example\\@www.paypal.com/", "site", R{vault_core::urls::Match::Domain, "evil.example"}},
      {"https://www.pay\tpal.com/", "", std::nullopt},
      {"https://", "once", std::unexpected(std::string(extension::kFillsOnlySecure))},
  };
  // Both inputs are printed on failure, since several rows share a page and differ only in the
  // choice.
  for (const auto& c : cases) EXPECT_EQ(extension::check_fill_site(rules, c.page, c.add), c.want) << c.page << " " << c.add;
}

// Runs requests the whole way: they are queued at a development agent, fetched by one poll,
// handled by the extension code in this process, and the replies are read back from the agent's
// log. Each test starts with vault a1 unlocked and two logins in it.
class ExtRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent.ready());
    test_support::install_test_vault({{"a1", "Personal"}});
    auto c = test_support::login("a1", "Example", "alice", "pw-1");
    c.fields.emplace("urls", std::pair{vault_core::SecureString("example.com"), std::nullopt});
    // The text is no usable code secret on purpose: "match" still reports hasTotp for it, so the
    // flag tells that the field is there, not that it works.
    c.fields.emplace("totp", std::pair{vault_core::SecureString("not a code"), std::nullopt});
    login_id = save(std::move(c));
    auto other = test_support::login("a1", "Paypal", "bob", "pw-2");
    other.fields.emplace("urls", std::pair{vault_core::SecureString("paypal.com"), std::nullopt});
    paypal_id = save(std::move(other));
  }
  void TearDown() override {
    // Tests install clocks that refer to their own locals, so the clock goes back to the default
    // before the next test.
    extension::set_pending_clock(nullptr);
    state::reset_vault_state_for_tests();
  }

  // Saves one change and returns its item id. On failure the test is marked failed and the id is
  // empty, so the caller goes on with an id that matches no item.
  static std::string save(sync::ItemChange c) {
    auto ids = state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) { return sync::save_items(v, {std::move(c)}); });
    EXPECT_TRUE(ids) << ids.error();
    return ids ? ids->front() : std::string();
  }

  // Queues the requests at the agent, polls once and waits for their replies.
  std::vector<json> run(const std::vector<json>& requests) {
    for (const auto& r : requests) agent.control({{"op", "ext_request_add"}, {"request", r}});
    EXPECT_TRUE(extension::poll_extension_once());
    // The log keeps the replies of earlier runs, so the wait is for the total: with 3 seen and 2
    // requests queued, it waits for 5.
    return replies(seen_ + requests.size());
  }
  // The count is the total number of replies in the log since the test began, not the number of
  // new ones. Only those not returned by an earlier call come back, in the order they were logged,
  // which need not be the order of the requests.
  std::vector<json> replies(std::size_t count) {
    std::vector<json> out;
    // Gives up after 500 rounds of 20 ms, about 10 s. The list is rebuilt from the whole log in
    // each round, so nothing is counted twice.
    for (int i = 0; i < 500; ++i) {
      out.clear();
      auto log = agent.control({{"op", "log"}, {"path", "/api/vault/ext/reply"}});
      for (const auto& e : log["entries"]) out.push_back(e["body"]);
      if (out.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    // An EXPECT because gtest's ASSERT macros work only in functions returning void; the function
    // goes on and returns what did arrive.
    EXPECT_GE(out.size(), count);
    // The min keeps the start inside the list if the log came back shorter than what was already
    // seen.
    std::vector<json> fresh(out.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, out.size())), out.end());
    seen_ = out.size();
    return fresh;
  }
  // With no reply at all this is a null json. Reading "ok" from it gives null, so ok() and
  // refused() below fail their expectation instead of crashing.
  json one(const json& request) {
    auto r = run({request});
    return r.empty() ? json() : r.front();
  }
  // Expects success and returns the result. A refusal is printed whole and the test goes on with a
  // null result.
  json ok(const std::string& op, const json& args) {
    auto reply = one({{"requestId", "r"}, {"op", op}, {"args", args}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["result"];
  }
  // Expects a refusal that carries no result, and returns its text for comparison.
  std::string refused(const std::string& op, const json& args) {
    auto reply = one({{"requestId", "r"}, {"op", op}, {"args", args}});
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_TRUE(reply["result"].is_null());
    return reply.value("error", "");
  }

  // The item's fields as texts.
  static std::map<std::string, std::string> fields_of(const std::string& vault, const std::string& id) {
    std::map<std::string, std::string> out;
    // The lock is held while the fields are copied out; no request that needs the vault may be
    // waited for in here.
    auto guard = state::lock_vault_state();
    auto current = guard->unlocked->session().item(vault, id);
    // An item that is not found gives an empty map, so a caller's at() throws rather than
    // comparing against an empty text.
    if (!current) return out;
    for (const auto& [name, field] : current->resolved.item.fields) out[name] = std::string(field.v.view());
    return out;
  }
  // The ids of the live logins of a vault.
  static std::vector<std::string> login_ids(const std::string& vault) {
    std::vector<std::string> out;
    // Deleted items are still listed by the session and audit records are items too; only the
    // deleted ones are filtered out here.
    auto guard = state::lock_vault_state();
    for (const auto& e : guard->unlocked->session().items(vault))
      if (!e.resolved.deleted) out.push_back(e.id);
    return out;
  }
  // Vault b1, holding one login for example.com, shared by Bob with this account as a viewer.
  std::string add_viewer_vault_with_login(const std::string& user) {
    {
      // The guard ends with this block because save() below needs the vault state for itself.
      auto guard = state::lock_vault_state();
      test_support::add_vault(*guard->unlocked, "b1", "Zed from Bob");
    }
    auto c = test_support::login("b1", "Bob's example", user, "bob-pw");
    c.fields.emplace("urls", std::pair{vault_core::SecureString("example.com"), std::nullopt});
    // The login is saved before the vault becomes view-only, since a viewer's changes are refused.
    const std::string id = save(std::move(c));
    auto guard = state::lock_vault_state();
    EXPECT_TRUE(test_support::share_as_viewer(*guard->unlocked, "b1"));
    return id;
  }

  // Declared before the agent, so it is built first and removed last: the agent never outlives the
  // home folder it was started in.
  test_support::TempHome home;
  test_support::DevAgent agent{{"--long-poll-ms", "200", "--keep-log"}};
  std::string login_id;
  std::string paypal_id;
  // How many logged replies replies() has already handed out.
  std::size_t seen_ = 0;
};

// Operation names are matched exactly: another case, a trailing blank or a longer name that begins
// like a real one are all unknown.
TEST_F(ExtRelayTest, RequestShapeStatusAndUnknownOps) {
  auto replies = run({{{"requestId", "q0"}, {"op", "status"}},
                      {{"requestId", "q1"}, {"op", "Status"}},
                      {{"requestId", "q2"}, {"op", "status "}},
                      {{"requestId", "q3"}, {"op", "site_prefsx"}}});
  ASSERT_EQ(replies.size(), 4u);
  std::map<std::string, json> by_id;
  // Requests are handled by several workers, so replies are looked up by request id and never by
  // position.
  for (auto& r : replies) by_id[r["requestId"]] = r;
  EXPECT_EQ(by_id["q0"], json({{"requestId", "q0"}, {"ok", true}, {"result", {{"state", "unlocked"}}}, {"error", ""}}));
  for (const char* id : {"q1", "q2", "q3"}) {
    EXPECT_EQ(by_id[id]["error"], extension::kUnknownExtensionRequest) << id;
    EXPECT_EQ(by_id[id]["ok"], false);
  }
}

// One request too large or too deeply nested to read is answered with an
// error, and the others of its batch as usual.
TEST_F(ExtRelayTest, AnUnreadableRequestIsAnsweredAndItsBatchToo) {
  json nested = json::array();
  // Wraps the empty array 200 times, which gives 201 levels, more than the reader's recursion
  // limit allows.
  for (int i = 0; i < 200; ++i) nested = json::array({nested});
  // The unreadable requests stand between readable ones, so a reader that gave up at the first bad
  // one would leave s2 and s3 unanswered.
  const std::vector<json> batch = {
      {{"requestId", "s1"}, {"op", "status"}},
      {{"requestId", "big"}, {"op", "capture"}, {"args", {{"notes", std::string((std::size_t{1} << 20) + 10, 'a')}}}},
      {{"requestId", "s2"}, {"op", "status"}},
      {{"requestId", "deep"}, {"op", "status"}, {"args", nested}},
      {{"requestId", "s3"}, {"op", "status"}},
  };
  auto replies = run(batch);
  std::map<std::string, json> by_id;
  for (auto& r : replies) by_id[r["requestId"]] = r;
  ASSERT_EQ(replies.size(), 5u) << json(replies).dump();
  for (const char* id : {"s1", "s2", "s3"}) {
    EXPECT_EQ(by_id[id]["ok"], true) << id;
    EXPECT_EQ(by_id[id]["result"], json({{"state", "unlocked"}})) << id;
  }
  EXPECT_EQ(by_id["big"]["ok"], false);
  EXPECT_EQ(by_id["big"]["error"], "Telvar Vault could not read this request: it is larger than 1 MiB.");
  EXPECT_EQ(by_id["deep"]["ok"], false);
  EXPECT_TRUE(by_id["deep"]["error"].get<std::string>().starts_with(
      "Telvar Vault could not read this request: recursion limit exceeded"))
      << by_id["deep"].dump();
  // The unreadable ones must be finished at the agent as well, not just answered; one left open
  // would still be waiting in its queue.
  for (const auto& item : agent.control({{"op", "queue"}, {"kind", "ext"}})["items"]) {
    EXPECT_EQ(item["state"], "done") << item["id"];
  }
}

// Arguments are read leniently: a member of another type reads as absent, and
// arguments or an operation of another type read as none.
TEST_F(ExtRelayTest, MembersOfAnotherTypeReadAsAbsent) {
  // The array holds the right address, but arguments that are no object read as none, so there is
  // no page and nothing matches.
  EXPECT_EQ(ok("match", json::array({"https://www.example.com/"}))["items"], json::array());
  EXPECT_EQ(refused("fill", json::array({"a1", login_id, "https://www.example.com/", "", "", {"password"}})),
            "Say which fields to fill.");
  // The frame's address normally wins over the page's. The number reads as absent, so the page's
  // address decides and the login is found.
  EXPECT_EQ(ok("match", {{"url", "https://www.example.com/"}, {"frameUrl", 7}})["items"].size(), 1u);
  // The query is a list and so counts as empty, which lists both logins.
  EXPECT_EQ(ok("search", {{"query", {"bob"}}, {"url", "https://paypal.com/"}})["items"].size(), 2u);
  // The text "false" is not a boolean, so "on" takes its default and the site is added, not
  // removed. With no "list" given, the never-save list is the one changed.
  EXPECT_EQ(ok("set_site", {{"site", "example.org"}, {"on", "false"}})["neverSave"], json({"example.org"}));
  EXPECT_EQ(refused("set_site", {{"site", {"example.org"}}}), extension::kNotASite);
  EXPECT_EQ(refused("capture", {{"url", "https://www.example.com/"}, {"username", "x"}, {"password", 12345}}),
            "There is no password to save.");
  EXPECT_TRUE(ok("generate", {{"url", "https://signup.shop.example/"}, {"username", "yes"}})["username"].is_null());
  auto replies = run({{{"requestId", "q0"}, {"op", {"status"}}}, {{"requestId", "q1"}, {"op", "status"}, {"args", "x"}}});
  ASSERT_EQ(replies.size(), 2u);
  std::map<std::string, json> by_id;
  for (auto& r : replies) by_id[r["requestId"]] = r;
  EXPECT_EQ(by_id["q0"]["error"], extension::kUnknownExtensionRequest);
  EXPECT_EQ(by_id["q1"]["result"], json({{"state", "unlocked"}}));
}

TEST_F(ExtRelayTest, FillChecksAndAddSite) {
  const json page = {{"vault", "a1"}, {"id", login_id}, {"url", "https://www.example.com/in"}};
  json args = page;
  // The 7 is skipped and the two names around it are still filled.
  args["fields"] = {"password", 7, "username"};
  EXPECT_EQ(ok("fill", args), json({{"title", "Example"}, {"values", {{"password", "pw-1"}, {"username", "alice"}}}, {"added", false}}));

  // A list of four names with a repeat is refused as a whole; it is not cut down to the distinct
  // ones. A single text in place of a list is refused the same way.
  args["fields"] = {"password", "username", "password", "totp"};
  EXPECT_EQ(refused("fill", args), "Say which fields to fill.");
  args["fields"] = "password";
  EXPECT_EQ(refused("fill", args), "Say which fields to fill.");
  // A field outside the fillable ones is refused by name, so the caller learns which entry was
  // wrong.
  args["fields"] = {"notes"};
  EXPECT_EQ(refused("fill", args), "Telvar Vault does not fill \"notes\".");

  // The page is the login's own site, but the fields sit in a frame from other.org. The frame's
  // address is the one checked, so this is refused.
  json other = {{"vault", "a1"}, {"id", login_id}, {"frameUrl", "https://login.other.org/"}, {"url", "https://www.example.com/"},
                {"fields", {"username"}}};
  EXPECT_EQ(refused("fill", other), extension::kNotForThisSite);
  other["addSite"] = "once";
  EXPECT_EQ(ok("fill", other)["added"], false);
  // A look-alike of the login's site gets nothing, even once: "p\u0430ypal".
  json idn = {{"vault", "a1"}, {"id", paypal_id}, {"url", "https://xn--pypal-4ve.com/"}, {"fields", {"password"}},
              {"addSite", "once"}};
  EXPECT_EQ(refused("fill", idn),
            "xn--pypal-4ve.com looks like one of this login's sites but is not. Telvar Vault will not fill it here.");
  other.erase("addSite");
  EXPECT_EQ(refused("fill", other), extension::kNotForThisSite);  // once saved nothing
  other["addSite"] = "site";
  EXPECT_EQ(ok("fill", other)["added"], true);
  // The "site" choice above saved a rule for other.org, so the same fill now works with no choice
  // at all.
  other.erase("addSite");
  EXPECT_EQ(ok("fill", other)["values"], json({{"username", "alice"}}));

  EXPECT_EQ(refused("fill", {{"vault", "a1"}, {"id", login_id}, {"url", "http://www.example.com/"}, {"fields", {"password"}}}),
            extension::kFillsOnlySecure);
  EXPECT_EQ(refused("fill", {{"vault", "a1"}, {"id", "nope"}, {"url", "https://www.example.com/"}, {"fields", {"password"}}}),
            extension::kLoginGone);

  // add_site reads "url" only; a second add of the same host saves nothing.
  const json add = {{"vault", "a1"}, {"id", paypal_id}, {"url", "https://pay.shop.example/"}, {"frameUrl", "https://x.org/"},
                    {"scope", "host"}};
  // The new rule is for pay.shop.example, from "url". Were the frame read as in "fill", it would
  // be for x.org.
  EXPECT_EQ(ok("add_site", add), json({{"added", true}}));
  const auto revisions = [&] {
    return state::unlocked_vault(state::Activity::Unchanged).value()->session().item("a1", paypal_id)->revision_count;
  };
  const auto before = revisions();
  EXPECT_EQ(ok("add_site", add), json({{"added", true}}));
  // The answer is the same as the first time, so only the unchanged revision count shows that
  // nothing was written.
  EXPECT_EQ(revisions(), before);
  // The look-alike check holds for adding a site as it does for filling, so the owner cannot save
  // one by this way either.
  EXPECT_EQ(refused("add_site", {{"vault", "a1"}, {"id", paypal_id}, {"url", "https://paypal.com.evil.example/"}}),
            "evil.example looks like one of this login's sites but is not. Telvar Vault will not fill it here.");
}

TEST_F(ExtRelayTest, MatchSearchCopyAndSiteLists) {
  const auto items = ok("match", {{"url", "https://www.example.com/"}})["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], json({{"vault", "a1"}, {"vaultName", "Personal"}, {"id", login_id}, {"title", "Example"},
                            {"username", "alice"}, {"hasPassword", true}, {"hasTotp", true},
                            {"sites", {"example.com"}}, {"match", "direct"}}));
  // On a plain http page "match" answers with an empty list, where "fill" gives a refusal.
  EXPECT_EQ(ok("match", {{"url", "http://www.example.com/"}})["items"], json::array());

  // The query is trimmed and compared without regard to case, so " BOB " finds the user bob.
  const auto found = ok("search", {{"query", " BOB "}, {"url", "https://paypal.com/"}})["items"];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["relation"], "same");
  EXPECT_EQ(found[0]["match"], "");
  // Without a query every login is listed, whether or not it belongs to the page.
  EXPECT_EQ(ok("search", {{"url", "https://paypal.com/"}})["items"].size(), 2u);

  EXPECT_EQ(refused("copy", {{"vault", "a1"}, {"id", paypal_id}, {"field", "totp"}}), "That login has no totp.");
  EXPECT_EQ(refused("copy", {{"vault", "a1"}, {"id", "gone"}, {"field", "password"}}), extension::kLoginGone);

  // Only the exact text "show" picks the never-show list. "SHOW" therefore lands in the never-save
  // list, while the site itself is trimmed and put in lower case.
  EXPECT_EQ(ok("set_site", {{"list", "SHOW"}, {"site", " Example.ORG  "}}),
            json({{"neverShow", json::array()}, {"neverSave", {"example.org"}}}));
  EXPECT_EQ(ok("set_site", {{"list", "show"}, {"site", "::1"}})["neverShow"], json({"::1"}));
  // A name of a single label is not accepted as a site, although an IP address such as "::1" is.
  EXPECT_EQ(refused("set_site", {{"site", "intranet"}}), extension::kNotASite);
  EXPECT_EQ(ok("set_site", {{"site", "example.org"}, {"on", false}})["neverSave"], json::array());
  // The id matches no capture, so the site comes from the request's page: login.shop.example.net
  // is cut to example.net.
  EXPECT_EQ(ok("never_save", {{"id", "unknown"}, {"url", "https://login.shop.example.net/"}}),
            json({{"site", "example.net"}}));
  EXPECT_EQ(ok("site_prefs", json::object()), json({{"neverShow", {"::1"}}, {"neverSave", {"example.net"}}}));
  EXPECT_EQ(ok("capture_dismiss", {{"id", "unknown"}}), json::object());
}

TEST_F(ExtRelayTest, PagesAreReadAsTheBrowserReadsThem) {
  // A browser reads "\" as "/": this page is evil.test, whatever follows the "@".
  const std::string page = "https://evil.test\\@paypal.com/login";
  EXPECT_EQ(refused("fill", {{"vault", "a1"}, {"id", paypal_id}, {"url", page}, {"fields", {"password"}}}),
            extension::kNotForThisSite);
  // The same address in the frame: the genuine page around it does not help, because the frame
  // decides.
  EXPECT_EQ(refused("fill", {{"vault", "a1"}, {"id", paypal_id}, {"url", "https://www.paypal.com/"}, {"frameUrl", page},
                             {"fields", {"password"}}}),
            extension::kNotForThisSite);
  EXPECT_EQ(ok("match", {{"url", page}})["items"], json::array());
  const auto found = ok("search", {{"query", "bob"}, {"url", page}})["items"];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["relation"], "unrelated");
  // A login typed there is offered as a new login for evil.test, not as
  // paypal.com's saved one.
  const auto offer = ok("capture", {{"url", page}, {"username", "bob"}, {"password", "pw-2"}});
  EXPECT_EQ(offer["kind"], "new");
  EXPECT_EQ(offer["site"], "evil.test");
  EXPECT_EQ(offer["host"], "evil.test");
  // The same address without the trick is paypal.com.
  EXPECT_EQ(ok("fill", {{"vault", "a1"}, {"id", paypal_id}, {"url", "https://www.paypal.com/login"},
                        {"fields", {"password"}}})["values"],
            json({{"password", "pw-2"}}));
}

TEST_F(ExtRelayTest, LockedVaultAndChecksBeforeTheLock) {
  EXPECT_EQ(ok("lock", json::object()), json::object());
  EXPECT_EQ(ok("status", json::object()), json({{"state", "locked"}}));
  EXPECT_EQ(refused("match", {{"url", "https://www.example.com/"}}), state::kVaultLocked);
  // The empty field list is reported although the vault is locked, so the arguments are checked
  // before the vault is asked for.
  EXPECT_EQ(refused("fill", {{"vault", "a1"}, {"id", login_id}, {"fields", json::array()}}), "Say which fields to fill.");
  // Dropping a capture touches only the pending store, so it works while locked.
  EXPECT_EQ(ok("capture_dismiss", {{"id", "x"}}), json::object());
  EXPECT_EQ(refused("set_site", {{"site", "example.org"}}), state::kVaultLocked);
}

// Needs at least two workers: one is stuck on the vault-state lock while another answers the next
// request.
TEST_F(ExtRelayTest, SlowRequestDoesNotHoldBackTheNext) {
  std::vector<json> first;
  {
    auto held = state::lock_vault_state();  // "match" waits for this lock
    for (const auto& r : {json{{"requestId", "slow"}, {"op", "match"}, {"args", {{"url", "https://www.example.com/"}}}},
                          json{{"requestId", "quick"}, {"op", "capture_dismiss"}, {"args", json::object()}}})
      extension::submit_extension_request(r);
    // Must be read while the lock is still held; after the block "slow" could answer first and the
    // test would prove nothing.
    first = replies(1);
  }
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["requestId"], "quick");
  // Two replies in total; the first was already returned, so only "slow" comes back.
  auto later = replies(2);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]["requestId"], "slow");
  EXPECT_EQ(later[0]["ok"], true);
}

TEST_F(ExtRelayTest, FillsFromASharedVaultAreAudited) {
  {
    auto guard = state::lock_vault_state();
    ASSERT_TRUE(test_support::share_owned_alone(*guard->unlocked, "a1"));
  }
  // Counts how often the label for a filled password stands in the fields of the vault's audit
  // items. The search resumes one character after each hit, so several entries in one text are all
  // counted.
  const auto audited = [] {
    std::size_t n = 0;
    auto guard = state::lock_vault_state();
    for (const auto& e : guard->unlocked->session().items("a1")) {
      if (e.resolved.item.kind != vault_core::item::Kind::Audit) continue;
      for (const auto& [name, field] : e.resolved.item.fields) {
        for (auto at = field.v.view().find("password (Telvar Vault for Chrome)"); at != std::string_view::npos;
             at = field.v.view().find("password (Telvar Vault for Chrome)", at + 1))
          ++n;
      }
    }
    return n;
  };
  // The first number is the counter the device has kept for the vault, the second the highest one
  // the session holds from this device. They are equal as long as every record made is still in
  // the session.
  const auto counter = [] {
    auto guard = state::lock_vault_state();
    auto& v = *guard->unlocked;
    return std::pair{v.device().counters.at("a1"), v.session().max_counter(v.signer().device_id(), "a1").value_or(0)};
  };
  json args = {{"vault", "a1"}, {"id", login_id}, {"url", "https://example.com/"}, {"fields", {"username"}}};
  ok("fill", args);
  // Filling a username alone leaves no record; the next fill, with the password, leaves exactly
  // one.
  EXPECT_EQ(audited(), 0u);
  args["fields"] = {"username", "password"};
  ok("fill", args);
  EXPECT_EQ(audited(), 1u);
  auto [kept, seen] = counter();
  EXPECT_EQ(kept, seen);

  // A record that cannot be pushed leaves the session; its counter stays used.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"times", 1}});
  // The failed push does not stop the fill: the owner still gets the password.
  EXPECT_EQ(ok("fill", args)["values"]["password"], "pw-1");
  EXPECT_EQ(audited(), 1u);
  // The count of records stays at 1 but the kept counter moves on by one. The number of the lost
  // record is skipped, so the next record can never carry it a second time.
  EXPECT_EQ(counter().first, kept + 1);
}

TEST_F(ExtRelayTest, StateReportedWhenItChanges) {
  // The argument is the state last reported, and the return value is the one to pass next time.
  EXPECT_EQ(extension::report_extension_state_once(""), "unlocked");
  EXPECT_EQ(agent.control({{"op", "relay_state"}})["extState"], "unlocked");
  state::lock_vault();
  EXPECT_EQ(extension::report_extension_state_once("unlocked"), "locked");
  EXPECT_EQ(agent.control({{"op", "relay_state"}})["extState"], "locked");
}

TEST_F(ExtRelayTest, CaptureOffersAndSavesNewAndUpdatedLogins) {
  const std::string page = "https://www.example.com/login";
  // Same user (case and blanks aside) and password as the saved login: nothing kept.
  EXPECT_EQ(ok("capture", {{"url", page}, {"username", " ALICE "}, {"password", "pw-1"}}),
            json({{"kind", "same"}, {"site", "example.com"}}));

  auto offer = ok("capture", {{"url", page}, {"username", " carol "}, {"password", "carol-pw"}});
  const std::string new_id = offer.value("id", "");
  // The id differs from run to run, so it is taken out to compare the rest of the offer as a
  // whole.
  offer.erase("id");
  EXPECT_EQ(offer, json({{"kind", "new"}, {"site", "example.com"}, {"host", "www.example.com"}, {"username", "carol"},
                         {"title", "example.com"}, {"vaults", {{{"id", "a1"}, {"name", "Personal"}, {"shared", false}}}},
                         {"defaultVault", "a1"}}));
  // A title of blanks counts as none and falls back to the site, example.com.
  EXPECT_EQ(ok("capture_save", {{"id", new_id}, {"vault", "a1"}, {"title", "   "}}),
            json({{"saved", "example.com"}, {"updated", false}}));
  const auto ids = login_ids("a1");
  // The two logins of the setup and the new one.
  ASSERT_EQ(ids.size(), 3u);
  std::string made;
  for (const auto& id : ids)
    if (id != login_id && id != paypal_id) made = id;
  const auto fields = fields_of("a1", made);
  EXPECT_EQ(fields.at("title"), "example.com");
  EXPECT_EQ(fields.at("urls"), "example.com");
  EXPECT_EQ(fields.at("username"), "carol");
  EXPECT_EQ(fields.at("password"), "carol-pw");
  EXPECT_EQ(refused("capture_save", {{"id", new_id}, {"vault", "a1"}}),
            "That login is gone (Telvar Vault keeps it 10 minutes).");

  // A known user with another password: an update of that login.
  offer = ok("capture", {{"frameUrl", page}, {"url", "https://elsewhere.org/"}, {"username", "Alice"},
                         {"password", "pw-new"}});
  EXPECT_EQ(offer["kind"], "update");
  // The frame's address decides the site here too, so elsewhere.org plays no part, and "Alice"
  // matches the saved "alice".
  EXPECT_EQ(offer["candidates"], json({{{"vault", "a1"}, {"id", login_id}, {"title", "Example"},
                                        {"username", "alice"}, {"writable", true}}}));
  const std::string upd_id = offer["id"];
  // Failed saves put the capture back for another try.
  EXPECT_EQ(refused("capture_save", {{"id", upd_id}, {"vault", "a1"}, {"mode", "update"}, {"item", ""}}),
            extension::kPickLoginToUpdate);
  // No vault is named, which is refused like a vault that cannot be changed. The capture survives
  // this and the refusal before it, or the next save could not succeed.
  EXPECT_EQ(refused("capture_save", {{"id", upd_id}, {"item", login_id}}), "You cannot change that vault.");
  // An update keeps the login's own title and ignores the one sent. The number as username reads
  // as absent, so the captured username is used.
  EXPECT_EQ(ok("capture_save", {{"id", upd_id}, {"vault", "a1"}, {"item", login_id}, {"mode", "update"},
                                {"title", "ignored"}, {"username", 5}}),
            json({{"saved", "Example"}, {"updated", true}}));
  EXPECT_EQ(fields_of("a1", login_id).at("password"), "pw-new");
  EXPECT_EQ(fields_of("a1", login_id).at("username"), "Alice");  // the captured username replaces it
}

TEST_F(ExtRelayTest, CaptureSaveIntoAViewOnlyVaultKeepsTheCapture) {
  add_viewer_vault_with_login("bob");
  const std::string id =
      ok("capture", {{"url", "https://example.com/"}, {"username", "bob"}, {"password", "other"}})["id"];
  EXPECT_EQ(refused("capture_save", {{"id", id}, {"vault", "b1"}}), "You cannot change that vault.");
  state::lock_vault();
  // The refusal names the lock and does not say that the login is gone.
  EXPECT_EQ(refused("capture_save", {{"id", id}, {"vault", "a1"}}), state::kVaultLocked);
}

TEST_F(ExtRelayTest, ChecksBeforeTheLockAndLockedBodies) {
  // One character over the longest password accepted; the 1000 used further down still passes.
  const std::string long_pw(1001, 'x');
  struct Case {
    const char* op;
    json args;
    std::string_view want;
  };
  const std::string_view not_secure_save = "Telvar Vault saves logins only from secure (https) pages.";
  const std::string_view not_secure_make = "Telvar Vault makes passwords only for secure (https) pages.";
  const std::string_view no_password = "There is no password to save.";
  const Case cases[] = {
      {"capture", {{"url", "http://www.example.com/"}, {"password", "pw"}}, not_secure_save},
      {"capture", {{"url", "http://www.example.com/"}, {"password", long_pw}}, not_secure_save},
      {"capture", {{"url", "HTTPS://www.example.com/"}, {"password", "pw"}}, not_secure_save},
      {"capture", {{"url", "https://www.example.com/"}, {"password", long_pw}}, no_password},
      {"capture", {{"url", "https://www.example.com/"}, {"password", ""}}, no_password},
      {"capture", {{"url", "https://www.example.com/"}, {"password", 12}}, no_password},
      {"generate", {{"url", "http://www.example.com/"}}, not_secure_make},
      {"generate", {{"frameUrl", "ftp://x.example.com/"}, {"url", "https://www.example.com/"}}, not_secure_make},
  };
  // The same answers are expected unlocked and then locked, which shows that these checks never
  // reach the vault. Unlocked comes first because nothing in the loop unlocks again.
  for (bool locked : {false, true}) {
    if (locked) state::lock_vault();
    for (const auto& c : cases) EXPECT_EQ(refused(c.op, c.args), c.want) << c.op << " " << c.args.dump(0).substr(0, 80);
  }
  // Plain http is accepted for localhost and 1000 characters are within the limit, so this request
  // passes both checks and stops only at the lock.
  EXPECT_EQ(refused("capture", {{"url", "http://localhost:8080/in"}, {"password", std::string(1000, 'x')}}),
            state::kVaultLocked);
  EXPECT_EQ(refused("generate", {{"url", "https://www.example.com/"}}), state::kVaultLocked);
}

TEST_F(ExtRelayTest, NeverSaveListAndDismissedCaptures) {
  ok("set_site", {{"site", "example.com"}});
  // The list holds sites, so example.com covers the host login.example.com as well. No id comes
  // back, as there is nothing to save.
  EXPECT_EQ(ok("capture", {{"url", "https://login.example.com/"}, {"username", "new"}, {"password", "x"}}),
            json({{"kind", "never"}, {"site", "example.com"}}));

  const json capture = {{"url", "https://shop.other.org/"}, {"username", "u"}, {"password", "p"}};
  std::string id = ok("capture", capture)["id"];
  EXPECT_EQ(ok("capture_dismiss", {{"id", id}}), json::object());
  EXPECT_EQ(refused("capture_save", {{"id", id}, {"vault", "a1"}}),
            "That login is gone (Telvar Vault keeps it 10 minutes).");

  // never_save takes the site from the capture, not the request's page, and consumes it.
  id = ok("capture", capture)["id"];
  EXPECT_EQ(ok("never_save", {{"id", id}, {"url", "https://www.example.net/"}}), json({{"site", "other.org"}}));
  EXPECT_EQ(ok("capture", capture), json({{"kind", "never"}, {"site", "other.org"}}));
  EXPECT_EQ(refused("capture_save", {{"id", id}, {"vault", "a1"}}),
            "That login is gone (Telvar Vault keeps it 10 minutes).");
}

TEST_F(ExtRelayTest, PendingIdsExpireOnTheUptimeClock) {
  // Atomic because the clock is read on the worker threads while this thread moves it.
  std::atomic<std::uint64_t> now{5'000'000};
  extension::set_pending_clock([&] { return now.load(); });
  const std::string capture_id =
      ok("capture", {{"url", "https://shop.other.org/"}, {"username", "u"}, {"password", "p"}})["id"];
  const std::string generated_id = ok("generate", {{"url", "https://shop.other.org/"}})["id"];
  // Exactly 600 s after the capture, which is already too old; generated passwords have a longer
  // limit of 900 s.
  now += 600'000;
  EXPECT_EQ(refused("capture_save", {{"id", capture_id}, {"vault", "a1"}}),
            "That login is gone (Telvar Vault keeps it 10 minutes).");
  now += 299'999;  // 899.999 s: the generated password is still there
  // Made 1 ms before the first one expires, so it is still fresh when that one is refused.
  const std::string kept = ok("generate", {{"url", "https://shop.other.org/"}})["id"];
  now += 1;
  EXPECT_EQ(refused("generate_use", {{"id", generated_id}, {"url", "https://shop.other.org/"}}),
            "That password is gone. Make a new one.");
  EXPECT_EQ(refused("generate_use", {{"id", "no-such-id"}, {"url", "https://shop.other.org/"}}),
            "That password is gone. Make a new one.");
  EXPECT_EQ(ok("generate_use", {{"id", kept}, {"url", "https://shop.other.org/"}})["updated"], false);
}

TEST_F(ExtRelayTest, GenerateThenUseAtSignUp) {
  auto made = ok("generate", {{"url", "https://signup.shop.example/join"}, {"username", true}});
  const std::string password = made["password"];
  EXPECT_EQ(password.size(), 24u);
  EXPECT_TRUE(made["username"].is_null());  // no default username to build one from
  const std::string id = made["id"];

  // The path may differ from the page the password was made for, as long as scheme, host and port
  // agree. The username is trimmed before it is saved.
  auto used = ok("generate_use", {{"id", id}, {"url", "https://signup.shop.example/welcome"}, {"username", " newbie "}});
  EXPECT_EQ(used, json({{"password", password}, {"title", "shop.example"}, {"updated", false}}));
  std::map<std::string, std::string> saved;
  for (const auto& item : login_ids("a1"))
    if (item != login_id && item != paypal_id) saved = fields_of("a1", item);
  EXPECT_EQ(saved["title"], "shop.example");
  EXPECT_EQ(saved["urls"], "shop.example");
  EXPECT_EQ(saved["username"], "newbie");
  EXPECT_EQ(saved["password"], password);
  // The date is today's, so only its shape is checked; the SignupNote test covers the value.
  EXPECT_TRUE(std::regex_match(saved["notes"], std::regex("Created at sign-up on signup\\.shop\\.example, "
                                                          "\\d{4}-\\d{2}-\\d{2}\\. If the sign-up did not finish, "
                                                          "this account may not exist\\.")))
      << saved["notes"];
  EXPECT_EQ(refused("generate_use", {{"id", id}, {"url", "https://signup.shop.example/welcome"}}),
            "That password is gone. Make a new one.");

  // Plain http, another port, another host of the same site, or another site:
  // refused, and the password is used up.
  const std::string other_site = "That password was made for another site.";
  // Each page differs from the one the password was made for in one respect: scheme, port, host
  // within the site, or the site itself.
  for (const char* page : {"http://signup.shop.example/", "https://signup.shop.example:8443/", "https://evil.shop.example/",
                           "https://www.shop.example/", "https://shop.example.org/"}) {
    // A new password for each page, because the refusal consumes it: the second use fails even on
    // the right page.
    const std::string again = ok("generate", {{"url", "https://signup.shop.example/"}})["id"];
    EXPECT_EQ(refused("generate_use", {{"id", again}, {"url", page}}), other_site) << page;
    EXPECT_EQ(refused("generate_use", {{"id", again}, {"url", "https://signup.shop.example/"}}),
              "That password is gone. Make a new one.");
  }
}

// A lock drops every generated password: none is used after the next unlock.
TEST_F(ExtRelayTest, GeneratedPasswordsAreDroppedAtLock) {
  const std::string id = ok("generate", {{"url", "https://signup.shop.example/"}})["id"];
  EXPECT_EQ(ok("lock", json::object()), json::object());
  // Stands for the next unlock, with a fresh vault that lacks the two logins of the setup. That is
  // why the count at the end is 0.
  test_support::install_test_vault({{"a1", "Personal"}});
  EXPECT_EQ(refused("generate_use", {{"id", id}, {"url", "https://signup.shop.example/"}}),
            "That password is gone. Make a new one.");
  EXPECT_EQ(login_ids("a1").size(), 0u);
}

TEST_F(ExtRelayTest, SignUpUpdatesOnlyAWritableLoginOfTheSameUser) {
  const std::string bobs = add_viewer_vault_with_login("bob");
  // Bob's login is view-only: a new login is made in the save vault.
  auto made = ok("generate", {{"url", "https://www.example.com/"}});
  // The username matches Bob's login whatever its case, but that login cannot be changed, so the
  // sign-up must not fail or touch it.
  auto used = ok("generate_use", {{"id", made["id"]}, {"url", "https://www.example.com/"}, {"username", "BOB"}});
  EXPECT_EQ(used, json({{"password", made["password"]}, {"title", "example.com"}, {"updated", false}}));
  EXPECT_EQ(fields_of("b1", bobs).at("password"), "bob-pw");
  EXPECT_EQ(login_ids("a1").size(), 3u);

  // Alice's login is writable: its password is replaced and its title kept.
  made = ok("generate", {{"url", "https://www.example.com/"}});
  used = ok("generate_use", {{"id", made["id"]}, {"url", "https://www.example.com/x"}, {"username", "ALICE"}});
  EXPECT_EQ(used, json({{"password", made["password"]}, {"title", "Example"}, {"updated", true}}));
  EXPECT_EQ(fields_of("a1", login_id).at("password"), made["password"].get<std::string>());
  // Still three: the password went into Alice's login and no new one was made.
  EXPECT_EQ(login_ids("a1").size(), 3u);
}

TEST(SignupNote, UtcDate) {
  EXPECT_EQ(extension::signup_note("www.shop.example", 1'700'000'000'000),
            "Created at sign-up on www.shop.example, 2023-11-14. If the sign-up did not finish, this account may "
            "not exist.");
  // One millisecond before the year 2000 in UTC. Local time in a zone east of it, or rounding up
  // to whole seconds, would give 2000-01-01.
  EXPECT_EQ(extension::signup_note("a.example", 946'684'799'999), "Created at sign-up on a.example, 1999-12-31. If the "
                                                       "sign-up did not finish, this account may not exist.");
}

}  // namespace

}  // namespace vault_ext_relay_test
