#pragma once
// The poll of the open vault: what the agent holds since the last state read,
// the other places' copies, and the lock when the server's account was reset.
#include <expected>
#include <string>
#include <string_view>

#include "vault/records/json.hpp"

namespace vault::account {

inline constexpr std::string_view kResetFromAnotherDevice = "Your vault on this server was reset from another device.";

// {"locked": true}, or {"locked": false, "localOnly", "connected", "lastSyncAt", "lastError", "outbox"}.
std::expected<Json, std::string> refresh_vault();

}  // namespace vault::account
