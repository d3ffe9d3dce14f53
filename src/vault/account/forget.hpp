#pragma once
// Forgetting this computer: the account told where possible, then the device
// file set aside, the device keys and the stored Secret Key deleted, and the
// set-aside file removed.
#include <expected>
#include <string>
#include <string_view>

#include "vault/records/json.hpp"

namespace vault::account {

inline constexpr std::string_view kForgetAsideName = "device.json.forgotten";
inline constexpr std::string_view kNotToldLocked = "the vault was locked, so the server was not told";

// {"notRevoked": why the servers were not told, or null}.
std::expected<Json, std::string> forget_this_mac();
// Removes a set-aside device file an earlier forget could not remove; run at start.
void remove_forget_leftover();

}  // namespace vault::account
