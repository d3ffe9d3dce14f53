#pragma once
// Audit records of copies, fills and reveals in shared vaults.
#include <expected>
#include <string>
#include <string_view>

#include "vault/state/state.hpp"

namespace vault::items {

// Adds the event to this computer's audit item of a shared vault and pushes
// the revision to the server; nothing for other vaults or other actions.
std::expected<void, std::string> record_audit_entry(state::UnlockedVault& v, std::string_view vault, std::string_view item,
                                                    std::string_view action, std::string_view field);
// The same under the state lock; "The vault is locked." when locked.
std::expected<void, std::string> record_audit_entry(std::string_view vault, std::string_view item,
                                                    std::string_view action, std::string_view field);

}  // namespace vault::items
