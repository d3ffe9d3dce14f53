// Page operations through the development agent's scripted browser: what an
// inspection trusts, fill and read answers, and the inspection cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dev_agent.hpp"
#include "vault/chat/browser_ops.hpp"
#include "vault_core/urls.hpp"

namespace browser_ops_test {

namespace {

using namespace vault;
using Json = nlohmann::json;

// Each test scripts the browser's answers through the development agent, calls a page operation,
// and then reads the agent's log to see what was sent. The page cache is global, so it is reset on
// both sides of a test, and its clock reads `uptime`.
class BrowserOpsTest : public ::testing::Test {
 protected:
  BrowserOpsTest() : agent({"--keep-log"}) {}
  void SetUp() override {
    ASSERT_TRUE(agent.ready());
    chat::reset_page_cache_for_tests();
    chat::set_page_cache_clock([this] { return uptime; });
    req.requestId = "r1";
    req.chatId = "chat-a";
    req.runtimeId = "rt-1";
  }
  void TearDown() override { chat::reset_page_cache_for_tests(); }

  // Wraps the result in a successful answer. It keeps serving calls of that operation until
  // another is scripted, so a test may script "inspect" once and inspect many times.
  void answer(const std::string& op, const Json& result) {
    agent.control({{"op", "browser_answer"}, {"browserOp", op}, {"answer", {{"ok", true}, {"result", result}}}});
  }
  // Lists the request bodies sent to the browser so far, in order. Tests use back() for the latest
  // one and size() to prove that nothing more was sent.
  std::vector<Json> ops() {
    std::vector<Json> out;
    const auto log = agent.control({{"op", "log"}, {"path", "/api/vault/browser"}});
    for (const auto& e : log["entries"]) out.push_back(e["body"]);
    return out;
  }

  test_support::DevAgent agent;
  records::FillReq req;
  std::uint64_t uptime = 50'000;
};

TEST_F(BrowserOpsTest, InspectTakesTheHostFromTheAddress) {
  // No host and no tab are scripted: the host comes from the address in lower case, the tab
  // becomes 0, and the title of 250 characters is cut to 200.
  answer("inspect", {{"url", "https://Login.Example.com/sign-in"}, {"title", std::string(250, 't')}});
  auto page = chat::inspect_page(req);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->host, "login.example.com");
  EXPECT_EQ(page->site, "example.com");
  EXPECT_EQ(page->title.size(), 200u);
  EXPECT_EQ(page->tabId, 0u);
  ASSERT_EQ(ops().size(), 1u);
  // Comparing the whole body also proves that no tabId is sent when the request has none.
  EXPECT_EQ(ops()[0], (Json{{"runtimeId", "rt-1"}, {"op", {{"op", "inspect"}, {"chat", "chat-a"}}}}));

  // The request's tab 7 goes out to the browser, but the page records tab 9, the one the browser
  // answered with.
  req.tabId = 7;
  answer("inspect", {{"url", "https://example.com/"}, {"host", "EXAMPLE.com"}, {"tabId", 9}});
  page = chat::inspect_page(req);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->host, "example.com");
  EXPECT_EQ(page->tabId, 9u);
  EXPECT_EQ(ops().back()["op"]["tabId"], 7);
}

// What an approval or a session holds for: the https host as the browser
// reads the address, with a port other than 443; other schemes hold nothing.
TEST(ExactSite, HostAndPortOfAnHttpsAddress) {
  // Ports are compared as numbers, so ":0443" is 443 and disappears while 8443 stays. User info
  // before "@" is not part of the host, and a backslash ends the host. A bare host is accepted as
  // https, but a port that is zero, above 65535 or not a number gives an empty site.
  const std::pair<const char*, const char*> cases[] = {
      {"https://GoodShop.myshopify.com/pay", "goodshop.myshopify.com"},
      {"goodshop.myshopify.com", "goodshop.myshopify.com"},
      {" https://shop.example.:443/x ", "shop.example"},
      {"https://shop.example:0443/", "shop.example"},
      {"https://shop.example:8443/pay?x=1", "shop.example:8443"},
      {"https://bank.example@evil.example/", "evil.example"},
      {"https://u:p@shop.example:8443/", "shop.example:8443"},
      {"https://evil.example\\@bank.example/", "evil.example"},
      {"https://[::1]:8443/", "[::1]:8443"},
      {"http://shop.example/", ""},
      {"ftp://shop.example/", ""},
      {"https://shop.example:99999/", ""},
      {"https://shop.example:0/", ""},
      {"https://shop.example:8x/", ""},
      {"", ""},
  };
  for (const auto& [address, site] : cases) EXPECT_EQ(chat::exact_site(address), site) << address;
}

// The host the tab reports may carry a port, a final dot or capitals. It is reduced to its plain
// form before it is compared with the address, and the page keeps that form without the port.
TEST_F(BrowserOpsTest, InspectComparesTheNormalHost) {
  struct Case {
    std::string url, host;
    std::string want;  // the page's host; empty: refused as another host
  };
  // "bank.test" is accepted for an address on port 8443, since the port plays no part in the
  // match. A malformed port such as "bank.test:" or "bank.test:1:2" is refused even though the
  // name agrees.
  const std::vector<Case> cases = {
      {"https://bank.test:8443/login", "bank.test:8443", "bank.test"},
      {"https://bank.test:8443/login", "bank.test", "bank.test"},
      {"https://bank.test./login", "bank.test.", "bank.test"},
      {"https://Bank.Test/", "BANK.test:443", "bank.test"},
      {"https://[::1]:8443/", "[::1]:8443", "[::1]"},
      {"https://bank.test/", "bank.test:", ""},
      {"https://bank.test/", "bank.test:x", ""},
      {"https://bank.test:8443/", "evil.test:8443", ""},
      {"https://bank.test/", "bank.test:1:2", ""},
      // A browser ends the host at "\": this tab is on evil.test.
      {"https://evil.test\\@bank.test/", "bank.test", ""},
      {"https://evil.test\\@bank.test/", "evil.test", "evil.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.host);
    answer("inspect", {{"url", c.url}, {"host", c.host}});
    auto page = chat::inspect_page(req);
    if (c.want.empty()) {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error(), chat::kHostMismatch);
      continue;
    }
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->host, c.want);
    // The stored address must split to the same host, so that code reading the address later
    // cannot arrive at a different host from the one checked here.
    EXPECT_EQ(vault_core::urls::split_url(page->url).first, c.want);
  }
}

TEST_F(BrowserOpsTest, InspectRefusals) {
  struct Case {
    Json result;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"url", "http://example.com/"}}, std::string(chat::kNotHttps)},
      {{{"title", "no address"}}, std::string(chat::kNotHttps)},
      {{{"url", 5}}, std::string(chat::kNotHttps)},
      {"https://example.com/", std::string(chat::kNotHttps)},
      {{{"url", "HTTPS://example.com/"}}, std::string(chat::kNotHttps)},
      // A tab that names another host than its address is not believed.
      {{{"url", "https://evil.test/"}, {"host", "bank.example.com"}}, std::string(chat::kHostMismatch)},
  };
  for (const auto& c : cases) {
    answer("inspect", c.result);
    auto page = chat::inspect_page(req);
    ASSERT_FALSE(page) << c.result.dump();
    EXPECT_EQ(page.error(), c.error) << c.result.dump();
  }
  // Here the agent answers that the operation itself failed, which has its own error, apart from
  // those for an unsuitable page.
  agent.control({{"op", "browser_answer"}, {"browserOp", "inspect"}, {"answer", {{"ok", false}}}});
  EXPECT_EQ(chat::inspect_page(req).error(), chat::kBrowserRefused);

  // An empty and an unset runtimeId are both refused before anything is sent, so the log must not
  // grow.
  const auto sent = ops().size();
  req.runtimeId = "";
  EXPECT_EQ(chat::inspect_page(req).error(), chat::kNoBrowser);
  req.runtimeId.reset();
  EXPECT_EQ(chat::inspect_page(req).error(), chat::kNoBrowser);
  EXPECT_EQ(ops().size(), sent);
}

TEST_F(BrowserOpsTest, FillSendsItemsAndFocusHostsAndReadsTheCount) {
  chat::PageInfo page{"https://shop.example.com/pay", "shop.example.com", "example.com", "Pay", 4, "shop.example.com"};
  // fill_page inspects the tab again before it fills, so an answer matching `page` has to be in
  // place.
  answer("inspect", {{"url", "https://shop.example.com/pay"}, {"tabId", 4}});
  // Only a non-negative whole number is taken as the count. A negative, fractional or missing
  // count and a null result all read as 0, and the fill still succeeds.
  const std::vector<std::pair<Json, std::uint64_t>> answers = {
      {{{"filled", 2}}, 2}, {{{"filled", -1}}, 0}, {{{"filled", 1.5}}, 0}, {Json::object(), 0}, {nullptr, 0}};
  for (const auto& [result, want] : answers) {
    answer("fill", result);
    auto filled = chat::fill_page(req, page, Json::array({{{"ref", "e1"}, {"value", "v"}}}), false);
    ASSERT_TRUE(filled) << filled.error();
    EXPECT_EQ(*filled, want) << result.dump();
  }
  // The fill follows its inspection, so the last logged operation is the fill. It carries the
  // host, tab and origin, and allowFocused is left out when false.
  auto sent = ops().back()["op"];
  EXPECT_EQ(sent["host"], "shop.example.com");
  EXPECT_EQ(sent["tabId"], 4);
  EXPECT_EQ(sent["origin"], "https://shop.example.com");
  EXPECT_FALSE(sent.contains("allowFocused"));

  ASSERT_TRUE(chat::fill_page(req, page, Json::array({{{"focused", true}, {"value", "4111"}}}), true, {"stripe.com"}));
  auto last = ops().back();
  EXPECT_EQ(last["runtimeId"], "rt-1");
  EXPECT_EQ(last["op"]["allowFocused"], true);
  // The page's own host comes first, followed by the extra hosts the caller passed.
  EXPECT_EQ(last["op"]["focusHosts"], Json::array({"shop.example.com", "stripe.com"}));
  EXPECT_EQ(last["op"]["items"][0]["value"], "4111");
}

TEST_F(BrowserOpsTest, FillAndReadSendNothingOnceTheTabLeftTheOriginOrTab) {
  chat::PageInfo page{"https://shop.example.com/pay", "shop.example.com", "example.com", "Pay", 4, "shop.example.com"};
  // These answers would succeed if they were asked for, so an operation wrongly sent would show up
  // as a missing error.
  answer("fill", {{"filled", 1}});
  answer("read", {{"values", {{"n", "4111"}}}});
  // The cases change one thing each: scheme, port, tab and host. The last host shares the base
  // domain example.com with the page and is still refused, so the full host decides.
  const std::vector<std::pair<Json, std::string_view>> tabs = {
      {{{"url", "http://shop.example.com/pay"}, {"tabId", 4}}, chat::kNotHttps},
      {{{"url", "https://shop.example.com:8443/pay"}, {"tabId", 4}}, chat::kTabMoved},
      {{{"url", "https://shop.example.com/pay"}, {"tabId", 5}}, chat::kTabMoved},
      {{{"url", "https://evil.example.com/pay"}, {"tabId", 4}}, chat::kTabMoved},
  };
  for (const auto& [tab, text] : tabs) {
    answer("inspect", tab);
    EXPECT_EQ(chat::fill_page(req, page, Json::array({{{"ref", "n"}, {"value", "4111"}}}), false).error(), text) << tab.dump();
    EXPECT_EQ(chat::read_page(req, page, {"n"}).error(), text) << tab.dump();
  }
  // Neither a fill nor a read may appear in the log: the check has to come before any value
  // leaves.
  for (const auto& op : ops()) EXPECT_EQ(op["op"]["op"], "inspect") << op.dump();
}

TEST_F(BrowserOpsTest, ReadNamesTheFirstRefWithoutAValue) {
  chat::PageInfo page{"https://example.com/", "example.com", "example.com", "", 0, "example.com"};
  answer("inspect", {{"url", "https://example.com/"}});
  answer("read", {{"values", {{"pw", "hunter22"}, {"user", "ann"}}}});
  // Only the first two refs are sent and answered; the third is dropped without an error.
  auto both = chat::read_page(req, page, {"pw", "user", "third"});
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(std::string_view(both->at("pw")), "hunter22");
  EXPECT_EQ(both->size(), 2u);
  EXPECT_EQ(ops().back()["op"]["refs"], Json::array({"pw", "user"}));

  // A value that is not a string counts as not read, so 3 for "user" fails the whole read and no
  // partial result comes back.
  answer("read", {{"values", {{"pw", "hunter22"}, {"user", 3}}}});
  EXPECT_EQ(chat::read_page(req, page, {"pw", "user"}).error(), "Telvar for Chrome did not read user.");
  answer("read", {{"values", {{"user", "ann"}}}});
  EXPECT_EQ(chat::read_page(req, page, {"pw", "user"}).error(), "Telvar for Chrome did not read pw.");
  // When "values" is not an object, none of the refs has a value and the error names the first.
  answer("read", {{"values", "none"}});
  EXPECT_EQ(chat::read_page(req, page, {"pw"}).error(), "Telvar for Chrome did not read pw.");
}

TEST_F(BrowserOpsTest, CacheReusesAnInspectionForThreeSecondsAndForgetsIt) {
  answer("inspect", {{"url", "https://example.com/"}});
  // This test sends no operation other than "inspect", so the length of the log is the number of
  // inspections.
  auto inspects = [&] { return ops().size(); };
  ASSERT_TRUE(chat::request_page_info(req));
  // At an age of 2'999 ms the entry is still used; one more millisecond makes it 3'000 and brings
  // a second inspection.
  uptime += 2'999;
  ASSERT_TRUE(chat::request_page_info(req));
  EXPECT_EQ(inspects(), 1u);
  uptime += 1;
  ASSERT_TRUE(chat::request_page_info(req));
  EXPECT_EQ(inspects(), 2u);

  // A failed inspection is cached too, and forgetting drops it.
  answer("inspect", {{"url", "http://example.com/"}});
  // Entries are dropped by request id. Without this call the successful inspection would still be
  // fresh and hide the new answer.
  chat::forget_page_info("r1");
  EXPECT_EQ(chat::request_page_info(req).error(), chat::kNotHttps);
  EXPECT_EQ(chat::request_page_info(req).error(), chat::kNotHttps);
  EXPECT_EQ(inspects(), 3u);

  // A clock that went back counts as fresh.
  uptime -= 10'000;
  EXPECT_EQ(chat::request_page_info(req).error(), chat::kNotHttps);
  EXPECT_EQ(inspects(), 3u);

  // These actions get an error with empty text and cause no inspection. The different request id
  // keeps the failure cached for r1 from answering in their place.
  for (const char* action : {"session", "new_card", "dance"}) {
    auto other = req;
    other.requestId = "r2";
    other.action = action;
    auto r = chat::request_page_info(other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "") << action;
  }
  EXPECT_EQ(inspects(), 3u);
}

}  // namespace

}  // namespace browser_ops_test
