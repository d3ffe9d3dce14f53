// The places commands through the dispatcher: argument order and the locked vault.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "main/dispatch.hpp"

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

}  // namespace
