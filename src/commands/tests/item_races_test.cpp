// Changes of one item that cross between computers, through the dispatcher
// against the development agent: the merge of both never leaves the item live
// and empty, once the server's copy is read again.
#include <gtest/gtest.h>

#include <map>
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
  void saved_elsewhere(vault::sync::ItemChange change) {
    const std::string vault = change.vault;
    with_vault([&](vault::state::UnlockedVault& v) {
      auto saved = vault::sync::save_items(v, {std::move(change)});
      ASSERT_TRUE(saved) << saved.error();
      const auto envelopes = v.session().envelopes(vault);
      v.forget(vault, envelopes.back().rev);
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
  with_vault([&](vault::state::UnlockedVault& v) {
    auto entry = v.session().item("a1", id);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->resolved.deleted);
    EXPECT_EQ(entry->resolved.item.title(), "Old");
    EXPECT_EQ(entry->resolved.item.get("password"), std::optional<std::string_view>("pw"));
  });
}

Json save_args(const std::string& id, const std::string& user, const std::string& notes, const Json& base) {
  return {{"vault", "a1"},
          {"item", id.empty() ? Json(nullptr) : Json(id)},
          {"kind", "login"},
          {"fields", Json::array({{{"name", "title"}, {"value", "Bank"}},
                                  {{"name", "username"}, {"value", user}},
                                  {{"name", "password"}, {"value", "pw"}},
                                  {{"name", "notes"}, {"value", notes}}})},
          {"base", base}};
}

// The editor opened on one copy; another computer's change reached this one
// before Save: the save carries the revisions it started from and the two
// changes are merged, a field both changed becoming a conflict.
TEST_F(ItemRaces, ASaveMergesAChangeItNeverSaw) {
  install(fresh({{"a1", "Personal"}}));
  const std::string id = ok("vault_save", {{"args", save_args("", "ann", "old", Json::array())}})["id"];
  const Json opened = ok("vault_item", {{"vault", "a1"}, {"id", id}})["heads"];
  ASSERT_EQ(opened.size(), 1u);

  auto other = test_support::login("a1", "Bank", "ann.b", "pw");
  other.item = id;
  other.fields.emplace("notes", std::pair{vault_core::SecureString("old"), std::nullopt});
  saved_elsewhere(other);
  ok("vault_refresh");

  // Only the notes changed in the editor: the other username stays.
  ok("vault_save", {{"args", save_args(id, "ann", "new", opened)}});
  ok("vault_refresh");
  Json view = ok("vault_item", {{"vault", "a1"}, {"id", id}});
  std::map<std::string, std::string> fields;
  for (const auto& f : view["fields"]) fields[f["name"]] = f["value"];
  EXPECT_EQ(fields["username"], "ann.b");
  EXPECT_EQ(fields["notes"], "new");
  EXPECT_EQ(view["conflict"], Json::array());

  // Both changed the notes: the window gets the conflict, the other value is in History.
  const Json before = view["heads"];
  auto again = test_support::login("a1", "Bank", "ann.b", "pw");
  again.item = id;
  again.fields.emplace("notes", std::pair{vault_core::SecureString("theirs"), std::nullopt});
  saved_elsewhere(again);
  ok("vault_refresh");
  ok("vault_save", {{"args", save_args(id, "ann.b", "mine", before)}});
  view = ok("vault_item", {{"vault", "a1"}, {"id", id}});
  EXPECT_EQ(view["conflict"], Json::array({"notes"}));
  EXPECT_NE(view["history"].dump().find("theirs"), std::string::npos) << view["history"].dump();
}

// The item was deleted on another computer while its editor was open: Save
// does not restore it silently; the window gets the deletion as a conflict.
TEST_F(ItemRaces, ASaveOverADeletionItNeverSawIsAConflict) {
  install(fresh({{"a1", "Personal"}}));
  const std::string id = ok("vault_save", {{"args", save_args("", "ann", "old", Json::array())}})["id"];
  const Json opened = ok("vault_item", {{"vault", "a1"}, {"id", id}})["heads"];
  auto gone = test_support::login("a1", "Bank", "ann", "pw");
  gone.item = id;
  gone.del = true;
  saved_elsewhere(gone);
  ok("vault_refresh");
  EXPECT_EQ(ok("vault_item", {{"vault", "a1"}, {"id", id}})["deleted"], true);

  ok("vault_save", {{"args", save_args(id, "ann", "new", opened)}});
  const Json view = ok("vault_item", {{"vault", "a1"}, {"id", id}});
  EXPECT_EQ(view["deleted"], false);
  EXPECT_EQ(view["conflict"], Json::array({"deleted"}));
}

// An item with an open conflict is not moved: the copy would lose it.
TEST_F(ItemRaces, AnItemInConflictIsNotMoved) {
  install(fresh({{"a1", "Personal"}, {"b2", "Work"}}));
  const std::string id = ok("vault_save", {{"args", save_args("", "ann", "old", Json::array())}})["id"];
  const Json opened = ok("vault_item", {{"vault", "a1"}, {"id", id}})["heads"];
  auto other = test_support::login("a1", "Bank", "ann", "pw");
  other.item = id;
  other.fields.emplace("notes", std::pair{vault_core::SecureString("theirs"), std::nullopt});
  saved_elsewhere(other);
  ok("vault_refresh");
  ok("vault_save", {{"args", save_args(id, "ann", "mine", opened)}});
  ASSERT_EQ(ok("vault_item", {{"vault", "a1"}, {"id", id}})["conflict"], Json::array({"notes"}));
  EXPECT_EQ(call("vault_move_item", {{"vault", "a1"}, {"id", id}, {"target", "b2"}}),
            fails("Resolve the conflict on this item before moving it."));
  EXPECT_EQ(ok("vault_item", {{"vault", "a1"}, {"id", id}})["deleted"], false);
}

}  // namespace

}  // namespace item_races_test
