#include "vault_core/vault_key.hpp"

#include <fmt/format.h>

#include "tools_text.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/device.hpp"
#include "vault_core/random.hpp"

namespace vault_core::vault_key {

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

Result<SecureBytes> new_vault_key() { return random::bytes(kVaultKeyLen); }

Result<std::string> canonical_name(std::string_view name) {
  std::string kept;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t at = i;
    if (!is_control(tools_text::next(name, i))) kept.append(name.substr(at, i - at));
  }
  const std::string_view trimmed = tools_text::trim(kept);
  if (trimmed.empty()) return error::fail(Error::invalid("a vault needs a name"));
  if (tools_text::count_chars(trimmed) > kMaxNameChars)
    return error::fail(Error::invalid(fmt::format("vault names are at most {} characters", kMaxNameChars)));
  return std::string(trimmed);
}

Bytes vault_meta_bytes(const VaultMeta& m) {
  return Canon::make(labels::kVaultMeta)
      .text(m.vault)
      .u64(m.rev)
      .text(m.name)
      .boolean(m.deleted)
      .u64(m.epoch)
      .bytes(m.sealed)
      .text(m.by)
      .finish();
}

Bytes vault_name_bytes(std::string_view vault, std::string_view name) {
  return Canon::make(labels::kVaultName).text(vault).text(name).finish();
}

Result<void> verify_meta(const VaultMeta& meta, ByteView signer_pub) {
  if (meta.rev < 1) return error::fail(Error::invalid("vault record is not in canonical form"));
  auto canonical = canonical_name(meta.name);
  if (!canonical) return error::fail(canonical.error());
  if (*canonical != meta.name) return error::fail(Error::invalid("vault record is not in canonical form"));
  if (meta.sealed.size() > kMaxSealedDetails || meta.sealed.empty() != meta.deleted)
    return error::fail(Error::invalid("vault record details have the wrong size"));
  if (!device::verify_ed25519(signer_pub, vault_meta_bytes(meta), meta.sig))
    return error::fail(Error::signature("vault record"));
  return {};
}

Result<void> verify_name(const VaultName& name, ByteView signer_pub) {
  auto canonical = canonical_name(name.name);
  if (!canonical) return error::fail(canonical.error());
  if (*canonical != name.name) return error::fail(Error::invalid("vault name is not in canonical form"));
  if (!device::verify_ed25519(signer_pub, vault_name_bytes(name.vault, name.name), name.sig))
    return error::fail(Error::signature("vault name"));
  return {};
}

}  // namespace vault_core::vault_key
