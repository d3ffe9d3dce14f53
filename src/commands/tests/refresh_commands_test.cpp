// The refresh through the dispatcher when another record is installed while
// the agent answers: the answer fetched for the first record goes to no other.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "unlocked_app.hpp"

namespace refresh_commands_test {

namespace {

using test_support::UnlockedApp;
using Json = vault::Json;

class RefreshCommands : public UnlockedApp {};

TEST_F(RefreshCommands, AStateFetchedForOneRecordIsNotTakenIntoAnother) {
  install(fresh({{"a1", "Personal"}}));
  // The server's state arrives late; meanwhile another account is opened.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/state"}, {"kind", "slow"}, {"delayMs", 6000}, {"times", 1}});
  auto refreshed = std::async(std::launch::async, [] { return call("vault_refresh", Json::object()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto other = test_support::make_vault("local", "acct-2", "de-2");
  test_support::add_vault(other, "b1", "Other", std::vector<std::string>{"local"});
  vault::state::install_unlocked_vault(std::move(other));

  auto [good, text] = refreshed.get();
  ASSERT_TRUE(good) << text;
  const Json answer = Json::parse(text);
  // The answer is the installed record's: kept on this computer only.
  EXPECT_EQ(answer["locked"], false);
  EXPECT_EQ(answer["localOnly"], true);
  with_vault([](vault::state::UnlockedVault& v) {
    EXPECT_EQ(v.session().account_public().accountId, "acct-2");
    EXPECT_EQ(v.server_id(), "local");
  });
}

}  // namespace

}  // namespace refresh_commands_test
