/*
 * Keeps the signatures an account has already verified in one sealed file in the device folder,
 * and reads them back. Loading and saving derive the key in the same way, from the unlock key and
 * the account id, so both need an unlocked vault. A load that fails gives an empty set rather than
 * an error.
 */
#include "vault/account/verified_file.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "vault/state/data_dirs.hpp"
#include "vault/state/log.hpp"

namespace vault::account {

namespace {

constexpr std::string_view kFileName = "verified.bin";
// A larger file is not read (the set's limit, with its head and tag).
constexpr std::uintmax_t kMaxFileBytes = vault_core::verified::kMaxEntries * 32 + 64;

vault_core::SecureBytes file_key(const state::UnlockedVault& v) {
  return vault_core::verified::file_key(v.keys().auk.view(), v.session().account_public().accountId);
}

}  // namespace

vault_core::verified::Set load_verified_signatures(const state::UnlockedVault& v) {
  auto dir = state::device_dir();
  if (!dir) return {};
  const auto path = *dir / kFileName;
  std::error_code ec;
  // The size is checked before any byte is read, so an oversized file is not pulled into memory. A
  // missing file sets ec and ends here too.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxFileBytes) return {};
  std::ifstream in(path, std::ios::binary);
  const vault_core::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  auto set = vault_core::verified::open(bytes, file_key(v).view());
  return set ? std::move(*set) : vault_core::verified::Set{};
}

void keep_verified_signatures(const state::UnlockedVault& v) {
  auto dir = state::device_dir();
  if (!dir) return;
  const auto set = v.session().held_verified_signatures();
  const auto bytes = vault_core::verified::seal(set, file_key(v).view());
  if (auto written = state::write_file_atomic(*dir / kFileName, vault_core::as_text(bytes)); !written)
    state::log_line("[vault] the verified signatures were not kept: " + written.error());
}

}  // namespace vault::account
