#pragma once
// Commands through the dispatcher against an unlocked vault installed in the
// app's state, with the development agent keeping server "s1" for it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "commands/dispatch.hpp"
#include "tests/dev_agent.hpp"
#include "tests/vault_fixture.hpp"
#include "vault/state/agent.hpp"
#include "vault/records/sync.hpp"
#include "vault/sync/save.hpp"
#include "vault/state/state.hpp"

namespace test_support {

class UnlockedApp : public ::testing::Test {
 protected:
  using Json = vault::Json;
  using Result = std::pair<bool, std::string>;

  UnlockedApp() : agent({"--keep-log"}) {}

  void SetUp() override {
    ASSERT_TRUE(agent.ready());
    agent.control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"}, {"connected", true}});
  }
  void TearDown() override { vault::state::reset_vault_state_for_tests(); }

  // A vault record for server s1 with the given vaults (the first is the set-up vault).
  static vault::state::UnlockedVault fresh(const std::vector<std::pair<std::string, std::string>>& vaults) {
    auto v = make_vault("s1");
    for (const auto& [id, name] : vaults) add_vault(v, id, name);
    return v;
  }
  // Puts the account on s1 and installs the record as the unlocked vault.
  void install(vault::state::UnlockedVault v) {
    Json grants = Json::array();
    for (const auto& g : v.device().grants) grants.push_back(vault::records::vault_key_grant_to_value(g));
    auto sent = vault::state::agent_server_send(
        "s1", Json{{"type", "vault_account_put"},
                   {"account", vault::records::account_public_to_value(v.device().account)},
                   {"device", vault::records::device_record_to_value(v.device().record)},
                   {"grants", grants}});
    ASSERT_TRUE(sent) << sent.error();
    vault::state::install_unlocked_vault(std::move(v));
  }
  // Runs `body` on the installed record under the state lock.
  template <class F>
  void with_vault(F&& body) {
    auto guard = vault::state::lock_vault_state();
    ASSERT_TRUE(guard->unlocked);
    body(*guard->unlocked);
  }
  // Saves changes as this computer; the item ids.
  std::vector<std::string> save(std::vector<vault::sync::ItemChange> changes) {
    std::vector<std::string> ids;
    with_vault([&](vault::state::UnlockedVault& v) {
      auto saved = vault::sync::save_items(v, std::move(changes));
      ASSERT_TRUE(saved) << saved.error();
      ids = *saved;
    });
    return ids;
  }

  static Result call(const char* command, const Json& payload) { return app::invoke(command, payload.dump()); }
  // The answer of a command that must succeed.
  static Json ok(const char* command, const Json& payload = Json::object()) {
    auto [good, text] = call(command, payload);
    EXPECT_TRUE(good) << command << " " << payload.dump() << ": " << text;
    if (!good) return nullptr;
    return Json::parse(text);
  }
  static Result fails(std::string text) { return {false, std::move(text)}; }

  // Frames of one type the agent passed to servers.
  std::vector<Json> frames(const std::string& type) {
    std::vector<Json> out;
    const auto log = agent.control({{"op", "log"}, {"path", "/api/vault/request"}});
    for (const auto& e : log["entries"]) {
      if (e["body"]["frame"]["type"] == type) out.push_back(e["body"]["frame"]);
    }
    return out;
  }

  TempHome home;
  DevAgent agent;
};

}  // namespace test_support
