// The sharing commands through the dispatcher: argument texts, the locked
// vault, and the directory lookup's own texts and rows.
#include <string>
#include <utility>

#include "unlocked_app.hpp"
#include "vault/account/memberships_ingest.hpp"

namespace {

using test_support::UnlockedApp;
using Result = std::pair<bool, std::string>;

TEST(SharingCommands, ArgumentsThenTheLockedVault) {
  struct Case {
    const char* command;
    const char* payload;
    Result answer;
  };
  const std::string locked = "The vault is locked.";
  const Case cases[] = {
      {"vault_member_role", R"({"vault":"a1","account":"b","role":"admin"})",
       {false, "invalid args `role` for command `vault_member_role`: unknown variant `admin`, expected one of `viewer`, "
               "`editor`, `owner`"}},
      {"vault_share", R"({"vault":"a1","people":{}})",
       {false, "invalid args `people` for command `vault_share`: invalid type: map, expected a sequence"}},
      {"vault_accept", R"({"vault":"a1","verified":"yes"})",
       {false, "invalid args `verified` for command `vault_accept`: invalid type: string \"yes\", expected a boolean"}},
      {"vault_share", R"({"vault":"a1","people":[]})", {false, locked}},
      {"vault_leave", R"({"vault":"a1"})", {false, locked}},
      {"vault_accept", R"({"vault":"a1","verified":true})", {false, locked}},
      {"vault_invitations", "null", {false, locked}},
      {"vault_members", R"({"vault":"a1"})", {false, locked}},
      {"vault_require_verified", R"({"vault":"a1","on":true})", {false, locked}},
      {"vault_member_remove", R"({"vault":"a1","account":"b"})", {false, locked}},
      {"vault_member_role", R"({"vault":"a1","account":"b","role":"viewer"})", {false, locked}},
      {"vault_directory", R"({"query":""})", {false, locked}},
  };
  for (const auto& c : cases) EXPECT_EQ(app::invoke(c.command, c.payload), c.answer) << c.command << " " << c.payload;
}

class SharingCommandsTest : public UnlockedApp {};

TEST_F(SharingCommandsTest, DirectoryLookupTextsAndRows) {
  install(fresh({{"a1", "Team"}}));
  // Nobody else on the server: no rows; the empty query is sent as it is.
  EXPECT_EQ(ok("vault_directory", {{"query", ""}}), (Json{{"people", Json::array()}}));
  auto sent = frames("vault_directory");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["query"], "");

  agent.control({{"op", "fault_add"}, {"path", "/api/vault/request"}, {"frameType", "vault_directory"},
                 {"kind", "refuse"}, {"error", "The server did not answer in time for vault_directory."}, {"times", 1}});
  EXPECT_EQ(call("vault_directory", {{"query", "a"}}),
            fails("Sharing needs a newer Telvar on this Mac and on the server."));
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/request"}, {"frameType", "vault_directory"},
                 {"kind", "refuse"}, {"error", "The Telvar server refused the request."}, {"times", 1}});
  EXPECT_EQ(call("vault_directory", {{"query", "a"}}), fails("The Telvar server refused the request."));

  // An unshared own vault: members view of one, and the invite needs someone.
  auto members = ok("vault_members", {{"vault", "a1"}});
  EXPECT_EQ(members["shared"], false);
  EXPECT_EQ(members["requireVerified"], true);
  EXPECT_EQ(members["members"][0]["name"], "You");
  EXPECT_EQ(call("vault_share", {{"vault", "a1"}, {"people", Json::array()}}), fails("Pick someone to share with."));
  EXPECT_EQ(call("vault_member_remove", {{"vault", "a1"}, {"account", "x"}}), fails("That vault is not shared."));
  EXPECT_EQ(ok("vault_invitations"), (Json{{"invitations", Json::array()}}));
}

// Sharing right after the account first went to a server: the owner's name
// is asked for then, and only while it is not known.
TEST_F(SharingCommandsTest, OwnNameIsAskedForOnlyWhileUnknown) {
  agent.control({{"op", "profile"}, {"server", "s1"}, {"user", "me"}, {"name", "Ann"}, {"email", "ann@example.com"}});
  install(fresh({{"a1", "Team"}}));
  auto state_calls = [&] {
    const auto log = agent.control({{"op", "log"}, {"path", "/api/vault/state"}});
    const auto entries = log["entries"];
    return entries.size();
  };
  auto learn = [] {
    return *vault::with_unlocked(vault::Activity::Unchanged, [](vault::UnlockedVault& v) {
      vault::learn_own_name(v);
      return std::expected<std::string, std::string>(v.ownName);
    });
  };
  const auto before = state_calls();
  EXPECT_EQ(learn(), "Ann");
  EXPECT_EQ(state_calls(), before + 1);
  EXPECT_EQ(learn(), "Ann");
  EXPECT_EQ(state_calls(), before + 1);
  EXPECT_EQ(ok("vault_members", {{"vault", "a1"}})["members"][0]["name"], "Ann");
}

TEST_F(SharingCommandsTest, DirectoryNeedsAServer) {
  auto v = test_support::make_vault("local");
  test_support::add_vault(v, "a1", "Team");
  vault::install_unlocked_vault(std::move(v));
  EXPECT_EQ(call("vault_directory", {{"query", "bob"}}),
            fails("Keep this vault on a Telvar server first (Sync & sharing). Then you can share it with people there."));
  EXPECT_TRUE(frames("vault_directory").empty());
}

}  // namespace
