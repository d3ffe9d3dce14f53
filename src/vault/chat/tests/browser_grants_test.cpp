// Approved browser sessions: coverage, the per-minute use limit, pruning,
// replacement per chat, the use text, and the screen-lock probe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vault/chat/browser_grants.hpp"

namespace browser_grants_test {

namespace {

using namespace vault;

// The grants live in global state, so each test begins and ends with a reset. The clock handed to
// the code reads the fixture's `now`, which lets a test move time by assigning to it.
class GrantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chat::reset_browser_grants_for_tests();
    chat::set_browser_clock([this] { return now; });
  }
  void TearDown() override { chat::reset_browser_grants_for_tests(); }

  // Builds a session for two sites and two capabilities; without `until` it is open-ended.
  static chat::BrowserGrant grant(std::string id, std::string chat, std::optional<std::uint64_t> until = std::nullopt) {
    chat::BrowserGrant g;
    g.id = std::move(id);
    g.chatId = std::move(chat);
    g.until = until;
    g.sites = {"example.com", "shop.test"};
    g.actions = {"fill", "create"};
    return g;
  }

  std::uint64_t now = 1'000'000;
};

TEST_F(GrantsTest, CoversOnlyItsChatCapabilityAndSite) {
  chat::approve_browser_grant(grant("g1", "chat-a"));
  EXPECT_EQ(chat::find_session_grant("chat-a", "fill", "example.com"), "g1");
  EXPECT_EQ(chat::find_session_grant("chat-a", "create", "shop.test"), "g1");
  EXPECT_FALSE(chat::find_session_grant("chat-b", "fill", "example.com"));
  EXPECT_FALSE(chat::find_session_grant("chat-a", "keys", "example.com"));
  // Sites are compared exactly: a grant for example.com does not reach its subdomain
  // login.example.com.
  EXPECT_FALSE(chat::find_session_grant("chat-a", "fill", "login.example.com"));
  EXPECT_FALSE(chat::find_session_grant("chat-a", "fill", "other.com"));
}

// The uses fall at start, start + 500 and so on up to start + 29'500, so all sixty lie within one
// minute when the loop ends at start + 30'000.
TEST_F(GrantsTest, SixtyUsesInSixtySecondsStopCoverageUntilTheOldestAges) {
  chat::approve_browser_grant(grant("g1", "chat-a"));
  const auto start = now;
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(chat::find_session_grant("chat-a", "fill", "example.com"), "g1") << i;
    chat::record_grant_use("g1", "fill on example.com");
    now += 500;
  }
  EXPECT_FALSE(chat::find_session_grant("chat-a", "fill", "example.com"));
  // The first use is 59'999 ms old and still counts, which keeps the total at sixty.
  now = start + 59'999;
  EXPECT_FALSE(chat::find_session_grant("chat-a", "fill", "example.com"));
  // One use leaves the window, 59 remain, and the session covers again.
  now = start + 60'000;  // the first use is now 60 s old
  EXPECT_EQ(chat::find_session_grant("chat-a", "fill", "example.com"), "g1");
  auto rows = chat::browser_grant_rows(chat::browser_grants_snapshot());
  // The row shows the total number of uses, which does not shrink as uses age out of the window.
  EXPECT_EQ(rows[0]["uses"], 60);
  EXPECT_EQ(rows[0]["last"], "fill on example.com");
}

TEST_F(GrantsTest, UsesCountPerSession) {
  chat::approve_browser_grant(grant("g1", "chat-a"));
  chat::approve_browser_grant(grant("g2", "chat-b"));
  // All sixty uses fall at the same instant, which fills g1's limit; g2 must keep its own count.
  for (int i = 0; i < 60; ++i) chat::record_grant_use("g1", "x");
  EXPECT_FALSE(chat::find_session_grant("chat-a", "fill", "example.com"));
  EXPECT_EQ(chat::find_session_grant("chat-b", "fill", "example.com"), "g2");
}

TEST_F(GrantsTest, PruneDropsEndedSessionsAndKeepsOpenEnded) {
  // The end is exclusive: a session whose `until` equals the present time is over, while one
  // ending a millisecond later is still listed.
  chat::approve_browser_grant(grant("ends-now", "a", now));
  chat::approve_browser_grant(grant("later", "b", now + 1));
  chat::approve_browser_grant(grant("forever", "c"));
  EXPECT_TRUE(chat::has_browser_grants());
  auto left = chat::browser_grants_snapshot();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, "later");
  EXPECT_EQ(left[1].id, "forever");
  // Far past the end of "later", only the open-ended session is left, and its row gives `until` as
  // JSON null.
  now += 100'000'000;
  EXPECT_TRUE(chat::has_browser_grants());
  ASSERT_EQ(chat::browser_grants_snapshot().size(), 1u);
  EXPECT_EQ(chat::browser_grant_rows(chat::browser_grants_snapshot())[0]["until"], nullptr);
  chat::remove_browser_grant("forever");
  EXPECT_FALSE(chat::has_browser_grants());
}

// The new session is appended and does not take over the old one's place: g1, g2 and then g3 for
// g1's chat leaves g2, g3.
TEST_F(GrantsTest, ApprovingAgainForAChatReplacesItsSessionAtTheEnd) {
  chat::approve_browser_grant(grant("g1", "chat-a"));
  chat::approve_browser_grant(grant("g2", "chat-b"));
  chat::approve_browser_grant(grant("g3", "chat-a"));
  auto list = chat::browser_grants_snapshot();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "g2");
  EXPECT_EQ(list[1].id, "g3");
}

TEST_F(GrantsTest, UseTextKeepsWholeCharacters) {
  chat::approve_browser_grant(grant("g1", "chat-a"));
  std::string text;
  // Each é takes two bytes, so the text is 400 bytes long. The 320 bytes kept are 160 complete
  // characters.
  for (int i = 0; i < 200; ++i) text += "\xC3\xA9";  // é
  chat::record_grant_use("g1", text);
  auto last = chat::browser_grants_snapshot()[0].last;
  EXPECT_EQ(last.size(), 320u);
  EXPECT_EQ(last, text.substr(0, 320));
  // A use of an unknown id is dropped without touching g1, whose count stays at one.
  chat::record_grant_use("unknown", "nothing");
  EXPECT_EQ(chat::browser_grants_snapshot()[0].uses, 1u);
}

TEST_F(GrantsTest, KnownActionsAndCapabilities) {
  // Unknown actions are dropped and the order of the rest is kept. Names are case-sensitive, so
  // "Fill" goes, and "session" is not something a grant can hold.
  EXPECT_EQ(chat::retain_known_grant_actions({"fill", "paint", "keys"}), (std::vector<std::string>{"fill", "keys"}));
  EXPECT_TRUE(chat::retain_known_grant_actions({"Fill", "session"}).empty());
  // Several actions can need the same capability: "generate" and "save_login" both come under
  // "create". An action mapped to nullopt has no capability that could cover it.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> table = {
      {"fill", "fill"},       {"generate", "create"},     {"save_login", "create"}, {"save_key", "keys"},
      {"new_card", "new_cards"}, {"fill_card", "cards"}, {"session", std::nullopt}, {"other", std::nullopt}};
  for (const auto& [action, cap] : table) EXPECT_EQ(chat::grant_capability(action), cap) << action;
}

// The probe leans towards locked when there is no dictionary at all, but an empty dictionary means
// unlocked. Either key is enough to lock: screen locked true, or on console false.
TEST_F(GrantsTest, ScreenLockProbe) {
  using vault_native::Dictionary;
  EXPECT_TRUE(chat::session_screen_locked(std::nullopt));
  EXPECT_TRUE(chat::session_screen_locked(Dictionary{{std::string(chat::kScreenLockedKey), true}}));
  EXPECT_TRUE(chat::session_screen_locked(Dictionary{{std::string(chat::kOnConsoleKey), false}}));
  EXPECT_FALSE(chat::session_screen_locked(Dictionary{}));
  // A value that is not a boolean does not count as locked, even under the right key.
  EXPECT_FALSE(chat::session_screen_locked(Dictionary{{std::string(chat::kScreenLockedKey), std::string("yes")}}));
  EXPECT_FALSE(chat::session_screen_locked(
      Dictionary{{std::string(chat::kScreenLockedKey), false}, {std::string(chat::kOnConsoleKey), true}}));
}

}  // namespace

}  // namespace browser_grants_test
