// Two computers changing different settings before either has read the
// other's: through the dispatcher against the development agent, both
// changes stand once the server's copy is read again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unlocked_app.hpp"
#include "vault/sync/prefs_item.hpp"

namespace settings_merge_test {

namespace {

using test_support::UnlockedApp;
using Json = vault::Json;

class SettingsMerge : public UnlockedApp {};

TEST_F(SettingsMerge, DifferentSettingsChangedSideBySideBothStand) {
  install(fresh({{"a1", "Personal"}}));
  ok("vault_prefs_set", {{"prefs", {{"defaultUsername", "ann"}}}});

  // Another computer declines a contact; this one has not read that yet.
  with_vault([](vault::state::UnlockedVault& v) {
    auto prefs = vault::sync::load_prefs(v);
    prefs.declined = {"acct-9"};
    ASSERT_TRUE(vault::sync::save_prefs(v, prefs));
    const auto found = vault::sync::locate_settings_item(v);
    ASSERT_TRUE(found);
    v.forget(found->vault, v.session().revisions_of(found->vault, found->id).front()->envelope.rev);
  });
  ok("vault_prefs_set", {{"prefs", {{"defaultUsername", "bob"}}}});

  ok("vault_refresh");
  EXPECT_EQ(ok("vault_prefs")["defaultUsername"], "bob");
  with_vault([](vault::state::UnlockedVault& v) { EXPECT_EQ(vault::sync::load_prefs(v).declined, std::vector<std::string>{"acct-9"}); });

  // The next settings change keeps both and settles the item.
  ok("vault_prefs_set", {{"prefs", {{"defaultUsername", "cy"}}}});
  ok("vault_refresh");
  with_vault([](vault::state::UnlockedVault& v) {
    EXPECT_EQ(vault::sync::load_prefs(v).declined, std::vector<std::string>{"acct-9"});
    EXPECT_EQ(vault::sync::load_prefs(v).defaultUsername, "cy");
    EXPECT_FALSE(vault::sync::locate_settings_item(v)->item.conflict);
  });
}

}  // namespace

}  // namespace settings_merge_test
