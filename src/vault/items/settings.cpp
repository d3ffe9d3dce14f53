/*
 * Changes three parts of the stored settings by loading the whole, replacing those parts and
 * saving it again, on an open vault or through the state lock.
 */
#include "vault/items/settings.hpp"

#include <utility>

#include "vault/sync/prefs_item.hpp"

namespace vault::items {

std::expected<void, std::string> set_prefs(state::UnlockedVault& v, std::string default_username,
                                           std::optional<vault_core::generator::Options> gen,
                                           std::vector<records::json::Value> recent) {
  // Checked before anything is loaded, so a refusal leaves the settings untouched. The limit
  // counts bytes, not characters: 200 pass, 201 do not.
  if (default_username.size() > kMaxDefaultUsername) {
    return std::unexpected(std::string("The default username is too long."));
  }
  auto prefs = sync::load_prefs(v);
  prefs.defaultUsername = std::move(default_username);
  prefs.gen = std::move(gen);
  prefs.recent = std::move(recent);
  return sync::save_prefs(v, prefs);
}

std::expected<void, std::string> set_prefs(std::string default_username, std::optional<vault_core::generator::Options> gen,
                                           std::vector<records::json::Value> recent) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) {
    return set_prefs(v, std::move(default_username), std::move(gen), std::move(recent));
  });
}

}  // namespace vault::items
