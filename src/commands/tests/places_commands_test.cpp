// The places commands through the dispatcher: argument order and the locked
// vault; removing a place only once the others hold everything; no empty place.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "commands/dispatch.hpp"
#include "unlocked_app.hpp"
#include "vault/state/agent.hpp"

namespace places_commands_test {

namespace {

using Result = std::pair<bool, std::string>;

TEST(PlacesCommands, ArgumentsThenTheLockedVault) {
  struct Case {
    const char* command;
    const char* payload;
    Result answer;
  };
  const Case cases[] = {
      {"vault_places", "{}",
       {false, "invalid args `vault` for command `vault_places`: command vault_places missing required key vault"}},
      {"vault_place_add", R"({"place":"local"})",
       {false, "invalid args `vault` for command `vault_place_add`: command vault_place_add missing required key vault"}},
      {"vault_place_remove", R"({"vault":"a1","place":7})",
       {false, "invalid args `place` for command `vault_place_remove`: invalid type: integer `7`, expected a string"}},
      {"vault_places", R"({"vault":"a1"})", {false, "The vault is locked."}},
      {"vault_place_add", R"({"vault":"a1","place":"local"})", {false, "The vault is locked."}},
      {"vault_place_remove", R"({"vault":"a1","place":"local"})", {false, "The vault is locked."}},
      {"vault_places_sync", "null", {false, "The vault is locked."}},
  };
  for (const auto& c : cases) EXPECT_EQ(app::invoke(c.command, c.payload), c.answer) << c.command << " " << c.payload;
}


class PlaceChanges : public test_support::UnlockedApp {
 protected:
  // Vault a1 kept on this computer and on server s2; the account is on both servers.
  void kept_here_and_on_two() {
    agent.control({{"op", "server_put"}, {"id", "s2"}, {"url", "https://two.test"}, {"label", "Two"}, {"connected", true}});
    auto v = test_support::make_vault("s1");
    test_support::add_vault(v, "a1", "Personal", std::vector<std::string>{"local", "https://two.test"});
    ASSERT_TRUE(vault::state::agent_server_send("s2", test_support::account_put_frame(v)));
    install(std::move(v));
  }
  std::vector<std::string> places() {
    std::vector<std::string> out;
    const Json shown = ok("vault_places", {{"vault", "a1"}});
    for (const auto& row : shown["places"]) out.push_back(row["place"]);
    return out;
  }
  // Whether the copy kept on this computer holds the revision.
  bool local_copy_holds(std::string_view rev) {
    auto state = vault::state::agent_state("local").read();
    if (!state) return false;
    for (const auto& e : state->revisions) {
      if (e.rev == rev) return true;
    }
    return false;
  }
};

TEST_F(PlaceChanges, APlaceGoesOnlyOnceTheOthersHoldEveryRevision) {
  kept_here_and_on_two();
  // The copy on this computer refuses the save; server s2 takes it.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"status", 507},
                 {"error", "This Mac's copy is full."}, {"times", 1}});
  save({test_support::login("a1", "Bank", "ann", "pw")});
  std::string rev;
  with_vault([&](vault::state::UnlockedVault& v) { rev = v.session().envelopes("a1").back().rev; });
  ASSERT_FALSE(local_copy_holds(rev));

  // While it still refuses, s2 is not dropped and the places stay.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"status", 507},
                 {"error", "This Mac's copy is full."}});
  EXPECT_EQ(call("vault_place_remove", {{"vault", "a1"}, {"place", "https://two.test"}}),
            fails("This Mac's copy is full."));
  EXPECT_TRUE(frames("vault_vault_drop").empty());
  EXPECT_EQ(places(), (std::vector<std::string>{"local", "https://two.test"}));

  agent.control({{"op", "fault_clear"}});
  EXPECT_EQ(call("vault_place_remove", {{"vault", "a1"}, {"place", "https://two.test"}}), Result(true, "null"));
  EXPECT_EQ(frames("vault_vault_drop").size(), 1u);
  EXPECT_EQ(places(), std::vector<std::string>{"local"});
  EXPECT_TRUE(local_copy_holds(rev));
}

// Another computer's save reached only server Two; this computer has not read
// it yet when it removes Two: the place is read first and what it held goes
// to the places that stay.
TEST_F(PlaceChanges, APlaceIsReadBeforeItIsDropped) {
  agent.control({{"op", "server_put"}, {"id", "s2"}, {"url", "https://two.test"}, {"label", "Two"}, {"connected", true}});
  auto v = test_support::make_vault("s1");
  test_support::add_vault(v, "a1", "Personal", std::vector<std::string>{"https://one.test", "https://two.test"});
  ASSERT_TRUE(vault::state::agent_server_send("s2", test_support::account_put_frame(v)));
  install(std::move(v));
  // The save's push to the home server fails; Two takes it.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"status", 503},
                 {"error", "The server is busy."}, {"times", 1}});
  save({test_support::login("a1", "Bank", "ann", "pw")});
  // This computer stands for one that never saw that save.
  with_vault([](vault::state::UnlockedVault& v) {
    for (const auto& e : v.session().envelopes("a1")) v.forget(e.vault, e.rev);
    v.forget_places();
  });

  // While Two cannot be read, it stays (the agent answers no state read: the
  // home server's list of computers, then Two's copy).
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/state"}, {"kind", "status"}, {"status", 503},
                 {"error", "The server is busy."}, {"times", 2}});
  EXPECT_EQ(call("vault_place_remove", {{"vault", "a1"}, {"place", "https://two.test"}}),
            fails("Two is not reachable right now."));
  EXPECT_TRUE(frames("vault_vault_drop").empty());

  EXPECT_EQ(call("vault_place_remove", {{"vault", "a1"}, {"place", "https://two.test"}}), Result(true, "null"));
  EXPECT_EQ(frames("vault_vault_drop").size(), 1u);
  auto home = vault::state::agent_state("s1").read();
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(home->revisions.size(), 1u);
  ok("vault_refresh");
  std::size_t live = 0;
  with_vault([&](vault::state::UnlockedVault& v) {
    for (const auto& e : v.session().items("a1")) live += !e.resolved.deleted && e.resolved.item.title() == "Bank";
  });
  EXPECT_EQ(live, 1u);
}

// The other computers of the account find the vault through the home
// server: it is not removed while the vault stays on another server.
TEST_F(PlaceChanges, TheHomeServerStaysWhileAnotherServerKeepsTheVault) {
  agent.control({{"op", "server_put"}, {"id", "s2"}, {"url", "https://two.test"}, {"label", "Two"}, {"connected", true}});
  auto v = test_support::make_vault("s1");
  test_support::add_vault(v, "a1", "Personal", std::vector<std::string>{"https://one.test", "https://two.test"});
  ASSERT_TRUE(vault::state::agent_server_send("s2", test_support::account_put_frame(v)));
  install(std::move(v));
  save({test_support::login("a1", "Bank", "ann", "pw")});
  EXPECT_EQ(call("vault_place_remove", {{"vault", "a1"}, {"place", "https://one.test/"}}),
            fails("Your other computers find this vault through One, so it stays there while the vault is kept on "
                  "other servers."));
  EXPECT_TRUE(frames("vault_vault_drop").empty());
  EXPECT_EQ(places(), (std::vector<std::string>{"https://one.test", "https://two.test"}));
  // Two can go.
  EXPECT_EQ(call("vault_place_remove", {{"vault", "a1"}, {"place", "https://two.test"}}), Result(true, "null"));
  EXPECT_EQ(places(), std::vector<std::string>{"https://one.test"});
}

TEST_F(PlaceChanges, AnEmptyPlaceIsRefused) {
  // A server the agent lists without an address.
  agent.control({{"op", "server_put"}, {"id", "s3"}, {"url", ""}, {"label", "Blank"}, {"connected", true}});
  auto v = test_support::make_vault("s1");
  test_support::add_vault(v, "a1", "Personal", std::vector<std::string>{"local"});
  install(std::move(v));
  for (const char* place : {"", "  ", " / "}) {
    EXPECT_EQ(call("vault_place_add", {{"vault", "a1"}, {"place", place}}),
              fails("Choose a place: this Mac or a server address."))
        << "\"" << place << "\"";
  }
  EXPECT_EQ(places(), std::vector<std::string>{"local"});
}

}  // namespace

}  // namespace places_commands_test
