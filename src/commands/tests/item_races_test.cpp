// Changes of one item that cross between computers, through the dispatcher
// against the development agent: the merge of both never leaves the item live
// and empty, once the server's copy is read again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unlocked_app.hpp"

namespace item_races_test {

namespace {

using test_support::UnlockedApp;
using Json = vault::Json;

class ItemRaces : public UnlockedApp {
 protected:
  // Seals `change` as a revision the server holds but this computer has not
  // read yet, as another computer's save would be.
  void saved_elsewhere(vault::ItemChange change) {
    const std::string vault = change.vault;
    with_vault([&](vault::UnlockedVault& v) {
      auto saved = vault::save_items(v, {std::move(change)});
      ASSERT_TRUE(saved) << saved.error();
      const auto envelopes = v.session.envelopes(vault);
      v.session.forget(vault, envelopes.back().rev);
    });
  }
};

TEST_F(ItemRaces, ARestoreMeetingAPurgeKeepsItsFields) {
  install(fresh({{"a1", "Personal"}}));
  const std::string id = save({test_support::login("a1", "Old", "ann", "pw")}).front();
  auto gone = test_support::login("a1", "Old", "ann", "pw");
  gone.item = id;
  gone.del = true;
  save({gone});

  // One computer restores the item while this one purges it.
  auto restored = test_support::login("a1", "Old", "ann", "pw");
  restored.item = id;
  saved_elsewhere(restored);
  ok("vault_purge", {{"vault", "a1"}, {"id", id}});

  ok("vault_refresh");
  with_vault([&](vault::UnlockedVault& v) {
    auto entry = v.session.item("a1", id);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->resolved.deleted);
    EXPECT_EQ(entry->resolved.item.title(), "Old");
    EXPECT_EQ(entry->resolved.item.get("password"), std::optional<std::string_view>("pw"));
  });
}

}  // namespace

}  // namespace item_races_test
