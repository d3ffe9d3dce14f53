/*
 * Reduces each row to a small rank and compares ranks first, so names are lower-cased only when
 * two rows share a rank.
 */
#include "vault/records/vault_order.hpp"

#include "vault_core/text_case.hpp"

namespace vault::records {

namespace {

int rank(const std::set<std::string, std::less<>>& grants, const VaultRowKey& r) {
  using vault_core::sealed::VaultKind;
  // Tested before the kind, so a wallet with a grant ranks 0, not 3.
  if (grants.contains(r.vault)) return 0;
  switch (r.kind) {
    case VaultKind::Personal: return 1;
    case VaultKind::Wallet: return 3;
    default: return 2;
  }
}

}  // namespace

bool vault_row_order(const std::set<std::string, std::less<>>& grant_vaults, const VaultRowKey& a,
                     const VaultRowKey& b) {
  const int ra = rank(grant_vaults, a);
  const int rb = rank(grant_vaults, b);
  if (ra != rb) return ra < rb;
  return vault_core::text_case::lower(a.name) < vault_core::text_case::lower(b.name);
}

}  // namespace vault::records
