#pragma once
// The order of the vault list: vaults this Mac holds grants for first, then by
// kind, then by lower-cased name.
#include <set>
#include <string>
#include <string_view>

#include "vault_core/sealed.hpp"

namespace vault::records {

// What the order looks at in one vault row.
struct VaultRowKey {
  std::string_view vault;
  vault_core::sealed::VaultKind kind = vault_core::sealed::VaultKind::Personal;
  std::string_view name;
};

// The `vault` texts of a device file's grants.
template <class Grants>
std::set<std::string, std::less<>> collect_grant_vault_set(const Grants& grants) {
  std::set<std::string, std::less<>> out;
  for (const auto& g : grants) out.insert(g.vault);
  return out;
}

// True when row a sorts before row b (use with a stable sort): rank 0 for a
// granted vault, else personal 1, shared and other 2, wallet 3; then names in
// Unicode lower case, byte by byte.
bool vault_row_order(const std::set<std::string, std::less<>>& grant_vaults, const VaultRowKey& a,
                     const VaultRowKey& b);

}  // namespace vault::records
