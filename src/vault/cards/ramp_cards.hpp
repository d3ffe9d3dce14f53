#pragma once
// The card connection kept in the vault (the "Ramp API" item and the card
// settings) and the card command bodies that join it with the provider's API.
// The vault steps take the vault-state lock themselves; owner checks and
// every exchange with the provider run without it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vault/cards/ramp.hpp"
#include "vault/records/args.hpp"
#include "vault/records/json.hpp"
#include "vault/state/app_error.hpp"
#include "vault/state/state.hpp"

namespace vault::cards {

inline constexpr std::string_view kRampWebsite = "ramp.com";

// The text of a login's field; an empty value is answered as it is.
std::expected<vault_core::SecureString, std::string> login_field_value(const state::UnlockedVault& v, std::string_view vault,
                                                                       std::string_view item, std::string_view field);

// The card settings, read and written through the vault-wide settings.
std::optional<ramp::RampSettings> load_ramp_settings(const state::UnlockedVault& v);
std::expected<void, std::string> save_ramp_settings(state::UnlockedVault& v, std::optional<ramp::RampSettings> settings);
// Client id ("username") and secret ("password") of the settings' API item.
std::expected<ramp::RampCredentials, std::string> ramp_credentials(const state::UnlockedVault& v,
                                                                   const ramp::RampSettings& settings);

// A card made through the provider, with what the exchanges for it need.
struct RampCardRef {
  ramp::RampCredentials creds;
  bool sandbox = false;
  std::string fund;
};

// Vault steps, each under the lock ("The vault is locked." when locked).
std::expected<void, std::string> save_ramp_api_item(ramp::RampSettings settings, std::string_view client_id,
                                                    std::string_view client_secret);
std::expected<void, std::string> update_ramp_settings(std::string_view user_email, std::uint64_t default_limit_cents,
                                                      std::uint64_t max_limit_cents);
std::expected<void, std::string> disconnect_ramp();
std::expected<Json, std::string> ramp_status_view();
std::expected<RampCardRef, std::string> find_ramp_card(std::string_view vault, std::string_view item);

// Command bodies.
std::expected<Json, std::string> show_ramp_card(std::string_view vault, std::string_view item);
std::expected<void, std::string> change_ramp_limits(std::string_view user_email, std::uint64_t default_limit_cents,
                                                    std::uint64_t max_limit_cents);
std::expected<Json, state::AppError> connect_ramp(records::ConnectArgs args);
std::expected<Json, state::AppError> act_on_ramp_card(std::string_view vault, std::string_view item,
                                                      std::string_view action);

}  // namespace vault::cards
