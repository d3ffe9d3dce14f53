// The browser extension's requests through the development agent's queue:
// each operation's answer and refusal texts, the checks made before the
// vault-state lock, the worker pool, and the pending stores' ageing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dev_agent.hpp"
#include "vault/ext_logins.hpp"
#include "vault/ext_pending.hpp"
#include "vault/ext_relay.hpp"
#include "vault/save.hpp"
#include "vault_core/membership.hpp"
#include "vault_fixture.hpp"

namespace {

using namespace vault;
using nlohmann::json;
using namespace std::chrono_literals;

// The clock starts at 1,000,000 ms and moves on 1,000 ms after each put, so entry i is stamped
// 1,000,000 + i * 1,000. The 21 entries are at most 21 s old when counted, far below the lifetimes
// used here, so the loss of ids[0] can come only from the 20-entry cap.
TEST(PendingStore, EvictsOldestAndExpiresOnTheInjectedClock) {
  std::uint64_t now = 1'000'000;
  // The lambda reads the local `now` by reference, so a plain assignment to `now` moves the
  // store's time.
  set_pending_clock([&] { return now; });
  PendingStore store;
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) {
    auto id = pending_put(store, kCapturedLoginsTtl, {"https://a.example/", "u" + std::to_string(i), vault_core::SecureString("pw"), 0});
    ASSERT_TRUE(id);
    ids.push_back(*id);
    now += 1000;
  }
  EXPECT_EQ(store.entries.size(), 20u);
  EXPECT_FALSE(pending_take(store, kCapturedLoginsTtl, ids[0]));  // evicted
  auto second = pending_take(store, kCapturedLoginsTtl, ids[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->username, "u1");

  // Put back with its first time: it still ages from the first put.
  const std::uint64_t put_at = second->at;
  // put_at is copied out beforehand because the entry is moved from here. Had the put back stamped
  // a new time, ids[1] would outlive the 600 s check below.
  pending_put_back(store, ids[1], std::move(*second));
  // ids[1] was put at 1,001,000, so at 1,600,999 it is 599,999 ms old. ids[2], put a second later,
  // is younger still and can be taken.
  now = put_at + 600'000 - 1;
  EXPECT_TRUE(pending_take(store, kCapturedLoginsTtl, ids[2]));  // purges; ids[1] is not yet 600 s old
  now = put_at + 600'000;
  EXPECT_FALSE(pending_take(store, kCapturedLoginsTtl, ids[1]));  // exactly 600 s old: gone
  now = put_at + 700'000;
  // The lifetime comes from the call, not from the entry. ids[3] was put at 1,003,000; the
  // previous take purged at 1,601,000, when it was 598 s old, so it survived. At 1,701,000 it is
  // past 600 s, but this call allows 900 s.
  EXPECT_TRUE(pending_take(store, kGeneratedPasswordsTtl, ids[3]));  // 698 s old, kept for 900 s
  // Drops the lambda before the `now` it refers to goes out of scope.
  set_pending_clock(nullptr);
}

// Runs check_fill_site against a login with one Domain rule, paypal.com. The rows pair a page with
// an addSite choice to show which refusals a choice can lift and which it cannot.
TEST(FillSite, SecurePagesLookalikesAndAddSiteChoices) {
  const std::vector<vault_core::urls::Rule> rules = {{vault_core::urls::Match::Domain, "paypal.com"}};
  using R = vault_core::urls::Rule;
  // The text names the registrable domain, evil.example, and not the full host
  // paypal.com.evil.example.
  const std::string lookalike =
      "evil.example looks like one of this login's sites but is not. Telvar Vault will not fill it here.";
  struct Case {
    const char* page;
    const char* add;
    // Three outcomes: an empty optional allows the fill with nothing to save, a Rule allows it and
    // is the site to add, and an error is the refusal text shown to the user.
    std::expected<std::optional<R>, std::string> want;
  };
  // An http page is refused even with "once", and a lookalike even with "site". The choice is
  // matched exactly, so "Once" counts as no choice. For shop.other.org, "host" yields a rule for
  // that whole host, while "site" widens it to other.org.
  const Case cases[] = {
      {"https://www.paypal.com/login", "", std::nullopt},
      {"http://www.paypal.com/login", "once", std::unexpected(std::string(kFillsOnlySecure))},
      {"https://paypal.com.evil.example/", "site", std::unexpected(lookalike)},
      {"https://shop.other.org/", "", std::unexpected(std::string(kNotForThisSite))},
      {"https://shop.other.org/", "Once", std::unexpected(std::string(kNotForThisSite))},
      {"https://shop.other.org/", "once", std::nullopt},
      {"https://shop.other.org/", "host", R{vault_core::urls::Match::Host, "shop.other.org"}},
      {"https://shop.other.org/", "site", R{vault_core::urls::Match::Domain, "other.org"}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_fill_site(rules, c.page, c.add), c.want) << c.page << " " << c.add;
}

class ExtRelayTest : public ::testing::Test {
 protected:
  // The order matters: old state is cleared, the vault is installed unlocked, and only then are
  // the logins saved, because save() works on the installed vault.
  void SetUp() override {
    ASSERT_TRUE(agent.ready());
    reset_vault_state_for_tests();
    auto v = test_support::make_vault("local");
    test_support::add_vault(v, "a1", "Personal");
    install_unlocked_vault(std::move(v));
    auto c = test_support::login("a1", "Example", "alice", "pw-1");
    c.fields.emplace("urls", std::pair{vault_core::SecureString("example.com"), std::nullopt});
    c.fields.emplace("totp", std::pair{vault_core::SecureString("not a code"), std::nullopt});
    login_id = save(std::move(c));
    auto other = test_support::login("a1", "Paypal", "bob", "pw-2");
    other.fields.emplace("urls", std::pair{vault_core::SecureString("paypal.com"), std::nullopt});
    paypal_id = save(std::move(other));
  }
  void TearDown() override { reset_vault_state_for_tests(); }

  // Returns the new item's id, or an empty string after recording a failure. The error text is
  // streamed only when the expectation fails, so ids.error() is not read on success.
  static std::string save(ItemChange c) {
    auto ids = with_unlocked(Activity::Unchanged, [&](UnlockedVault& v) { return save_items(v, {std::move(c)}); });
    EXPECT_TRUE(ids) << ids.error();
    return ids ? ids->front() : std::string();
  }

  // Queues the requests at the agent, polls once and waits for their replies.
  std::vector<json> run(const std::vector<json>& requests) {
    for (const auto& r : requests) agent.control({{"op", "ext_request_add"}, {"request", r}});
    EXPECT_TRUE(poll_extension_once());
    return replies(seen_ + requests.size());
  }
  // Waits until the log holds `count` replies in total, not `count` new ones, then returns those
  // past seen_. With seen_ at 1, replies(2) gives one entry. It gives up after 500 tries 20 ms
  // apart, about 10 s, and records a failure.
  std::vector<json> replies(std::size_t count) {
    std::vector<json> out;
    for (int i = 0; i < 500; ++i) {
      // Each read returns the log from its start, so the previous round's copy has to go.
      out.clear();
      auto log = agent.control({{"op", "log"}, {"path", "/api/vault/ext/reply"}});
      for (const auto& e : log["entries"]) out.push_back(e["body"]);
      if (out.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(out.size(), count);
    // The min keeps the start iterator within `out` if the log is shorter than seen_.
    std::vector<json> fresh(out.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, out.size())), out.end());
    seen_ = out.size();
    return fresh;
  }
  // Gives a null json when no reply came, so the callers' checks fail instead of reading from an
  // empty vector.
  json one(const json& request) {
    auto r = run({request});
    return r.empty() ? json() : r.front();
  }
  json ok(const std::string& op, const json& args) {
    auto reply = one({{"requestId", "r"}, {"op", op}, {"args", args}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["result"];
  }
  std::string refused(const std::string& op, const json& args) {
    auto reply = one({{"requestId", "r"}, {"op", op}, {"args", args}});
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_TRUE(reply["result"].is_null());
    // value() throws on a null json. The reply["ok"] lookup above has already turned a null reply
    // into an object, so a missing reply gives "" here.
    return reply.value("error", "");
  }

  // Declared before the agent, so it is constructed first and destroyed after it.
  test_support::TempHome home;
  // replies() counts from the start of the log, so it relies on earlier entries being kept.
  test_support::DevAgent agent{{"--long-poll-ms", "200", "--keep-log"}};
  std::string login_id;
  std::string paypal_id;
  // How many logged replies have already been handed to the test; only replies() moves it.
  std::size_t seen_ = 0;
};

// Op names are matched exactly: a capital, a trailing space or an extra letter gives the
// unknown-request error.
TEST_F(ExtRelayTest, RequestShapeStatusAndUnknownOps) {
  auto replies = run({{{"requestId", "q0"}, {"op", "status"}},
                      {{"requestId", "q1"}, {"op", "Status"}},
                      {{"requestId", "q2"}, {"op", "status "}},
                      {{"requestId", "q3"}, {"op", "site_prefsx"}}});
  ASSERT_EQ(replies.size(), 4u);
  // Keyed by requestId because the worker pool may finish the four in any order.
  std::map<std::string, json> by_id;
  for (auto& r : replies) by_id[r["requestId"]] = r;
  // Compares the whole object: a success still carries "error", as an empty string.
  EXPECT_EQ(by_id["q0"], json({{"requestId", "q0"}, {"ok", true}, {"result", {{"state", "unlocked"}}}, {"error", ""}}));
  for (const char* id : {"q1", "q2", "q3"}) {
    EXPECT_EQ(by_id[id]["error"], kUnknownExtensionRequest) << id;
    EXPECT_EQ(by_id[id]["ok"], false);
  }
}

TEST_F(ExtRelayTest, FillChecksAndAddSite) {
  const json page = {{"vault", "a1"}, {"id", login_id}, {"url", "https://www.example.com/in"}};
  json args = page;
  // The 7 is not a string and is passed over; the two names around it are still filled.
  args["fields"] = {"password", 7, "username"};
  EXPECT_EQ(ok("fill", args), json({{"title", "Example"}, {"values", {{"password", "pw-1"}, {"username", "alice"}}}, {"added", false}}));

  // Four entries with "password" repeated are refused outright, with the same text as a value that
  // is not an array.
  args["fields"] = {"password", "username", "password", "totp"};
  EXPECT_EQ(refused("fill", args), "Say which fields to fill.");
  args["fields"] = "password";
  EXPECT_EQ(refused("fill", args), "Say which fields to fill.");
  args["fields"] = {"notes"};
  EXPECT_EQ(refused("fill", args), "Telvar Vault does not fill \"notes\".");

  // The top page matches the login but the frame does not, and the fill is refused: frameUrl
  // decides when it is present.
  json other = {{"vault", "a1"}, {"id", login_id}, {"frameUrl", "https://login.other.org/"}, {"url", "https://www.example.com/"},
                {"fields", {"username"}}};
  EXPECT_EQ(refused("fill", other), kNotForThisSite);
  other["addSite"] = "once";
  EXPECT_EQ(ok("fill", other)["added"], false);
  other.erase("addSite");
  EXPECT_EQ(refused("fill", other), kNotForThisSite);  // once saved nothing
  other["addSite"] = "site";
  // "site" saves a rule for the frame's site, so the same request without addSite passes just
  // below.
  EXPECT_EQ(ok("fill", other)["added"], true);
  other.erase("addSite");
  EXPECT_EQ(ok("fill", other)["values"], json({{"username", "alice"}}));

  EXPECT_EQ(refused("fill", {{"vault", "a1"}, {"id", login_id}, {"url", "http://www.example.com/"}, {"fields", {"password"}}}),
            kFillsOnlySecure);
  EXPECT_EQ(refused("fill", {{"vault", "a1"}, {"id", "nope"}, {"url", "https://www.example.com/"}, {"fields", {"password"}}}),
            kLoginGone);

  // add_site reads "url" only; a second add of the same host saves nothing.
  const json add = {{"vault", "a1"}, {"id", paypal_id}, {"url", "https://pay.shop.example/"}, {"frameUrl", "https://x.org/"},
                    {"scope", "host"}};
  EXPECT_EQ(ok("add_site", add), json({{"added", true}}));
  // Reads the item's revision count straight from the session, since the reply says "added" true
  // whether or not anything was written.
  const auto revisions = [&] {
    return unlocked_vault(Activity::Unchanged).value()->session.item("a1", paypal_id)->revision_count;
  };
  const auto before = revisions();
  EXPECT_EQ(ok("add_site", add), json({{"added", true}}));
  EXPECT_EQ(revisions(), before);
  EXPECT_EQ(refused("add_site", {{"vault", "a1"}, {"id", paypal_id}, {"url", "https://paypal.com.evil.example/"}}),
            "evil.example looks like one of this login's sites but is not. Telvar Vault will not fill it here.");
}

// Also checks that the site lists build up across requests, so the later expectations depend on
// the earlier set_site calls.
TEST_F(ExtRelayTest, MatchSearchCopyAndSiteLists) {
  const auto items = ok("match", {{"url", "https://www.example.com/"}})["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], json({{"vault", "a1"}, {"vaultName", "Personal"}, {"id", login_id}, {"title", "Example"},
                            {"username", "alice"}, {"hasPassword", true}, {"hasTotp", true},
                            {"sites", {"example.com"}}, {"match", "direct"}}));
  // An insecure page gets an empty list here, not the refusal that "fill" gives.
  EXPECT_EQ(ok("match", {{"url", "http://www.example.com/"}})["items"], json::array());

  // The query is trimmed and compared without case, so " BOB " finds the username bob. A search
  // without a query returns both logins, whatever the page.
  const auto found = ok("search", {{"query", " BOB "}, {"url", "https://paypal.com/"}})["items"];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["relation"], "same");
  EXPECT_EQ(found[0]["match"], "");
  EXPECT_EQ(ok("search", {{"url", "https://paypal.com/"}})["items"].size(), 2u);

  EXPECT_EQ(refused("copy", {{"vault", "a1"}, {"id", paypal_id}, {"field", "totp"}}), "That login has no totp.");
  EXPECT_EQ(refused("copy", {{"vault", "a1"}, {"id", "gone"}, {"field", "password"}}), kLoginGone);

  // Only the exact word "show" picks neverShow; "SHOW", or no list at all, falls to neverSave. The
  // site itself is trimmed and lowercased.
  EXPECT_EQ(ok("set_site", {{"list", "SHOW"}, {"site", " Example.ORG  "}}),
            json({{"neverShow", json::array()}, {"neverSave", {"example.org"}}}));
  EXPECT_EQ(ok("set_site", {{"list", "show"}, {"site", "::1"}})["neverShow"], json({"::1"}));
  EXPECT_EQ(refused("set_site", {{"site", "intranet"}}), kNotASite);
  EXPECT_EQ(ok("set_site", {{"site", "example.org"}, {"on", false}})["neverSave"], json::array());
  // An unknown capture id does not stop the request: the site comes from the url, with
  // login.shop.example.net reduced to example.net.
  EXPECT_EQ(ok("never_save", {{"id", "unknown"}, {"url", "https://login.shop.example.net/"}}),
            json({{"site", "example.net"}}));
  EXPECT_EQ(ok("site_prefs", json::object()), json({{"neverShow", {"::1"}}, {"neverSave", {"example.net"}}}));
  EXPECT_EQ(ok("capture_dismiss", {{"id", "unknown"}}), json::object());
}

TEST_F(ExtRelayTest, LockedVaultAndChecksBeforeTheLock) {
  EXPECT_EQ(ok("lock", json::object()), json::object());
  EXPECT_EQ(ok("status", json::object()), json({{"state", "locked"}}));
  EXPECT_EQ(refused("match", {{"url", "https://www.example.com/"}}), kVaultLocked);
  // The empty field list is reported instead of the locked vault, which shows that the arguments
  // are checked first.
  EXPECT_EQ(refused("fill", {{"vault", "a1"}, {"id", login_id}, {"fields", json::array()}}), "Say which fields to fill.");
  EXPECT_EQ(ok("capture_dismiss", {{"id", "x"}}), json::object());
  EXPECT_EQ(refused("set_site", {{"site", "example.org"}}), kVaultLocked);
}

TEST_F(ExtRelayTest, SlowRequestDoesNotHoldBackTheNext) {
  std::vector<json> first;
  {
    // The inner scope ends before replies(2), so that "match" can get the lock and answer.
    auto held = lock_vault_state();  // "match" waits for this lock
    for (const auto& r : {json{{"requestId", "slow"}, {"op", "match"}, {"args", {{"url", "https://www.example.com/"}}}},
                          json{{"requestId", "quick"}, {"op", "capture_dismiss"}, {"args", json::object()}}})
      submit_extension_request(r);
    first = replies(1);
  }
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["requestId"], "quick");
  // The count covers the whole log, so 2 means the quick reply already seen plus the slow one.
  auto later = replies(2);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]["requestId"], "slow");
  EXPECT_EQ(later[0]["ok"], true);
}

TEST_F(ExtRelayTest, FillsFromASharedVaultAreAudited) {
  {
    // Makes "a1" a vault with a signed membership list, whose one member is this account as owner.
    // The guard is released before the first fill, which would otherwise wait on it.
    auto guard = lock_vault_state();
    auto& v = *guard->unlocked;
    const auto& acct = v.session.account;
    vault_core::Member me{acct.accountId, vault_core::Role::Owner, acct.signPub, acct.kemPub, "Me", {}};
    auto list = vault_core::Membership::sign("a1", 1, 1, acct.accountId, {me}, {}, false, v.session.keyset);
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_TRUE(v.session.set_membership(*list, acct.signPub).value_or(false));
  }
  // Counts occurrences of the text, not audit items, so several records kept in one field are each
  // counted.
  const auto audited = [] {
    std::size_t n = 0;
    auto guard = lock_vault_state();
    for (const auto& e : guard->unlocked->session.items("a1")) {
      if (e.resolved.item.kind != vault_core::item::Kind::Audit) continue;
      for (const auto& [name, field] : e.resolved.item.fields) {
        for (auto at = field.v.view().find("password (Telvar Vault for Chrome)"); at != std::string_view::npos;
             at = field.v.view().find("password (Telvar Vault for Chrome)", at + 1))
          ++n;
      }
    }
    return n;
  };
  // Pairs the counter stored for this device with the highest one its entries carry in the
  // session. They agree after a successful push.
  const auto counter = [] {
    auto guard = lock_vault_state();
    auto& v = *guard->unlocked;
    return std::pair{v.device.counters["a1"], v.session.max_counter(v.signer.device_id(), "a1").value_or(0)};
  };
  json args = {{"vault", "a1"}, {"id", login_id}, {"url", "https://example.com/"}, {"fields", {"username"}}};
  ok("fill", args);
  // Filling a username alone leaves no audit record; adding the password does.
  EXPECT_EQ(audited(), 0u);
  args["fields"] = {"username", "password"};
  ok("fill", args);
  EXPECT_EQ(audited(), 1u);
  auto [kept, seen] = counter();
  EXPECT_EQ(kept, seen);

  // A record that cannot be pushed leaves the session; its counter stays used.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"times", 1}});
  // The failed push does not hold back the password. The audit count stays at 1, while the stored
  // counter moves on by one.
  EXPECT_EQ(ok("fill", args)["values"]["password"], "pw-1");
  EXPECT_EQ(audited(), 1u);
  EXPECT_EQ(counter().first, kept + 1);
}

TEST_F(ExtRelayTest, StateReportedWhenItChanges) {
  // The argument is the state last reported and the result is the current one. Passing "" differs
  // from any real state, so the first call reports.
  EXPECT_EQ(report_extension_state_once(""), "unlocked");
  EXPECT_EQ(agent.control({{"op", "relay_state"}})["extState"], "unlocked");
  lock_vault();
  EXPECT_EQ(report_extension_state_once("unlocked"), "locked");
  EXPECT_EQ(agent.control({{"op", "relay_state"}})["extState"], "locked");
}

}  // namespace
