// An opened account for the benches: account "acct-1" with one vault "a1"
// granted to it, and this computer's device "de-1" certified with `device_pub`
// and signing with `device_key`.
#pragma once
#include <utility>

#include "vault/records/sync.hpp"
#include "vault/state/state.hpp"
#include "vault_core/vault_key.hpp"

namespace bench_support {

inline vault::state::UnlockedVault one_vault_account(vault::state::OpenedDeviceKey device_key, const vault_core::Bytes& device_pub) {
  auto keyset = *vault_core::account::Keyset::generate();
  vault_core::AccountPublic account;
  account.accountId = "acct-1";
  account.signPub = keyset.sign_pub();
  account.kemPub = keyset.kem_pub();
  auto record = *vault_core::DeviceRecord::certify(keyset, "de-1", "acct-1", device_pub, "Bench", "linux", 1);
  vault::records::DeviceFile file;
  file.account = account;
  file.deviceId = "de-1";
  file.record = record;
  vault_core::Session session(account, keyset);
  session.set_devices({record});
  auto vkey = *vault_core::vault_key::new_vault_key();
  auto grant = *vault_core::vault_key::grant(vkey.view(), "a1", 1, "acct-1", account.kemPub, "acct-1", keyset);
  session.add_grants({grant});
  file.grants.push_back(grant);
  vault_core::SecureBytes auk(32, 1);
  return vault::state::UnlockedVault(std::move(file), "local", std::move(session), std::move(device_key),
                                     vault::state::UnlockedKeys::of(auk.view(), keyset), 1);
}

}  // namespace bench_support
