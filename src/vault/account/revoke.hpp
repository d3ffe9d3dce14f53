#pragma once
// Revoking a device of the account: its record published again with a
// revocation signed by the account, sent to every server in use.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vault/state/state.hpp"
#include "vault_core/device.hpp"

namespace vault::account {

// The highest counter the session saw from the device in each vault, 0 when none.
vault_core::device::Counters device_last_counters(const vault_core::Session& session, std::string_view device,
                                          const std::vector<std::string>& vaults);

// The caller holds the vault lock. A device already revoked is left as it is.
std::expected<void, std::string> revoke_device(state::UnlockedVault& v, std::string_view device);
// The same under the state lock for another computer of the account, marking
// the time of last use; this computer's own id is refused.
std::expected<void, std::string> revoke_other_device(std::string_view device);

}  // namespace vault::account
