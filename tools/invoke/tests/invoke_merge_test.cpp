// telvar-invoke on two computers of one development world: the first keeps its
// account on a server, the second (kept on its own) joins it with the first
// account's recovery phrase and is unlocked with it in a new process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../src/tests/dev_agent.hpp"
#include "../../../vault-native/tests/test_session.hpp"
#include "invoke_process.hpp"

namespace invoke_merge_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Plays two computers as two home folders under one temporary folder, each with its own agent.
// Each call of run is a new process, so an unlocked vault does not carry over to the next call;
// only what the homes and agents keep does. The test session is shared by the suite, while the
// agents and the folder are made anew for each test.
class InvokeMergeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session = vault_native::test_support::TestSession::start(error); }
  static void TearDownTestSuite() { session.reset(); }
  void SetUp() override {
    ASSERT_TRUE(session) << error;
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(second.ready());
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/invoke-merge-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  // One run of the program as `who` (its HOME and its agent); one answer per line.
  std::vector<json> run(const std::string& who, const test_support::DevAgent& agent, const std::vector<json>& lines) {
    return test_support::run_invoke(dir, dir / who, agent.socket(), lines);
  }

  static std::set<std::string> titles(const json& list) {
    std::set<std::string> out;
    // The answer must be a successful one, since a const json cannot be indexed by a missing key.
    // Order is ignored, and two rows with one title count once.
    for (const auto& row : list["ok"]["items"]) out.insert(row.value("title", ""));
    return out;
  }
  static json login(const std::string& title) {
    return {{"cmd", "vault_save"},
            {"args", {{"args", {{"kind", "login"}, {"fields", {{{"name", "title"}, {"value", title}}}}}}}}};
  }

  static inline std::unique_ptr<vault_native::test_support::TestSession> session;
  static inline std::string error;
  test_support::DevAgent first;
  // Takes the first agent's database, so first must stay declared above it: members are built in
  // that order.
  test_support::DevAgent second{{"--db", first.db()}};
  fs::path dir;
};

}  // namespace

TEST_F(InvokeMergeTest, AComputerOfItsOwnJoinsTheMainAccount) {
  // Registered through the first agent only, yet the second computer names the same s1 in its
  // merge preview.
  first.control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"}});
  auto made = run("main", first, {{{"cmd", "vault_setup"}}, {{"cmd", "vault_vaults"}}});
  ASSERT_EQ(made.size(), 2u);
  const std::string phrase = made[0]["ok"]["recoveryPhrase"];
  const std::string vault = made[1]["ok"]["vaults"][0]["id"];
  // A new process starts locked, so the unlock has to come before the other commands.
  auto kept = run("main", first,
                  {{{"cmd", "vault_unlock"}, {"args", {{"password", phrase}}}},
                   {{"cmd", "vault_place_add"}, {"args", {{"vault", vault}, {"place", "https://one.test"}}}},
                   login("Main login")});
  ASSERT_EQ(kept.size(), 3u);
  for (const auto& k : kept) EXPECT_TRUE(k.contains("ok")) << k;

  // Order matters: the second computer first gets an account and an item of its own, and the
  // preview comes before the apply that relies on it.
  auto joined = run("mac", second,
                    {{{"cmd", "vault_setup"}},
                     login("Bank"),
                     {{"cmd", "vault_merge_preview"}, {"args", {{"password", phrase}, {"secretKey", nullptr}, {"server", "s1"}}}},
                     {{"cmd", "vault_merge_apply"}},
                     {{"cmd", "vault_list"}},
                     {{"cmd", "vault_merge_apply"}}});
  ASSERT_EQ(joined.size(), 6u);
  ASSERT_TRUE(joined[2].contains("ok")) << joined[2];
  EXPECT_EQ(joined[2]["ok"]["mainVaults"], json({"Personal"}));
  EXPECT_EQ(joined[2]["ok"]["moves"], json({{{"name", "Personal"}, {"items", 1}, {"deleted", 0}}}));
  ASSERT_TRUE(joined[3].contains("ok")) << joined[3];
  // Only "Bank" is copied, matching the one item in the preview; "Main login" is already in the
  // main account.
  EXPECT_EQ(joined[3]["ok"]["copied"], 1);
  EXPECT_TRUE(fs::exists(joined[3]["ok"]["backup"].get<std::string>()));
  EXPECT_EQ(titles(joined[4]), (std::set<std::string>{"Main login", "Bank"}));
  // The first apply used up the preview, so a repeat is refused and copies nothing twice.
  EXPECT_EQ(joined[5], (json{{"error", "Start again: type your main vault's Emergency Kit."}}));

  // A later run opens the main account, with the moved item read from this computer.
  auto later = run("mac", second, {{{"cmd", "vault_unlock"}, {"args", {{"password", phrase}}}}, {{"cmd", "vault_list"}}});
  ASSERT_EQ(later.size(), 2u);
  EXPECT_TRUE(later[0].contains("ok")) << later[0];
  EXPECT_EQ(titles(later[1]), (std::set<std::string>{"Main login", "Bank"}));
}

}  // namespace invoke_merge_test
