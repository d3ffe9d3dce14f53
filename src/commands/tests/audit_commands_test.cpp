// Audit records of a shared vault through the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "unlocked_app.hpp"
#include "vault/chat/agent_log.hpp"
#include "vault_core/audit_event.hpp"
#include "vault_core/membership.hpp"

namespace audit_commands_test {

namespace {

using test_support::UnlockedApp;
using Json = vault::Json;
using vault_core::membership::Member;
using vault_core::membership::Role;

// Checks which uses of a shared vault leave an audit record and what happens to the record and its
// counter when a push fails. The fixture installs an account with a personal vault, a1, and a
// vault, 5e, shared with a second member. Tests call vault_audit or record_agent_use, then compare
// three views: the records in the session, the device's counter for 5e and the pushes logged by
// the agent.
class AuditCommands : public UnlockedApp {
 protected:
  void SetUp() override {
    UnlockedApp::SetUp();
    auto v = fresh({{"a1", "Personal"}, {"5e", "Team"}});
    // Supplies only the public keys of the second member, whose presence in the list makes 5e
    // shared with somebody else.
    auto other = test_support::test_keyset();
    const auto keyset = v.keys().keyset();
    const auto& me = v.device().account;
    auto list = vault_core::Membership::sign(
        "5e", 1, 1, me.accountId,
        {Member{me.accountId, Role::Owner, me.signPub, me.kemPub, "Me", {}},
         Member{"acct-2", Role::Editor, other.sign_pub(), other.kem_pub(), "Bo", {}}},
        {}, false, keyset);
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_TRUE(v.set_membership(*list, me.signPub));
    // The vault is moved away here. Since me refers into it, nothing after this line may use that
    // reference.
    install(std::move(v));
  }
  // The actions recorded in the shared vault's audit items.
  std::vector<std::string> recorded() {
    std::vector<std::string> out;
    with_vault([&](vault::state::UnlockedVault& v) {
      for (const auto& entry : v.session().items("5e")) {
        if (entry.resolved.item.kind != vault_core::item::Kind::Audit) continue;
        for (const auto& [name, field] : entry.resolved.item.fields) {
          // Fields that do not parse as an audit event are passed over, so only real records are
          // listed, written as "copy:i1".
          if (auto e = vault_core::audit::event_from_json(field.v.view())) out.push_back(e->action + ":" + e->item);
        }
      }
    });
    // Sorting makes the comparison independent of the order in which items and fields are stored.
    std::sort(out.begin(), out.end());
    return out;
  }
  // A vault without an entry has used no counter yet, which reads as 0.
  std::uint64_t counter() {
    std::uint64_t c = 0;
    with_vault([&](vault::state::UnlockedVault& v) { c = v.device().counters.contains("5e") ? v.device().counters.at("5e") : 0; });
    return c;
  }
  // Counts the pushes in the agent's log. One answered by a planted fault is not among them: three
  // attempts with one fault give 2 below.
  std::size_t pushes() { return agent.control({{"op", "log"}, {"path", "/api/vault/push"}})["entries"].size(); }
  static Json audit(const std::string& vault, const std::string& item, const std::string& action) {
    return {{"vault", vault}, {"item", item}, {"action", action}, {"field", "password"}};
  }
};

TEST_F(AuditCommands, OnlySharedVaultsAndKnownActionsAreRecorded) {
  // Three calls that record nothing, each for its own reason: a1 is not shared, "view" is not a
  // recorded action, and "Copy" differs in case. All three still answer null.
  EXPECT_EQ(call("vault_audit", audit("a1", "i1", "copy")), Result(true, "null"));
  EXPECT_EQ(call("vault_audit", audit("5e", "i1", "view")), Result(true, "null"));
  EXPECT_EQ(call("vault_audit", audit("5e", "i1", "Copy")), Result(true, "null"));
  EXPECT_TRUE(recorded().empty());
  EXPECT_EQ(pushes(), 0u);
  // An ignored call uses up no counter either.
  EXPECT_EQ(counter(), 0u);
}

TEST_F(AuditCommands, AFailedPushKeepsEarlierRecords) {
  // A recognisable value, compared at the end to show that auditing left it alone.
  with_vault([](vault::state::UnlockedVault& v) { v.lastActivity = 7; });
  EXPECT_EQ(call("vault_audit", audit("5e", "i1", "copy")), Result(true, "null"));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"copy:i1"}));
  EXPECT_EQ(counter(), 1u);
  EXPECT_EQ(pushes(), 1u);

  // The fault answers one push with 503, so the call for i2 fails and the one for i3 goes through.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"status", 503},
                 {"error", "The server is busy."}, {"times", 1}});
  auto [good, text] = call("vault_audit", audit("5e", "i2", "reveal"));
  EXPECT_FALSE(good);
  EXPECT_TRUE(text.starts_with("Not recorded: ")) << text;
  // Only the unsent record is gone; its counter is not used again.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"copy:i1"}));
  EXPECT_EQ(counter(), 2u);

  EXPECT_EQ(call("vault_audit", audit("5e", "i3", "fill")), Result(true, "null"));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"copy:i1", "fill:i3"}));
  // Counter 1 went to i1, 2 was spent on the lost record of i2, and 3 went to i3.
  EXPECT_EQ(counter(), 3u);
  EXPECT_EQ(pushes(), 2u);
  // Recording is not the person's activity.
  with_vault([](vault::state::UnlockedVault& v) { EXPECT_EQ(v.lastActivity, 7u); });
  EXPECT_EQ(call("vault_audit", audit("5e", "i1", "copy")).first, true);
}

TEST_F(AuditCommands, AnAgentLogRecordNoPlaceTookLeavesTheSession) {
  vault::records::FillReq request;
  request.chatId = "c1";
  request.chatTitle = "Chat";
  request.site = "shop.example";
  request.field = "password";
  // The settings item's push goes through; the audit record's push fails.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"status", 503},
                 {"error", "The server is busy."}, {"skip", 1}, {"times", 1}});
  // Two pushes happen inside this call, and skip 1 lets the first one pass so that the fault hits
  // the second.
  with_vault([&](vault::state::UnlockedVault& v) { vault::chat::record_agent_use(v, request, "5e", "i1", "Shop", "password"); });
  EXPECT_TRUE(recorded().empty());
  // Its counter is not used again.
  EXPECT_EQ(counter(), 1u);
  with_vault([&](vault::state::UnlockedVault& v) { vault::chat::record_agent_use(v, request, "5e", "i2", "Shop", "password"); });
  EXPECT_EQ(recorded(), (std::vector<std::string>{"fill:i2"}));
  EXPECT_EQ(counter(), 2u);
  // Refreshing must not bring the dropped record of i1 back, nor lose the one of i2.
  ok("vault_refresh");
  EXPECT_EQ(recorded(), (std::vector<std::string>{"fill:i2"}));
}

// Uses no fixture, so no vault is installed. A locked vault is reported as a failure, unlike the
// ignored actions above, which answer null.
TEST(AuditLocked, LockedVault) {
  EXPECT_EQ(app::invoke("vault_audit", R"({"vault":"5e","item":"i","action":"copy","field":"f"})"),
            (std::pair<bool, std::string>(false, "The vault is locked.")));
}

}  // namespace

}  // namespace audit_commands_test
