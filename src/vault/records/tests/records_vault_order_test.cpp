#include "vault/records/vault_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace records_vault_order_test {

namespace {
using namespace vault::records;
using vault_core::sealed::VaultKind;

TEST(RecordsVaultOrder, GrantsThenKindsThenNames) {
  struct Row {
    std::string vault;
    VaultKind kind;
    std::string name;
  };
  std::vector<Row> rows{{"a", VaultKind::Personal, "zeta"},  {"b0", VaultKind::Wallet, "Alpha"},
                        {"c", VaultKind::Shared, "beta"},    {"d", VaultKind::Personal, "Alpha"},
                        {"e", VaultKind::Other, "gamma"},    {"B", VaultKind::Shared, "Zulu"},
                        {"f", VaultKind::Personal, "alpha"}, {"g", VaultKind::Personal, "\xc3\x89t\xc3\xa9"}};
  struct G {
    std::string vault;
  };
  const auto grants = collect_grant_vault_set(std::vector<G>{{"B"}});
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& x, const Row& y) {
    return vault_row_order(grants, {x.vault, x.kind, x.name}, {y.vault, y.kind, y.name});
  });
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.vault);
  // alpha and Alpha compare equal and keep their order; "Été" sorts after "zeta" by bytes of "été".
  EXPECT_EQ(names, (std::vector<std::string>{"B", "d", "f", "a", "g", "c", "e", "b0"}));
}

TEST(RecordsVaultOrder, NamesCompareInFullLowerCase) {
  // A final capital sigma lowers to "ς" (before "σ" in bytes); the simple
  // mapping would make both names equal.
  const std::set<std::string, std::less<>> grants;
  const VaultRowKey upper{"u", VaultKind::Shared, "\u039F\u0394\u039F\u03A3"};  // ΟΔΟΣ
  const VaultRowKey lower{"l", VaultKind::Shared, "\u03BF\u03B4\u03BF\u03C3"};  // οδοσ
  EXPECT_TRUE(vault_row_order(grants, upper, lower));
  EXPECT_FALSE(vault_row_order(grants, lower, upper));
}

}  // namespace

}  // namespace records_vault_order_test
