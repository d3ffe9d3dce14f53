/*
 * Checks the small shared helpers on plain literals: which keys count as card or identity fields,
 * which paths name an automatic backup, a resumable member search, and the collecting of ids and
 * keys into sorted sets. Each test builds its own input, and the only state carried between calls
 * is the search position the caller holds.
 */
#include "vault/records/common.hpp"

#include <gtest/gtest.h>

namespace records_common_test {

namespace {
using namespace vault::records;

// Matching is exact and case-sensitive. The two sets differ on the person's name: `name` is a card
// key only, `fullName` an identity key only.
TEST(RecordsCommon, FieldKeys) {
  for (auto k : {"name", "number", "month", "year", "year4", "expiry", "cvv"}) EXPECT_TRUE(is_card_field_key(k)) << k;
  for (auto k : {"Name", "cvc", "", "fullName"}) EXPECT_FALSE(is_card_field_key(k)) << k;
  for (auto k : {"fullName", "givenName", "familyName", "email", "phone", "company", "address1", "address2", "address3",
                 "city", "region", "postalCode", "country"}) {
    EXPECT_TRUE(is_identity_field_key(k)) << k;
  }
  for (auto k : {"address4", "zip", "name"}) EXPECT_FALSE(is_identity_field_key(k)) << k;
}

TEST(RecordsCommon, AutoBackupNames) {
  EXPECT_TRUE(is_auto_backup_name("/Users/a/Backups/Telvar Vault 2026-12-15 1830Z (auto).age"));
  EXPECT_TRUE(is_auto_backup_name("Telvar Vault 2026-12-15 1830Z (auto).age"));
  // A trailing `/.` still names the file before it, while the `/..` below does not.
  EXPECT_TRUE(is_auto_backup_name("dir/Telvar Vault 2026-12-15 1830Z (auto).age/."));
  EXPECT_FALSE(is_auto_backup_name("/b/Telvar Vault 2026-12-15 1830Z (manual).age"));
  EXPECT_FALSE(is_auto_backup_name("/b/Other 2026-12-15 1830Z (auto).age"));
  EXPECT_FALSE(is_auto_backup_name("Telvar Vault"));
  EXPECT_FALSE(is_auto_backup_name("/b/Telvar Vault 2026-12-15 1830Z (auto).age/.."));
  EXPECT_FALSE(is_auto_backup_name("/"));
  // The byte 0xff is never valid UTF-8, so the name is refused although its start and end match.
  // The space after the escape ends it.
  EXPECT_FALSE(is_auto_backup_name("/b/Telvar Vault \xff (auto).age"));
}

// `n` tells apart two entries with the same account.
struct M {
  std::string account;
  int n = 0;
};

TEST(RecordsCommon, FindMemberMovesPastTheMatch) {
  std::vector<M> ms{{"a", 1}, {"b", 2}, {"a", 3}};
  // The position is both input and output. The first search stops at index 0 and leaves 1; the
  // next starts there, passes "b" and finds the entry with 3; the last finds nothing and leaves
  // the position at the size, 3.
  std::size_t pos = 0;
  auto* first = find_member_by_account(std::span<M>(ms), pos, "a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->n, 1);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(find_member_by_account(std::span<M>(ms), pos, "a")->n, 3);
  EXPECT_EQ(find_member_by_account(std::span<M>(ms), pos, "a"), nullptr);
  EXPECT_EQ(pos, 3u);
}

TEST(RecordsCommon, SortedSets) {
  auto list = *vault_core::json::parse(
      R"([{"deviceId":"b","vault":"v2","account":"x"},{"deviceId":"a","vault":"v1","account":"y"},)"
      R"({"deviceId":"b","vault":"v1","account":"x"},{"deviceId":1},5])");
  // The repeated "b" collapses, and the entry with a numeric id and the bare 5 are skipped without
  // an error.
  EXPECT_EQ(collect_device_id_set(list), (std::set<std::string>{"a", "b"}));
  auto pairs = collect_vault_account_pairs(list);
  ASSERT_EQ(pairs.size(), 3u);
  // Pairs sort by vault, then account, so v1 with x comes before v1 with y.
  EXPECT_EQ(*pairs.begin(), (std::pair<std::string, std::string>{"v1", "x"}));
  std::map<std::string, int> m{{"k2", 1}, {"k1", 2}};
  EXPECT_EQ(collect_key_set(m), (std::set<std::string>{"k1", "k2"}));
  std::vector<std::string> texts{"k2", "a"};
  // "k2" is in both sources and appears once.
  EXPECT_EQ(collect_texts_and_keys(std::span<const std::string>(texts), m), (std::set<std::string>{"a", "k1", "k2"}));
}
}  // namespace

}  // namespace records_common_test
