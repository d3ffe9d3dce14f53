// telvar-invoke driving set-up, unlock and refresh against the development
// agent, with a private Secret Service; each run is a new process, so the
// second starts locked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../src/tests/dev_agent.hpp"
#include "../../../vault-native/tests/test_session.hpp"
#include "invoke_process.hpp"

namespace invoke_account_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets a new folder and a development agent of its own, while the Secret Service session
// is shared by the whole suite. Within one test, run() passes the same home folder every time, so
// a later run finds what an earlier one stored there, though nothing that was held only in memory.
class InvokeAccountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session = vault_native::test_support::TestSession::start(error); }
  static void TearDownTestSuite() { session.reset(); }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // session; `error` then says why the session did not start.
    ASSERT_TRUE(session) << error;
    ASSERT_TRUE(agent.ready());
    char tmpl[] = "/tmp/invoke-account-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  // One run of the program over the lines; its answers, one per line.
  std::vector<json> run(const std::vector<json>& lines) {
    return test_support::run_invoke(dir, dir / "home", "", lines);
  }

  // Static because SetUpTestSuite runs before any fixture object exists.
  static inline std::unique_ptr<vault_native::test_support::TestSession> session;
  static inline std::string error;
  test_support::DevAgent agent;
  fs::path dir;
};

}  // namespace

TEST_F(InvokeAccountTest, SetUpThenUnlockInANewProcess) {
  // The last three lines show the order of the checks. A second set-up is refused because the
  // account exists; a join without `secretKey` fails on its arguments before that is looked at;
  // with the key present, though empty, the join gets as far as the refusal for an existing
  // account.
  auto first = run({{{"cmd", "vault_setup"}},
                    {{"cmd", "vault_refresh"}},
                    {{"cmd", "vault_setup"}},
                    {{"cmd", "vault_join"}, {"args", {{"password", "x"}}}},
                    {{"cmd", "vault_join"}, {"args", {{"password", "x"}, {"secretKey", ""}}}}});
  ASSERT_EQ(first.size(), 5u);
  ASSERT_TRUE(first[0].contains("ok")) << first[0];
  // The second process can unlock only with this phrase, so it is taken from the set-up's answer.
  const std::string phrase = first[0]["ok"]["recoveryPhrase"];
  EXPECT_TRUE(first[0]["ok"]["server"].is_null());
  EXPECT_EQ(first[1]["ok"]["locked"], false);
  EXPECT_EQ(first[1]["ok"]["localOnly"], true);
  EXPECT_EQ(first[2], (json{{"error", "This Mac already has Telvar Vault set up."}}));
  EXPECT_EQ(first[3], (json{{"error", "invalid args `secretKey` for command `vault_join`: command vault_join missing "
                                      "required key secretKey"}}));
  EXPECT_EQ(first[4], (json{{"error", "This Mac already has Telvar Vault set up."}}));

  // The refused unlocks must leave the vault able to open, since the right phrase follows them in
  // the same process. For `vault_unlock` the `secretKey` may be null or absent, unlike for
  // `vault_join` above.
  auto second = run({{{"cmd", "vault_refresh"}},
                     {{"cmd", "vault_unlock"}, {"args", {{"password", "not the phrase"}, {"secretKey", nullptr}}}},
                     {{"cmd", "vault_unlock_touchid"}},
                     {{"cmd", "vault_unlock_device"}, {"args", {{"mode", "embedded"}}}},
                     {{"cmd", "vault_unlock"}, {"args", {{"password", phrase}}}},
                     {{"cmd", "vault_refresh"}}});
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second[0], (json{{"ok", {{"locked", true}}}}));
  EXPECT_EQ(second[1], (json{{"error", "That master password and Secret Key don't unlock this account."}}));
  EXPECT_EQ(second[2], (json{{"error", "Touch ID is not turned on for this Mac."}}));
  EXPECT_EQ(second[3], (json{{"error", "Touch ID is not turned on for this Mac."}}));
  EXPECT_EQ(second[4], (json{{"ok", {{"canSwitchToOwner", false}, {"repairedOwnerUnlock", false}}}}));
  EXPECT_EQ(second[5]["ok"]["locked"], false);
}

TEST_F(InvokeAccountTest, AFileLeftByForgetIsRemovedAtStart) {
  const fs::path mac = dir / "home" / ".local" / "share" / "Telvar" / "vault" / "mac";
  fs::create_directories(mac);
  // The file has to be there before the process starts: main removes the leftover once, before it
  // reads the first command. The command itself only shows that the program still answers.
  std::ofstream(mac / "device.json.forgotten") << "{}";
  auto answers = run({{{"cmd", "vault_status"}}});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].contains("ok")) << answers[0];
  EXPECT_FALSE(fs::exists(mac / "device.json.forgotten"));
}

// The clipboard's display connection is closed at exit after the registry of
// open displays: a copy and the end of input leave a clean exit status.
TEST_F(InvokeAccountTest, ACopyThenTheEndOfInputExitsCleanly) {
  auto answers = run({{{"cmd", "vault_copy"}, {"args", {{"text", "correct horse"}, {"clearAfter", 10}}}}});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (json{{"ok", nullptr}}));
}

}  // namespace invoke_account_test
