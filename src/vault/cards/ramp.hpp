#pragma once
// The card provider's client: access tokens (with a one-entry cache), the
// card holder's user id, virtual card creation with its number, and reading
// and changing a card's fund. Every exchange goes through ramp_request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vault/cards/ramp_transport.hpp"
#include "vault/records/args.hpp"
#include "vault_core/secure.hpp"

namespace vault::cards::ramp {

using records::RampSettings;

// The four hosts, by environment (token, users and funds on the API host;
// card creation and card numbers on the card-numbers host).
struct RampHosts {
  std::string api_production;
  std::string api_sandbox;
  std::string cards_production;
  std::string cards_sandbox;
};
inline constexpr std::string_view kRampApiHost = "api.ramp.com";
inline constexpr std::string_view kRampApiSandboxHost = "demo-api.ramp.com";
inline constexpr std::string_view kRampCardsHost = "vault-api.ramp.com";
inline constexpr std::string_view kRampCardsSandboxHost = "demo-vault-api.ramp.com";

RampHosts ramp_hosts();
// Replaces the hosts (tests point them at a local double).
void set_ramp_hosts(RampHosts hosts);

// "sandbox" or "production".
std::string_view ramp_environment_name(bool sandbox);

// Wall clock in ms since the Unix epoch (0 before the epoch); replaceable
// for tests, nullptr restores the real clock.
using RampClock = std::uint64_t (*)();
std::uint64_t ramp_now_ms();
void set_ramp_clock(RampClock clock);

// The API item's client id and secret, held for one operation.
struct RampCredentials {
  SecureString client_id;
  SecureString client_secret;
};

struct NewRampCard {
  std::string card_id;
  std::string fund_id;  // the provider's spend-limit id
  SecureString number;
  SecureString security_code;
  SecureString expiry;  // normally "MM/YY"
};

// A token for the environment: the cached one while more than a minute of
// it remains, else a new one, which replaces the cache entry.
RampResult<SecureString> ramp_access_token(const RampCredentials& creds, bool sandbox);
// Empties the token cache, wiping the token (on lock and on disconnect).
void clear_ramp_token_cache();

// "Authorization: Bearer {token}" and "Accept: application/json".
std::vector<SecureString> ramp_bearer_headers(std::string_view token);

RampResult<std::string> find_ramp_user(const RampCredentials& creds, const RampSettings& settings);

RampResult<NewRampCard> create_ramp_card(const RampCredentials& creds, const RampSettings& settings,
                                         std::string_view user_id, std::string_view display_name,
                                         std::uint64_t limit_cents, std::string_view interval);

// {"interval", "limitCents", "spentCents", "state"}: copies of the provider's
// values, null where it sent none.
RampResult<nlohmann::json> read_ramp_fund(const RampCredentials& creds, bool sandbox, std::string_view fund_id);

// `suffix` is already percent-encoded ("{fund}" or "{fund}/suspension").
RampResult<void> change_ramp_fund(const RampCredentials& creds, bool sandbox, std::string_view method,
                                  std::string_view suffix);

// "$25.00 a month".
std::string ramp_limit_text(std::uint64_t cents, std::string_view interval);
// Four digits give "MM/YY"; any other text is answered unchanged.
std::string ramp_expiry_text(std::string_view text);
SecureString ramp_expiry_text_secure(std::string_view text);

// The card connection within the settings: none when there is no browser
// part, no ramp member or an empty item.
std::optional<RampSettings> ramp_settings_of(const records::Prefs& prefs);
// Sets (or, with none, removes) the connection, adding a browser part when needed.
void set_ramp_settings(records::Prefs& prefs, std::optional<RampSettings> settings);

}  // namespace vault::cards::ramp
