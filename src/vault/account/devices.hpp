#pragma once
// The account's devices, and owner (fingerprint) unlock on this computer.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vault/records/json.hpp"

namespace vault {

// {"devices", "thisDevice"}; stamps the time of last use.
std::expected<Json, std::string> devices_view();
// Turns owner unlock on or off, with a side copy of device.json first.
std::expected<void, std::string> set_touch_id(bool enabled);
// The device file's home server, if any (no stamp).
std::expected<std::optional<std::string>, std::string> read_home_server();
// Whether unlocking is guarded by owner authentication (no stamp).
std::expected<bool, std::string> owner_unlock_enabled();

}  // namespace vault
