#pragma once
// The status object the UI picks its screen from.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vault/records/json.hpp"
#include "vault/account/unlock.hpp"

namespace app::commands {

inline constexpr std::string_view kVaultServiceOff =
    "Vault is not turned on in this computer's Telvar agent. Update Telvar, or on Linux start the agent with "
    "AGENT_VAULT=1.";

// The status answer; fails only when device.json cannot be read. Never marks
// the time of last use.
std::expected<vault::Json, std::string> status_report();
// "lastSyncAt" when a non-negative integer; "lastError" when text.
std::optional<std::uint64_t> state_last_sync_at(const vault::Json& state);
std::optional<std::string> state_last_error(const vault::Json& state);

}  // namespace app::commands
