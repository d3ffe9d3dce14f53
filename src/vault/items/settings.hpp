#pragma once
// The parts of the vault-wide settings that the settings screen owns.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vault/records/args.hpp"
#include "vault/state/state.hpp"

namespace vault::items {

inline constexpr std::size_t kMaxDefaultUsername = 200;

// Replaces the default username, the generator options and the recent list of
// the stored settings, keeping everything else as stored.
std::expected<void, std::string> set_prefs(state::UnlockedVault& v, std::string default_username,
                                           std::optional<vault_core::generator::Options> gen,
                                           std::vector<records::json::Value> recent);
// The same under the state lock, marking the time of last use; "The vault is
// locked." when locked.
std::expected<void, std::string> set_prefs(std::string default_username,
                                           std::optional<vault_core::generator::Options> gen,
                                           std::vector<records::json::Value> recent);

}  // namespace vault::items
