// Website-rule checks and the report views through the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>

#include "unlocked_app.hpp"

namespace report_commands_test {

namespace {

using test_support::UnlockedApp;
using Json = vault::Json;
using vault_core::item::Kind;

// Makes a change with neither an item id nor the delete flag set, which save() turns into a new
// item. The deletion below starts from the same helper and sets those two members afterwards.
vault::sync::ItemChange item(const std::string& vault, Kind kind, std::vector<std::pair<std::string, std::string>> fields) {
  vault::sync::ItemChange c;
  c.vault = vault;
  c.kind = kind;
  // The text is wrapped in a SecureString, and the second half of the pair stays empty for these
  // plain fields.
  for (auto& [k, v] : fields) c.fields.emplace(k, std::pair{vault_core::SecureString(v), std::nullopt});
  return c;
}

// Adds nothing to UnlockedApp; it gives these tests a suite name of their own.
class ReportCommands : public UnlockedApp {};

// No vault is installed anywhere in this test, so the rows run locked, and the vault_url_test call
// at the end shows the contrast: that command needs the vault.
TEST_F(ReportCommands, UrlCheckRows) {
  struct Case {
    Json rules;
    const char* url;
    // The full answer expected, except that a problem row carries its index without the message.
    Json answer;
  };
  const Json apple = {{"match", "domain"}, {"pattern", "apple.com"}};
  const Case cases[] = {
      {Json::array(), "https://apple.com", {{"fill", nullptr}, {"problems", Json::array()}, {"alsoFillsOn", Json::array()}}},
      {Json::array({apple}), "https://www.apple.com/x", {{"fill", "direct"}, {"problems", Json::array()}, {"alsoFillsOn", {"icloud.com"}}}},
      {Json::array({apple}), "https://icloud.com", {{"fill", "group"}, {"problems", Json::array()}, {"alsoFillsOn", {"icloud.com"}}}},
      // A blank address fills nothing; problems are still given. The first
      // host rule has a blank pattern, so there is no site to share with.
      {{{{"match", "regex"}, {"pattern", "("}}, {{"match", "starts"}, {"pattern", "https://x.test"}},
        {{"match", "host"}, {"pattern", "  "}}, apple},
       "   ",
       {{"fill", nullptr}, {"problems", {{{"index", 0}}, {{"index", 2}}}}, {"alsoFillsOn", Json::array()}}},
      // A rule with a problem still takes part, and a "starts" rule is passed over for the site.
      {{{{"match", "starts"}, {"pattern", "https://x.test"}}, {{"match", "regex"}, {"pattern", "("}}, apple},
       "https://x.test/login",
       {{"fill", "direct"}, {"problems", {{{"index", 1}}}}, {"alsoFillsOn", {"icloud.com"}}}},
      {Json::array({apple}), "https://example.test", {{"fill", nullptr}, {"problems", Json::array()}, {"alsoFillsOn", {"icloud.com"}}}},
  };
  // Works while the vault is locked.
  for (const auto& c : cases) {
    auto got = ok("vault_url_check", {{"rules", c.rules}, {"url", c.url}});
    // The message must be there, but its wording is not pinned: it is checked for text and then
    // erased, so {"index": 0, "problem": "..."} compares as {"index": 0}. The loop needs the
    // reference, or the erase would change a copy.
    for (auto& p : got["problems"]) {
      EXPECT_FALSE(p["problem"].get<std::string>().empty());
      p.erase("problem");
    }
    // Whole objects are compared, so an unexpected extra key in the answer fails the row too.
    EXPECT_EQ(got, c.answer) << c.rules << " " << c.url;
  }
  // An unknown kind of match is an error of the whole call, unlike the broken regex above, which
  // comes back as a problem row.
  EXPECT_FALSE(call("vault_url_check", {{"rules", {{{"match", "nope"}}}}, {"url", "x"}}).first);
  EXPECT_EQ(call("vault_url_test", {{"url", "https://apple.com"}}), fails("The vault is locked."));
}

TEST_F(ReportCommands, ViewsOverAFixtureVault) {
  // These three calls have to come before install(), since afterwards the same commands answer
  // with data.
  EXPECT_EQ(call("vault_security", Json::object()), fails("The vault is locked."));
  EXPECT_EQ(call("vault_duplicates", Json::object()), fails("The vault is locked."));
  EXPECT_EQ(call("vault_timeline", {{"vault", "a1"}, {"id", "x"}}), fails("The vault is locked."));

  install(fresh({{"a1", "Personal"}, {"b2", "Work"}}));
  // Two logins share this password, so they can be found as reused while the login with 123456 is
  // the one found as weak.
  const std::string strong = "Vq7#mZ2!pL9$wR4@xT6&";
  auto ids = save({item("a1", Kind::Login, {{"title", "Apple"}, {"username", "ann"}, {"password", "123456"},
                                            {"urls", "apple.com"}}),
                   item("a1", Kind::Login, {{"title", "Apple again"}, {"username", "ann"}, {"password", strong},
                                            {"urls", "www.apple.com"}}),
                   item("a1", Kind::Login, {{"title", "Cloud"}, {"username", "bo"}, {"password", strong},
                                            {"urls", "icloud.com"}}),
                   item("a1", Kind::Note, {{"title", "Note"}, {"urls", "apple.com"}}),
                   item("b2", Kind::Login, {{"title", "Old apple"}, {"username", "ann"}, {"password", "x"},
                                            {"urls", "apple.com"}})});
  // The ids come back in the order of the changes. ids[3], the note, gets no name: it has the
  // address apple.com, but the exact comparison of matches below leaves no room for it.
  const std::string weak = ids[0], again = ids[1], cloud = ids[2], old = ids[4];
  auto del = item("b2", Kind::Login, {{"title", "Old apple"}, {"username", "ann"}, {"password", "x"}, {"urls", "apple.com"}});
  // With the id of the saved login the change applies to that item instead of making another. It
  // also gives the item its second event for the timeline at the end.
  del.item = old;
  del.del = true;
  save({std::move(del)});

  // Only live logins, in vault and item order; group fills are marked.
  auto matches = ok("vault_url_test", {{"url", "https://apple.com/"}})["matches"];
  Json expected = Json::array();
  for (const auto& [id, title, fill] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {weak, "Apple", "direct"}, {again, "Apple again", "direct"}, {cloud, "Cloud", "group"}}) {
    expected.push_back({{"vault", "a1"}, {"id", id}, {"title", title}, {"fill", fill}});
  }
  // The ids are known only after the save, so the expected rows cannot be written down in their
  // final order and are sorted by id here.
  std::sort(expected.begin(), expected.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
  EXPECT_EQ(matches, expected);
  // An address that matches nothing gives an empty array, not null or an error.
  EXPECT_EQ(ok("vault_url_test", {{"url", "nothing"}})["matches"], Json::array());

  // Security: the weak password is found, reuse of the strong one too; the
  // deleted login counts for nothing. No arguments equal the defaults.
  auto findings = ok("vault_security")["findings"];
  EXPECT_EQ(findings, ok("vault_security", {{"args", nullptr}})["findings"]);
  EXPECT_EQ(findings, ok("vault_security", {{"args", {{"noTotp", false}}}})["findings"]);
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& f : findings) {
    // Pins the shape of a finding to exactly four keys, so adding one to the answer means changing
    // this test.
    EXPECT_EQ(f.size(), 4u) << f;
    seen.emplace(f["id"], f["level"]);
  }
  EXPECT_TRUE(seen.contains({weak, "weak"}));
  EXPECT_TRUE(seen.contains({again, "reused"}));
  EXPECT_TRUE(seen.contains({cloud, "reused"}));
  // The set holds pairs of id and level, so this rules out the deleted login at any level.
  for (const auto& [id, level] : seen) EXPECT_NE(id, old);
  std::size_t no_totp = 0;
  const auto with_totp = ok("vault_security", {{"args", {{"noTotp", true}}}});
  for (const auto& f : with_totp["findings"]) no_totp += f["level"] == "noTotp";
  // Three are the live logins Apple, Apple again and Cloud, none of which was saved with a
  // one-time code. The note and the deleted login are not counted.
  EXPECT_EQ(no_totp, 3u);

  // Duplicates: the two live "ann" logins of apple.com in one vault.
  auto groups = ok("vault_duplicates")["groups"];
  // Cloud shares its password with Apple again, but its user is "bo" and it forms no group with
  // it.
  ASSERT_EQ(groups.size(), 1u);
  // Collected in a set because the order inside a group does not matter here.
  std::set<std::string> members;
  for (const auto& r : groups[0]) {
    EXPECT_EQ(r["vault"], "a1");
    members.insert(r["title"].get<std::string>());
  }
  EXPECT_EQ(members, (std::set<std::string>{"Apple", "Apple again"}));

  // Timeline: newest first, with the device's label.
  auto events = ok("vault_timeline", {{"vault", "b2"}, {"id", old}})["events"];
  // One save and one deletion make two events. The assert ends the test on another count, before
  // the indexes below are used.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["kind"], "deleted");
  EXPECT_EQ(events[1]["kind"], "created");
  EXPECT_EQ(events[0]["deviceLabel"], "Test computer");
  EXPECT_EQ(events[1]["device"], "de-1");
  // An unknown id is not an error: the call succeeds with an empty list.
  EXPECT_EQ(ok("vault_timeline", {{"vault", "b2"}, {"id", "missing"}}), (Json{{"events", Json::array()}}));
}

}  // namespace

}  // namespace report_commands_test
