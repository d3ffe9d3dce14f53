#pragma once
// A vault deleted on another computer takes with it only what that computer
// could have seen: items this computer's state read shows changed since its
// last read are kept in the default vault; saves into a deleted vault are
// refused.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vault/state/state.hpp"

namespace vault::sync {

// Copies each live item of `items` that the session holds in `vault` into the
// account's default vault, a line in its notes naming the vault it came from.
// Run before the vault leaves the session; failures are logged.
void keep_items_of_deleted_vault(state::UnlockedVault& v, std::string_view vault,
                                 const std::set<std::string, std::less<>>& items);
// The refusal of a save into `vault` when this computer holds its record as deleted.
std::optional<std::string> deleted_vault_refusal(const state::UnlockedVault& v, std::string_view vault);

}  // namespace vault::sync
