#pragma once
// The account's devices, and owner (fingerprint) unlock on this computer.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vault/records/json.hpp"

namespace vault::state {
struct UnlockedVault;
}

namespace vault::account {

// {"devices", "thisDevice"}; stamps the time of last use.
std::expected<Json, std::string> devices_view();
// Turns owner unlock on or off, with a side copy of device.json first.
std::expected<void, std::string> set_touch_id(bool enabled);
// The device file's home server, if any (no stamp).
std::expected<std::optional<std::string>, std::string> read_home_server();
// Whether unlocking is guarded by owner authentication (no stamp).
std::expected<bool, std::string> owner_unlock_enabled();

// Whether a server's state answer names `account` and lists no device record
// of `device_id`: the server would refuse that device's revisions.
bool state_lacks_device(const Json& state, std::string_view account, std::string_view device_id);
// Sends this computer's device record to its home server again; answers
// whether it went. A failure is logged and the next unlock or refresh tries
// again.
bool resend_device_record(const state::UnlockedVault& v);

}  // namespace vault::account
