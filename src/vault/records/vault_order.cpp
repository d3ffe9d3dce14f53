#include "vault/records/vault_order.hpp"

#include <utf8proc.h>

namespace vault::records {

namespace {

int rank(const std::set<std::string, std::less<>>& grants, const VaultRowKey& r) {
  using vault_core::sealed::VaultKind;
  if (grants.contains(r.vault)) return 0;
  switch (r.kind) {
    case VaultKind::Personal: return 1;
    case VaultKind::Wallet: return 3;
    default: return 2;
  }
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t c = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    if (n <= 0) {  // not UTF-8: the byte stands as it is
      out.push_back(s[i++]);
      continue;
    }
    utf8proc_uint8_t buf[4];
    const auto m = utf8proc_encode_char(utf8proc_tolower(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

bool vault_row_order(const std::set<std::string, std::less<>>& grant_vaults, const VaultRowKey& a,
                     const VaultRowKey& b) {
  const int ra = rank(grant_vaults, a);
  const int rb = rank(grant_vaults, b);
  if (ra != rb) return ra < rb;
  return lower(a.name) < lower(b.name);
}

}  // namespace vault::records
