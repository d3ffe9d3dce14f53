// The status answer in each phase and with the agent missing, and revoking a
// device on every server in use, against a development agent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../../tests/dev_agent.hpp"
#include "../../tests/vault_fixture.hpp"
#include "commands/dispatch.hpp"
#include "vault/state/agent.hpp"
#include "vault/state/device_store.hpp"
#include "vault/records/sync.hpp"
#include "vault/state/state.hpp"
#include "vault/account/revoke.hpp"
#include "commands/status_report.hpp"
#include "vault_core/json.hpp"

namespace status_test {

namespace {

namespace json = vault_core::json;
using Result = std::pair<bool, std::string>;
using vault::Json;

// Each test gets its own agent with two connected servers and starts from reset app state. Tests
// set up either the device file or the unlocked record, ask through the dispatcher, then read the
// agent's log to see what was sent.
class StatusTest : public ::testing::Test {
 protected:
  StatusTest() : agent({"--keep-log"}) {}
  void SetUp() override {
    ASSERT_TRUE(agent.ready());
    vault::state::reset_vault_state_for_tests();
    agent.control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"}, {"connected", true}});
    agent.control({{"op", "server_put"}, {"id", "s2"}, {"url", "https://two.test"}, {"label", "Two"}, {"connected", true}});
  }
  // The vault state belongs to the process and not to the fixture, so a vault installed by one
  // test would still be unlocked in the next without this.
  void TearDown() override { vault::state::reset_vault_state_for_tests(); }

  // A refused command marks the test as failed and gives null, so the refusal text is never parsed
  // as JSON. It is an EXPECT because the ASSERT macros cannot be used in a function that returns a
  // value.
  Json status() {
    auto [ok, text] = app::invoke("vault_status", "{}");
    EXPECT_TRUE(ok) << text;
    return ok ? *json::parse(text) : Json();
  }
  // A failed ASSERT leaves only this helper: the test is marked as failed, but its caller carries
  // on with the next line.
  void put_account(const vault::state::UnlockedVault& v, const std::vector<std::string>& servers) {
    for (const auto& s : servers) {
      auto sent = vault::state::agent_server_send(s, test_support::account_put_frame(v));
      ASSERT_TRUE(sent) << sent.error();
    }
  }
  // Counts from the start of the test, as nothing here clears the log. A result of 0 therefore
  // means that no earlier step asked for that path either.
  std::size_t requests(const std::string& path) { return agent.control({{"op", "log"}, {"path", path}})["entries"].size(); }
  // (server, device id, revoked) of every device put the agent let through.
  std::vector<std::string> device_puts() {
    // Each entry is the server id, a space and the device id, such as "s1 de-2", in the order of
    // the log. A put the agent refused does not appear.
    std::vector<std::string> out;
    const auto log = agent.control({{"op", "log"}, {"path", "/api/vault/request"}});
    for (const auto& e : log["entries"]) {
      const auto& frame = e["body"]["frame"];
      // Account puts travel over the same path, so frames are told apart by type; one without a
      // type reads as "" and is skipped too.
      if (frame.value("type", "") != "vault_device_put") continue;
      out.push_back(e["body"]["serverId"].get<std::string>() + " " + frame["device"]["deviceId"].get<std::string>());
    }
    return out;
  }
  // The first `skip` device puts pass and the next `times` are refused with `error`: (0, 1) hits
  // the first server tried, (1, 1) the second. The frame type keeps other requests on this path
  // out of the count.
  void refuse_device_puts(int skip, int times, const std::string& error) {
    agent.control({{"op", "fault_add"}, {"path", "/api/vault/request"}, {"frameType", "vault_device_put"},
                   {"kind", "refuse"}, {"error", error}, {"skip", skip}, {"times", times}});
  }

  // Declared before the agent, so the home exists when the agent is constructed and is removed
  // only after the agent is gone.
  test_support::TempHome home;
  test_support::DevAgent agent;
};

TEST_F(StatusTest, AgentMissingOrVaultServiceOff) {
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/servers"}, {"kind", "disabled"}, {"times", 1}});
  // The whole object is compared, so the answer must hold these three keys and nothing more.
  EXPECT_EQ(status(), (Json{{"phase", "agent-missing"},
                            {"error", std::string(app::commands::kVaultServiceOff)},
                            {"platform", "linux"}}));
  // The environment outlives this test, so the working path is kept and put back right after the
  // one call that needs a missing socket.
  const std::string socket = agent.socket();
  ::setenv("AGENT_SOCKET", (home.dir() / "no-agent.sock").c_str(), 1);
  auto gone = status();
  ::setenv("AGENT_SOCKET", socket.c_str(), 1);
  // Same three keys as above, but the error comes from the failed connection, so only its presence
  // is checked and not its wording.
  EXPECT_EQ(gone.size(), 3u);
  EXPECT_EQ(gone["phase"], "agent-missing");
  EXPECT_TRUE(gone["error"].is_string() && !gone["error"].get<std::string>().empty()) << gone;
}

TEST_F(StatusTest, NotSetUp) {
  agent.control({{"op", "fill_add"}, {"fill", {{"requestId", "f1"}}}});
  agent.control({{"op", "fill_add"}, {"fill", {{"requestId", "f2"}}}});
  auto s = status();
  // Read from the agent itself, so the expected list follows what the agent reports, including the
  // server "dev" that this fixture did not add.
  const Json servers = vault::state::agent_call("GET", "/api/vault/servers", nullptr, 10)->at("servers");
  // Comparing the complete answer makes this the place that fails when a key is added, dropped or
  // given another default. The two fills queued above show that fills are counted even before an
  // account exists.
  EXPECT_EQ(s, (Json{{"phase", "no-account"},
                     {"platform", "linux"},
                     {"servers", servers},
                     {"server", "dev"},  // the agent's first connected server
                     {"localOnly", false},
                     {"connected", false},
                     {"lastSyncAt", nullptr},
                     {"lastError", nullptr},
                     {"outbox", 0},
                     {"serverAccountMismatch", false},
                     {"serverHasNoAccount", false},
                     {"deviceRecordWaiting", false},
                     {"touchIdAvailable", false},
                     {"secureEnclave", false},
                     {"touchIdOn", false},
                     {"unlockMode", nullptr},
                     {"deviceKey", nullptr},
                     {"secretKeyOnDevice", false},
                     {"lockedBecause", nullptr},
                     {"refused", Json::array()},
                     {"fillsWaiting", 2},
                     {"draftsWaiting", false}}));
  EXPECT_EQ(requests("/api/vault/state"), 0u);
}

TEST_F(StatusTest, HomeServerPhasesAndAccountChecks) {
  auto v = test_support::make_vault("s1");
  // Only the file is written and no vault is installed: a device file without an unlocked record
  // is what gives the phase "locked".
  ASSERT_TRUE(vault::state::save_device_file(v.device()));
  // The server holds no account yet.
  auto s = status();
  EXPECT_EQ(s["phase"], "locked");
  EXPECT_EQ(s["server"], "s1");
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["serverHasNoAccount"], true);
  EXPECT_EQ(s["serverAccountMismatch"], false);
  EXPECT_EQ(s["unlockMode"], "password");
  EXPECT_TRUE(s["lastSyncAt"].is_null());

  put_account(v, {"s1"});
  {
    // The inner block releases the state lock before status() runs, so the command does not meet a
    // lock held by its own thread.
    auto guard = vault::state::lock_vault_state();
    guard->lockedBecause = "Your vault on this server was reset from another device.";
  }
  s = status();
  EXPECT_EQ(s["serverHasNoAccount"], false);
  EXPECT_EQ(s["serverAccountMismatch"], false);
  EXPECT_EQ(s["lockedBecause"], "Your vault on this server was reset from another device.");

  // Unlocking also ends the reason for the last lock: the text set above must be null in the next
  // answer.
  vault::state::install_unlocked_vault(std::move(v));
  s = status();
  EXPECT_EQ(s["phase"], "unlocked");
  EXPECT_TRUE(s["lockedBecause"].is_null());

  // Another account's device file against the same server.
  auto other = test_support::make_vault("s1", "acct-2", "de-2");
  // Only the file changes here, while the first vault stays installed. The mismatch is thus judged
  // by the account in the device file against the one s1 holds.
  ASSERT_TRUE(vault::state::save_device_file(other.device()));
  EXPECT_EQ(status()["serverAccountMismatch"], true);
}

TEST_F(StatusTest, StateValuesOfOtherTypesCountAsAbsent) {
  auto v = test_support::make_vault("s1");
  ASSERT_TRUE(vault::state::save_device_file(v.device()));
  // Wrong types on purpose: a negative time and a number for the error text both become null,
  // while an array as outbox counts by its length, here 3.
  const std::string body = R"({"enabled":true,"connected":true,"lastSyncAt":-5,"lastError":7,"outbox":[1,2,3]})";
  // The raw answer replaces the agent's own once. Its length is computed from the body, so the
  // body can be edited without breaking the HTTP framing.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/state"}, {"kind", "raw"}, {"times", 1},
                 {"raw", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body}});
  auto s = status();
  EXPECT_TRUE(s["lastSyncAt"].is_null()) << s;
  EXPECT_TRUE(s["lastError"].is_null());
  EXPECT_EQ(s["outbox"], 3);

  // Only unsigned whole numbers count as a time. 0 is kept as a real value, distinct from absent,
  // and "5" is not converted from text.
  for (const auto& [value, expected] : std::vector<std::pair<Json, std::optional<std::uint64_t>>>{
           {5, 5}, {0, 0}, {-1, std::nullopt}, {1.5, std::nullopt}, {"5", std::nullopt}, {nullptr, std::nullopt}}) {
    EXPECT_EQ(app::commands::state_last_sync_at(Json{{"lastSyncAt", value}}), expected) << value;
  }
}

TEST_F(StatusTest, LocalOnlyReadsNoState) {
  auto v = test_support::make_vault("local");
  ASSERT_TRUE(vault::state::save_device_file(v.device()));
  auto s = status();
  EXPECT_EQ(s["phase"], "locked");
  EXPECT_EQ(s["localOnly"], true);
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["outbox"], 0);
  EXPECT_TRUE(s["server"].is_null());
  // Both servers are connected, so a count of 0 shows that the home "local" is what keeps status
  // from asking.
  EXPECT_EQ(requests("/api/vault/state"), 0u);
}

// An account kept on s1 and s2 with a second device that wrote to its vault.
class RevokeTest : public StatusTest {
 protected:
  // The vault is kept at both servers whichever one is home, so a test can choose the home without
  // changing where a revocation has to go.
  vault::state::UnlockedVault account(const std::string& home_server) {
    auto v = test_support::make_vault(home_server);
    test_support::add_vault(v, "a1", "Personal", std::vector<std::string>{"https://one.test", "https://two.test"});
    auto key = vault_core::SoftwareDeviceKey::generate("de-2");
    auto keyset = v.keys().keyset();
    auto second = vault_core::DeviceRecord::certify(keyset, "de-2", "acct-1", key->public_key(), "Laptop", "linux", 1);
    // Replaces the device list: this computer's own record, de-1, and the second one, certified by
    // the same keyset.
    v.set_devices({v.device().record, *second});
    return v;
  }
};

TEST_F(RevokeTest, ReachesEveryServerInSortedOrder) {
  auto v = account("s2");
  put_account(v, {"s1", "s2"});
  vault::state::install_unlocked_vault(std::move(v));
  EXPECT_EQ(app::invoke("vault_revoke_device", R"({"deviceId":"de-2"})"), Result(true, "null"));
  // s2 is the home server here, yet s1 comes first: the order follows the server ids and not the
  // role of the server.
  EXPECT_EQ(device_puts(), (std::vector<std::string>{"s1 de-2", "s2 de-2"}));
  // `auto` copies the entries out of the temporary answer, so the reference taken into them below
  // stays valid.
  auto log = agent.control({{"op", "log"}, {"path", "/api/vault/request"}})["entries"];
  const auto& device = log.back()["body"]["frame"]["device"];
  EXPECT_TRUE(device["revokedAt"].is_number_unsigned());
  // The vault is listed even though de-2 has no revision in it; its last counter is then 0.
  EXPECT_EQ(device["lastCounters"], (Json{{"a1", 0}}));
  EXPECT_TRUE(device["revokeSig"].is_string());

  EXPECT_EQ(app::invoke("vault_revoke_device", R"({"deviceId":"de-1"})"),
            Result(false, "To remove this Mac, use Forget this Mac."));
  EXPECT_EQ(app::invoke("vault_revoke_device", R"({"deviceId":"de-9"})"),
            Result(false, "That device is not registered with your account."));
}

TEST_F(RevokeTest, FailuresOfHomeAndOtherServers) {
  auto v = account("s1");
  put_account(v, {"s1", "s2"});
  // The home server comes first and refuses: the others are not tried.
  refuse_device_puts(0, 1, "Home is down.");
  // Called directly, as this record is never installed. The refusal is passed on word for word and
  // must leave de-2 unrevoked in `v`, since the next call sends its revocation again.
  auto home_down = vault::account::revoke_device(v, "de-2");
  ASSERT_FALSE(home_down);
  EXPECT_EQ(home_down.error(), "Home is down.");
  EXPECT_TRUE(device_puts().empty());
  // Another server refuses: the home server still gets it.
  refuse_device_puts(1, 1, "Two is down");
  auto two_down = vault::account::revoke_device(v, "de-2");
  ASSERT_FALSE(two_down);
  // The server's text is set into a longer sentence that supplies the full stop, which is why the
  // refusal above has none.
  EXPECT_EQ(two_down.error(),
            "Removed on your main server, but not yet on every other server: Two is down. Try again when they are "
            "reachable.");
  EXPECT_EQ(device_puts(), (std::vector<std::string>{"s1 de-2"}));
}

TEST_F(RevokeTest, LocalOnlyOrAlreadyRevokedSendsNothing) {
  auto v = test_support::make_vault("local");
  test_support::add_vault(v, "a1", "Personal", std::vector<std::string>{"local"});
  auto key = vault_core::SoftwareDeviceKey::generate("de-2");
  auto keyset = v.keys().keyset();
  auto second = vault_core::DeviceRecord::certify(keyset, "de-2", "acct-1", key->public_key(), "Laptop", "linux", 1);
  // A copy is revoked, so `*second` stays unrevoked for the first of the two cases.
  auto revoked = *second;
  revoked.revoke(keyset, 5, {});
  v.set_devices({v.device().record, *second});
  EXPECT_TRUE(vault::account::revoke_device(v, "de-2"));
  // Sets the list afresh, so the second case does not depend on what the first call did to `v`.
  v.set_devices({v.device().record, revoked});
  EXPECT_TRUE(vault::account::revoke_device(v, "de-2"));
  EXPECT_TRUE(device_puts().empty());
}

}  // namespace

}  // namespace status_test
