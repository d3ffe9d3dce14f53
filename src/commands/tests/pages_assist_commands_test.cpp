// Pages offered for saving and the merge-suggestion assistant through the
// dispatcher, with the development agent scripting pages and the model.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "unlocked_app.hpp"
#include "vault/items/assist.hpp"
#include "vault/items/pages.hpp"

namespace pages_assist_commands_test {

namespace {

using test_support::UnlockedApp;
using Json = vault::Json;

// Starts from a complete login and takes its username and password out, so an entry holds just the
// fields a test names. Without that, every entry would share "ann" and "pw", and the prompt's
// comparisons and the null username below would come out differently.
vault::sync::ItemChange entry(const std::string& title, std::vector<std::pair<std::string, std::string>> more) {
  auto c = test_support::login("a1", title, "ann", "pw");
  c.fields.erase("username");
  c.fields.erase("password");
  // A name given twice keeps the last value, and a name the login already has is replaced.
  for (auto& [name, value] : more) c.fields.insert_or_assign(name, std::pair{vault_core::SecureString(value), std::nullopt});
  return c;
}

class PagesAssistCommands : public UnlockedApp {
 protected:
  void SetUp() override {
    UnlockedApp::SetUp();
    install(fresh({{"a1", "Personal"}}));
  }
  // Turns the view's list of name and value pairs into one object, so a test can look up a field
  // or compare the whole item whatever the order of the list.
  Json item_fields(const std::string& id) {
    Json out = Json::object();
    const Json view = ok("vault_item", {{"vault", "a1"}, {"id", id}});
    for (const auto& f : view["fields"]) out[f["name"]] = f["value"];
    return out;
  }
  // Asks the agent, not the app, so it shows whether handling a page really reached the agent. A
  // page not in the queue gives "", which cannot be mistaken for "done".
  std::string page_state(const std::string& id) {
    const Json queue = agent.control({{"op", "queue"}, {"kind", "page"}});
    for (const auto& q : queue["items"]) {
      if (q["id"] == id) return q["state"];
    }
    return "";
  }
  // Gives the day the prompt should show for an item, taken from the list so that the test does
  // not depend on when it runs. An item not listed gives "".
  std::string changed_date(const std::string& id) {
    const Json list = ok("vault_list");
    for (const auto& row : list["items"]) {
      if (row["id"] != id) continue;
      // The list counts milliseconds and gmtime_r takes seconds: 1700000000000 becomes 1700000000,
      // which is 2023-11-14 in UTC. Local time could give the neighbouring day.
      const std::time_t s = row["updated"].get<std::uint64_t>() / 1000;
      std::tm tm{};
      ::gmtime_r(&s, &tm);
      return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    }
    return "";
  }
};

}  // namespace

TEST_F(PagesAssistCommands, AssistantPromptHoldsOnlyMetadata) {
  const auto ids = save({entry("Mail", {{"username", "ann"}, {"password", "pw-1"}, {"urls", "mail.example.com"}}),
                         entry("Mail old", {{"username", "ann"}, {"password", "pw-1"}, {"notes", ""}}),
                         entry("Mail new", {{"password", "pw-2"}, {"totp", "JBFHX9CSUMMI2IFV"}})});
  // Pins the length of the instruction, so a change to its text has to be made here too.
  EXPECT_EQ(vault::items::kAssistInstruction.size(), 569u);

  const Json preview = ok("vault_assist_preview", {{"vault", "a1"}, {"ids", {ids[0], ids[1], ids[2]}}});
  EXPECT_EQ(preview["system"], vault::items::kAssistInstruction);
  // Each password is compared with the entries before it: entry 2 repeats pw-1, entry 3 differs
  // from both. The empty notes of entry 2 is missing from its fields line but still counts as
  // differing. The address appears on the websites line alone, and the totp by name without its
  // value.
  const std::string expected = fmt::format(
      "Entries to merge:\n"
      "\n1. Mail\n   username: ann\n   websites: mail.example.com\n   last changed: {}\n"
      "   fields: password (hidden), username\n"
      "\n2. Mail old\n   username: ann\n   last changed: {}\n   fields: password (hidden), username\n"
      "   password: same as entry 1\n"
      "\n3. Mail new\n   last changed: {}\n   fields: password (hidden), totp\n"
      "   password: different from entry 1\n   password: different from entry 2\n"
      "\nFields that differ: notes, password, title, totp, username\n",
      changed_date(ids[0]), changed_date(ids[1]), changed_date(ids[2]));
  EXPECT_EQ(preview["prompt"], expected);
  EXPECT_TRUE(preview["prompt"].get<std::string>().find("pw-1") == std::string::npos);

  // The same entry twice is accepted, and with nothing to tell the two apart the list of differing
  // fields reads "none".
  const Json same = ok("vault_assist_preview", {{"vault", "a1"}, {"ids", {ids[0], ids[0]}}});
  EXPECT_NE(same["prompt"].get<std::string>().find("Fields that differ: none\n"), std::string::npos);

  // The limit counts the ids as given, repeats included: one id and eleven are refused, while ten
  // copies of the same id pass.
  std::vector<std::string> eleven(11, ids[0]);
  EXPECT_EQ(call("vault_assist_preview", {{"vault", "a1"}, {"ids", {ids[0]}}}), fails("Pick 2 to 10 entries."));
  EXPECT_EQ(call("vault_assist_preview", {{"vault", "a1"}, {"ids", eleven}}), fails("Pick 2 to 10 entries."));
  EXPECT_TRUE(call("vault_assist_preview", {{"vault", "a1"}, {"ids", std::vector<std::string>(10, ids[0])}}).first);
  EXPECT_EQ(call("vault_assist_preview", {{"vault", "a1"}, {"ids", {ids[0], "gone"}}}), fails("An entry is gone."));
}

TEST_F(PagesAssistCommands, AssistantReadsTheModelsAnswer) {
  const auto ids = save({entry("Mail", {{"username", "ann"}, {"password", "pw-1"}}),
                         entry("Mail old", {{"password", "pw-2"}})});
  const Json two = {ids[0], ids[1]};
  const std::string shown = ok("vault_assist_preview", {{"vault", "a1"}, {"ids", two}})["prompt"];
  // The prompt the user saw goes back with the request, so the app can tell whether the entries
  // still produce it.
  auto send = [&] { return call("vault_assist_send", {{"vault", "a1"}, {"ids", two}, {"shown", shown}}); };

  agent.control({{"op", "assist"},
                 {"text", "Here you go: {\"keep\": 2, \"fields\": {\"password\": 1, \"username\": 0, \"title\": \"1\", "
                          "\"notes\": 2}, \"reason\": \"Newer one.\"} Hope it helps."},
                 {"model", "m-1"}});
  // The JSON is found between the sentences around it. Entry numbers start at 1, so keep 2 is
  // ids[1] and password 1 is ids[0]. The picks for username (0, no such entry) and title (text,
  // not a number) are dropped without failing the answer.
  auto [good, text] = send();
  ASSERT_TRUE(good) << text;
  EXPECT_EQ(Json::parse(text), (Json{{"keep", ids[1]},
                                     {"picks", {{"password", ids[0]}, {"notes", ids[1]}}},
                                     {"reason", "Newer one."},
                                     {"model", "m-1"}}));
  const auto sent = frames("vault_assist");
  ASSERT_EQ(sent.size(), 1u);
  // The frame carries the instruction and the prompt as shown, with no ids or other fields.
  EXPECT_EQ(sent[0], (Json{{"type", "vault_assist"}, {"system", vault::items::kAssistInstruction}, {"prompt", shown}}));

  const std::string long_reason(500, 'r');
  struct Case {
    std::string text;
    Json reason;  // the answered reason, or null when the send fails
    std::string_view error;
  };
  // Two entries were sent, so keep must be the whole number 1 or 2: 1.0, "1" and a missing keep
  // are refused like 3. Braces in the wrong order count as no suggestion, but two objects with
  // words between them count as unreadable. A reason of 500 characters is cut to 400, and a
  // missing one becomes "".
  const std::vector<Case> cases = {
      {"{\"keep\": 1, \"reason\": \"" + long_reason + "\"}", std::string(400, 'r'), {}},
      {"{\"keep\": 1}", "", {}},
      {"I cannot tell.", nullptr, vault::items::kAssistNoSuggestion},
      {"} backwards {", nullptr, vault::items::kAssistNoSuggestion},
      {"{\"keep\": 1} or {\"keep\": 2}", nullptr, vault::items::kAssistUnreadable},
      {"{\"keep\": 0}", nullptr, vault::items::kAssistOutsideList},
      {"{\"keep\": -1}", nullptr, vault::items::kAssistOutsideList},
      {"{\"keep\": 1.0}", nullptr, vault::items::kAssistOutsideList},
      {"{\"keep\": \"1\"}", nullptr, vault::items::kAssistOutsideList},
      {"{\"keep\": 3}", nullptr, vault::items::kAssistOutsideList},
      {"{\"fields\": {}}", nullptr, vault::items::kAssistOutsideList},
  };
  for (const auto& c : cases) {
    agent.control({{"op", "assist"}, {"text", c.text}});
    auto [answered, body] = send();
    // Null marks a send that must fail; the empty reason of the second case is a string, so it
    // takes the other branch.
    if (c.reason.is_null()) {
      EXPECT_EQ(std::pair(answered, body), fails(std::string(c.error))) << c.text;
    } else {
      ASSERT_TRUE(answered) << c.text << ": " << body;
      EXPECT_EQ(Json::parse(body)["reason"], c.reason);
      // An answer without fields still gives an empty object, not null.
      EXPECT_EQ(Json::parse(body)["picks"], Json::object());
    }
  }

  // An entry edited after the preview: nothing more is sent.
  save({[&] {
    auto c = entry("Mail older", {{"password", "pw-2"}});
    // Naming the item makes this a change of the second entry instead of a new one; its new title
    // makes the prompt differ from the one in `shown`.
    c.item = ids[1];
    return c;
  }()});
  // The cases above have sent frames too, so the count is taken here and must stay the same after
  // the refusal.
  const auto before = frames("vault_assist").size();
  EXPECT_EQ(send(), fails(std::string(vault::items::kAssistChanged)));
  EXPECT_EQ(frames("vault_assist").size(), before);

  agent.control({{"op", "fault_add"}, {"kind", "status"}, {"path", "/api/vault/request"}, {"frameType", "vault_assist"},
                 {"status", 504}, {"error", "The server did not answer in time."}, {"times", 1}});
  // Needs a new preview: with the old text the send would stop at the changed entry and never meet
  // the 504, which is answered with the app's own message instead of the server's.
  const std::string fresh_prompt = ok("vault_assist_preview", {{"vault", "a1"}, {"ids", two}})["prompt"];
  EXPECT_EQ(call("vault_assist_send", {{"vault", "a1"}, {"ids", two}, {"shown", fresh_prompt}}),
            fails(std::string(vault::items::kAssistNeedsNewer)));
}

TEST_F(PagesAssistCommands, PagesRankEntriesAndSaveAddresses) {
  EXPECT_EQ(ok("vault_pages"), (Json{{"pages", Json::array()}}));
  // One entry has the page's address, one just a similar title, and two have neither; Other is
  // saved before Bank to show that saving order does not decide their rank.
  const auto ids = save({entry("Example", {{"username", "ann"}, {"urls", "example.com"}}),
                         entry("Other", {}),
                         entry("my example account", {}),
                         entry("Bank", {{"urls", "bank.test"}})});
  agent.control({{"op", "page_add"},
                 {"page", {{"id", "p1"}, {"url", "http://www.example.com/login?next=1"}, {"title", "Sign in"},
                           {"browser", "Firefox"}}}});

  const Json pages = ok("vault_pages");
  ASSERT_EQ(pages["pages"].size(), 1u);
  const Json& row = pages["pages"][0];
  EXPECT_EQ(row["id"], "p1");
  EXPECT_EQ(row["browser"], "Firefox");
  // The parts keep their separators, so joined in order they give the page's address back. Plain
  // http marks it insecure.
  EXPECT_EQ(row["address"], (Json{{"scheme", "http://"}, {"sub", "www."}, {"domain", "example.com"},
                                  {"port", ""}, {"path", "/login?next=1"}, {"insecure", true}}));
  std::vector<std::string> order;
  for (const auto& e : row["entries"]) order.push_back(e["title"]);
  // The entry with the address comes first, then the one whose title contains "example", then the
  // rest by title. The title raises the rank only: that entry's `matches` stays false below.
  EXPECT_EQ(order, (std::vector<std::string>{"Example", "my example account", "Bank", "Other"}));
  EXPECT_EQ(row["entries"][0]["already"], true);
  EXPECT_EQ(row["entries"][0]["sites"], Json::array({"example.com"}));
  EXPECT_EQ(row["entries"][0]["username"], "ann");
  EXPECT_EQ(row["entries"][1]["matches"], false);
  EXPECT_EQ(row["entries"][3]["username"], nullptr);
  EXPECT_EQ(row["entries"][3]["writable"], true);

  // The fragment is there to be dropped: the exact rule saved below ends at next=1.
  const std::string url = "http://www.example.com/login?next=1#top";
  auto add = [&](const std::string& id, const char* scope, bool unrelated) {
    return call("vault_page_add", {{"page", "p1"}, {"url", url}, {"vault", "a1"}, {"item", id}, {"scope", scope},
                                   {"unrelated", unrelated}});
  };
  // The domain rule already there: nothing saved, the page is handled.
  EXPECT_EQ(add(ids[0], "domain", false), (UnlockedApp::Result{true, R"({"added":false})"}));
  // The page counts as handled even though nothing was added, and the adds that follow still work
  // on it.
  EXPECT_EQ(page_state("p1"), "done");
  EXPECT_EQ(add(ids[0], "exact", false), (UnlockedApp::Result{true, R"({"added":true})"}));
  // An exact rule is stored beside the domain rule that already covers the page, one rule to a
  // line.
  EXPECT_EQ(item_fields(ids[0])["urls"], "example.com\nexact http://www.example.com/login?next=1");
  EXPECT_EQ(add(ids[1], "host", false), (UnlockedApp::Result{true, R"({"added":true})"}));
  EXPECT_EQ(item_fields(ids[1])["urls"], "host www.example.com");
  // Bank already has an address of another site, so it needs `unrelated` set; the entry with no
  // address above did not. The unknown scope "anything" is then saved as a plain domain rule.
  EXPECT_EQ(add(ids[3], "anything", false), fails(std::string(vault::items::kEntryForAnotherSite)));
  EXPECT_EQ(add(ids[3], "anything", true), (UnlockedApp::Result{true, R"({"added":true})"}));
  EXPECT_EQ(item_fields(ids[3])["urls"], "bank.test\nexample.com");
  EXPECT_EQ(add("gone", "domain", false), fails(std::string(vault::items::kEntryGone)));
  // An empty address is refused even with `unrelated` set.
  EXPECT_EQ(call("vault_page_add", {{"page", "p1"}, {"url", ""}, {"vault", "a1"}, {"item", ids[1]},
                                    {"scope", "host"}, {"unrelated", true}}),
            fails("empty"));

  // New logins named after the page's site, or its title cut to 120 characters.
  const Json blank = ok("vault_page_new", {{"page", "p2"}, {"url", url}, {"title", "  "}});
  // No vault was named, so the login went into the one vault there is. The title of spaces counts
  // as empty and gives way to the site's domain.
  EXPECT_EQ(blank["vault"], "a1");
  EXPECT_EQ(item_fields(blank["id"])["title"], "example.com");
  EXPECT_EQ(item_fields(blank["id"])["urls"], "example.com");
  std::string long_title;
  // "é" takes two bytes in UTF-8, so the title is 150 characters in 300 bytes, and the 120 kept
  // are the first 240 bytes. A cut at 120 bytes would keep just 60.
  for (int i = 0; i < 150; ++i) long_title += "é";
  const Json named = ok("vault_page_new", {{"page", "p2"}, {"url", url}, {"title", long_title}, {"vault", "a1"}});
  EXPECT_EQ(item_fields(named["id"])["title"], long_title.substr(0, 240));
  const Json no_host = ok("vault_page_new", {{"page", "p2"}, {"url", ""}, {"title", ""}, {"vault", nullptr}});
  // With neither address nor title the login is still created, with both fields empty, and a null
  // vault is treated like one left out.
  EXPECT_EQ(item_fields(no_host["id"]), (Json{{"title", ""}, {"urls", ""}}));
  EXPECT_EQ(call("vault_page_new", {{"page", "p2"}, {"url", url}, {"title", "x"}, {"vault", "nowhere"}}).first, false);

  // Locked: the pages list still answers while the agent lists none.
  agent.control({{"op", "page_add"}, {"page", {{"id", "p3"}, {"url", "https://a.test/"}}}});
  // p3 is waiting at this point, so the list needs the vault and fails. Dismissing works while
  // locked, and once p3 is gone the same call succeeds with an empty list.
  vault::state::lock_vault();
  EXPECT_EQ(call("vault_pages", Json::object()), fails("The vault is locked."));
  EXPECT_EQ(call("vault_page_dismiss", {{"page", "p3"}}), (UnlockedApp::Result{true, "null"}));
  EXPECT_EQ(ok("vault_pages"), (Json{{"pages", Json::array()}}));
  // The missing argument is reported, not the lock, so arguments are checked first here too.
  EXPECT_EQ(call("vault_page_add", {{"page", "p1"}, {"url", url}, {"vault", "a1"}, {"item", ids[0]}, {"scope", "host"}}),
            fails("invalid args `unrelated` for command `vault_page_add`: command vault_page_add missing required key "
                  "unrelated"));
}

}  // namespace pages_assist_commands_test
