// The commands of joining a main account through the dispatcher: argument
// order, the locked vault, and the pending merge that apply always uses up.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "commands/dispatch.hpp"

namespace merge_commands_test {

namespace {

using Result = std::pair<bool, std::string>;

// Nothing here unlocks a vault, so the answers show which check comes first. A preview with bad
// arguments is told about the arguments, and with good ones about the lock. Apply says to start
// again rather than that the vault is locked, and cancel succeeds with nothing to cancel.
TEST(MergeCommands, ArgumentsLockedVaultAndNothingPending) {
  struct Case {
    const char* command;
    const char* payload;
    Result answer;
  };
  // secretKey may be null or left out: the null case goes on to complain about server, and the
  // last case reaches the lock without it. A number in its place is refused.
  const Case cases[] = {
      {"vault_merge_cancel", "null", {true, "null"}},
      {"vault_merge_cancel", "{}", {true, "null"}},
      {"vault_merge_apply", "null", {false, "Start again: type your main vault's Emergency Kit."}},
      {"vault_merge_preview", R"({"server":"s1"})",
       {false, "invalid args `password` for command `vault_merge_preview`: command vault_merge_preview missing "
               "required key password"}},
      {"vault_merge_preview", R"({"password":"x","secretKey":5,"server":"s1"})",
       {false, "invalid args `secretKey` for command `vault_merge_preview`: invalid type: integer `5`, expected a "
               "string"}},
      {"vault_merge_preview", R"({"password":"x","secretKey":null})",
       {false, "invalid args `server` for command `vault_merge_preview`: command vault_merge_preview missing "
               "required key server"}},
      {"vault_merge_preview", R"({"password":"x","server":"s1"})", {false, "The vault is locked."}},
  };
  // All cases share this one check, so the command and payload are printed to tell which failed.
  for (const auto& c : cases) EXPECT_EQ(app::invoke(c.command, c.payload), c.answer) << c.command << " " << c.payload;
}

}  // namespace

}  // namespace merge_commands_test
