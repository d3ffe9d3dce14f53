// Browser vault settings through the dispatcher, and the approval banner's
// view of pending browser requests.
#include <gtest/gtest.h>

#include "unlocked_app.hpp"
#include "vault/chat/browser_view.hpp"
#include "vault/sync/prefs_item.hpp"

namespace browser_settings_test {

namespace {

using test_support::UnlockedApp;
using vault::Json;

// Every test starts with an open set of two vaults, "a1" first and "b2" second; the base SetUp
// runs before the install.
class BrowserSettingsTest : public UnlockedApp {
 protected:
  void SetUp() override {
    UnlockedApp::SetUp();
    install(fresh({{"a1", "Personal"}, {"b2", "Work"}}));
  }
};

TEST_F(BrowserSettingsTest, ChoicesAreStoredAndClearedWithoutTouchingTheSiteLists) {
  with_vault([](vault::state::UnlockedVault& v) {
    // The site lists are seeded directly in the stored prefs, since the set calls below pass only
    // vault choices and must leave the lists as they were.
    auto prefs = vault::sync::load_prefs(v);
    vault::records::BrowserSettings browser;
    browser.neverSave = {"bank.test"};
    browser.neverShow = {"news.test"};
    browser.keysVault = "b2";
    prefs.browser = browser;
    ASSERT_TRUE(vault::sync::save_prefs(v, prefs));
  });
  auto view = ok("vault_browser_settings");
  EXPECT_EQ(view["keysVault"], "b2");
  EXPECT_EQ(view["loginsVault"], nullptr);
  // The top-level entries hold the stored choices, null when unset, while "resolved" holds the
  // vault in effect; a stored choice of "b2" resolves to itself.
  EXPECT_EQ(view["resolved"]["keys"], "b2");
  ASSERT_EQ(view["vaults"].size(), 2u);
  EXPECT_EQ(view["vaults"][0].size(), 3u);
  EXPECT_EQ(view["vaults"][0]["shared"], false);

  // An empty string clears a choice, so keysVault goes from "b2" to null while the same call
  // stores the two others. The answer is only null, so the effect has to be read back.
  EXPECT_EQ(ok("vault_browser_settings_set", {{"loginsVault", "b2"}, {"keysVault", ""}, {"walletVault", "a1"}}),
            nullptr);
  view = ok("vault_browser_settings");
  EXPECT_EQ(view["loginsVault"], "b2");
  EXPECT_EQ(view["keysVault"], nullptr);
  EXPECT_EQ(view["walletVault"], "a1");
  EXPECT_EQ(view["neverSave"], Json::array({"bank.test"}));
  EXPECT_EQ(view["neverShow"], Json::array({"news.test"}));

  // A choice left out is cleared, not kept: the empty object drops loginsVault "b2" and
  // walletVault "a1", yet neverSave survives.
  EXPECT_EQ(ok("vault_browser_settings_set", Json::object()), nullptr);
  view = ok("vault_browser_settings");
  EXPECT_EQ(view["loginsVault"], nullptr);
  EXPECT_EQ(view["walletVault"], nullptr);
  // With no choice stored, keys and logins fall back to the same vault, whichever it is.
  EXPECT_EQ(view["resolved"]["keys"], view["resolved"]["logins"]);
  EXPECT_EQ(view["neverSave"], Json::array({"bank.test"}));

  vault::state::lock_vault();
  EXPECT_EQ(call("vault_browser_settings", Json::object()), fails("The vault is locked."));
  EXPECT_EQ(call("vault_browser_settings_set", Json::object()), fails("The vault is locked."));
}

TEST_F(BrowserSettingsTest, PendingRequestViewByAction) {
  auto example = test_support::login("a1", "Example", "ann", "pw-1");
  example.fields.emplace("urls", std::pair{vault_core::SecureString("example.com"), std::nullopt});
  // The field is erased so that the record has no password entry at all, which is what keeps it
  // out of the candidates below.
  auto no_password = test_support::login("a1", "Example user only", "ann", "");
  no_password.fields.erase("password");
  no_password.fields.emplace("urls", std::pair{vault_core::SecureString("example.com"), std::nullopt});
  save({std::move(example), std::move(no_password)});
  const vault::chat::PageInfo page{"https://www.example.com/login", "www.example.com", "example.com", "Sign in", 2, "www.example.com"};

  vault::records::FillReq fill;
  // No action is set, so the view's "fill" is the record's default. Asking for both a username and
  // a password rules out the login without one.
  fill.requestId = "r1";
  fill.chatTitle = "Plan trip";
  fill.usernameRef = "u";
  fill.passwordRef = "p";
  vault::records::FillReq session;
  session.action = "session";
  // The view reduces addresses to hosts, drops repeats and sorts: three entries become "a.test"
  // and "b.example.org".
  session.sites = {"https://b.example.org/", "a.test", "a.test"};

  with_vault([&](vault::state::UnlockedVault& v) {
    auto view = vault::chat::pending_request_view(v, fill, page);
    EXPECT_EQ(view["action"], "fill");
    EXPECT_EQ(view["page"]["host"], "www.example.com");
    ASSERT_EQ(view["candidates"].size(), 1u);  // only the login holding both fields
    EXPECT_EQ(view["candidates"][0]["title"], "Example");
    EXPECT_EQ(view["vaults"].size(), 2u);
    EXPECT_TRUE(view.contains("defaults"));

    // When the page could not be read, its error text takes the place of both the page and the
    // candidates.
    auto failed = vault::chat::pending_request_view(v, fill, std::unexpected(std::string(vault::chat::kNotHttps)));
    EXPECT_EQ(failed["pageError"], vault::chat::kNotHttps);
    EXPECT_FALSE(failed.contains("candidates"));
    EXPECT_FALSE(failed.contains("page"));

    auto s = vault::chat::pending_request_view(v, session, std::unexpected(std::string()));
    EXPECT_EQ(s["sites"], Json::array({"a.test", "b.example.org"}));
    // The request sets no hours, so 8 is the default.
    EXPECT_EQ(s["hours"], 8);
    EXPECT_FALSE(s.contains("page"));
    EXPECT_FALSE(s.contains("pageError"));
    EXPECT_EQ(s["cardPart"], nullptr);
  });
}

}  // namespace

}  // namespace browser_settings_test
