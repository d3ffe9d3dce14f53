/*
 * Connects the vault to the card provider and runs the commands that show, freeze, unfreeze or
 * close a card. A card command first copies what it needs out of the vault in one step under
 * with_unlocked, then talks to the provider with those copies. Connecting runs the other way: the
 * provider is asked for the user first, and the vault is written only after it has answered. The
 * credentials live in a login item that the settings point to by vault and id, and
 * ramp_credentials reads them from there.
 */
#include "vault/cards/ramp_cards.hpp"

#include <utility>

#include "vault/state/percent.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/sync/save.hpp"
#include "vault_core/text_case.hpp"
#include "vault_native/auth.hpp"

namespace vault::cards {
namespace {

using ramp::RampCredentials;
using ramp::RampSettings;
using vault_core::SecureString;
namespace item = vault_core::item;

constexpr std::string_view kLimitsText = "The largest limit must be at least the default limit.";

std::expected<void, state::AppError> verify_owner(std::string_view reason) {
  auto confirmed = vault_native::platform::verify_owner(reason);
  if (!confirmed) return std::unexpected(state::native_failure(confirmed.error()));
  return {};
}

// A default of 0 fails whatever the maximum, and equal limits pass: 2500 and 2500 are accepted,
// 2500 and 2000 are not.
bool limits_ok(std::uint64_t default_limit_cents, std::uint64_t max_limit_cents) {
  return default_limit_cents != 0 && max_limit_cents >= default_limit_cents;
}

void wipe_string(std::string& s) {
  // Wipes up to the capacity rather than the size, since a longer earlier value can leave bytes
  // past the current end. clear alone would leave the characters in memory.
  vault_core::wipe(s.data(), s.capacity());
  s.clear();
}

}  // namespace

std::expected<SecureString, std::string> login_field_value(const state::UnlockedVault& v, std::string_view vault,
                                                           std::string_view item_id, std::string_view field) {
  auto current = v.session().item(vault, item_id);
  if (!current) return std::unexpected(std::string("That login is gone."));
  auto value = current->resolved.item.get(field);
  if (!value) return std::unexpected("That login has no " + std::string(field) + ".");
  return SecureString(*value);
}

std::optional<RampSettings> load_ramp_settings(const state::UnlockedVault& v) { return ramp::ramp_settings_of(sync::load_prefs(v)); }

// Loads the whole preferences record, replaces just the connection in it and writes it all back,
// so the other preferences are kept. Passing no settings removes the connection, which is how
// disconnect_ramp works.
std::expected<void, std::string> save_ramp_settings(state::UnlockedVault& v, std::optional<RampSettings> settings) {
  auto prefs = sync::load_prefs(v);
  ramp::set_ramp_settings(prefs, std::move(settings));
  return sync::save_prefs(v, prefs);
}

// Replaces the lookup's own error with one about the API item, so a deleted item and a missing
// username field both read as having no client id.
std::expected<RampCredentials, std::string> ramp_credentials(const state::UnlockedVault& v, const RampSettings& settings) {
  auto id = login_field_value(v, settings.vault, settings.item, "username");
  if (!id) return std::unexpected(std::string("The Ramp API item has no client id."));
  auto secret = login_field_value(v, settings.vault, settings.item, "password");
  if (!secret) return std::unexpected(std::string("The Ramp API item has no client secret."));
  return RampCredentials{std::move(*id), std::move(*secret)};
}

std::expected<void, std::string> save_ramp_api_item(RampSettings settings, std::string_view client_id,
                                                    std::string_view client_secret) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<void, std::string> {
    auto role = v.session().role(settings.vault);
    if (!role || *role == vault_core::Role::Viewer)
      return std::unexpected(std::string("Pick a vault you can change for the Ramp API item."));
    const std::string env(ramp::ramp_environment_name(settings.sandbox));
    sync::ItemChange change;
    change.vault = settings.vault;
    change.kind = item::Kind::Login;
    auto set = [&](std::string_view name, std::string_view value, item::FieldKind kind) {
      change.fields.emplace(std::string(name), std::pair{SecureString(value), std::optional(kind)});
    };
    set("title", "Ramp API (" + env + ")", item::FieldKind::Text);
    set("username", client_id, item::FieldKind::Text);
    set("password", client_secret, item::FieldKind::Secret);
    set("urls", kRampWebsite, item::FieldKind::Text);
    set("custom:Ramp environment", env, item::FieldKind::Text);
    std::vector<sync::ItemChange> changes;
    changes.push_back(std::move(change));
    // The item has to be saved before the settings, because its id is known only from save_items
    // and the settings must point to it. If the item cannot be saved, the old settings stay as
    // they were.
    auto ids = sync::save_items(v, std::move(changes));
    if (!ids) return std::unexpected(std::move(ids.error()));
    // front() on an empty list would be undefined, so success without an id is treated as a failed
    // save.
    if (ids->empty()) return std::unexpected(std::string("Could not save the Ramp API item."));
    settings.item = ids->front();
    return save_ramp_settings(v, std::move(settings));
  });
}

std::expected<void, std::string> update_ramp_settings(std::string_view user_email, std::uint64_t default_limit_cents,
                                                      std::uint64_t max_limit_cents) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<void, std::string> {
    auto settings = load_ramp_settings(v);
    if (!settings) return std::unexpected(std::string("Ramp is not connected."));
    const std::string_view email = vault_core::text_case::trim_space(user_email);
    // The stored user id was found for the old address, so it is dropped when the address changes.
    // The comparison uses the trimmed text, so a stray space after the same address keeps the id.
    if (email != settings->userEmail) {
      settings->userEmail = std::string(email);
      settings->userId.reset();
    }
    settings->defaultLimitCents = default_limit_cents;
    settings->maxLimitCents = max_limit_cents;
    return save_ramp_settings(v, std::move(settings));
  });
}

std::expected<void, std::string> disconnect_ramp() {
  auto done = state::with_unlocked(state::Activity::Stamp, [](state::UnlockedVault& v) { return save_ramp_settings(v, std::nullopt); });
  // Runs whether or not the save succeeded, so the cached token goes even when the vault is
  // locked; the caller still gets the save's result.
  ramp::clear_ramp_token_cache();
  return done;
}

std::expected<Json, std::string> ramp_status_view() {
  return state::with_unlocked(state::Activity::Unchanged, [](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    auto settings = load_ramp_settings(v);
    if (!settings) return Json{{"connected", false}};
    return Json{{"connected", true},
                {"defaultLimitCents", settings->defaultLimitCents},
                {"item", settings->item},
                {"maxLimitCents", settings->maxLimitCents},
                {"sandbox", settings->sandbox},
                {"userEmail", settings->userEmail},
                {"vault", settings->vault}};
  });
}

// Gathers everything a later exchange needs in one vault step. The credentials are copied out
// last, only for a card that has passed the checks before them.
std::expected<RampCardRef, std::string> find_ramp_card(std::string_view vault, std::string_view item_id) {
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> std::expected<RampCardRef, std::string> {
    auto settings = load_ramp_settings(v);
    if (!settings) return std::unexpected(std::string("Ramp is not connected in Settings."));
    auto card = v.session().item(vault, item_id);
    if (!card) return std::unexpected(std::string("That card is gone."));
    auto fund = card->resolved.item.get("custom:Ramp fund");
    if (!fund) return std::unexpected(std::string("This card was not made through Ramp."));
    if (auto env = card->resolved.item.get("custom:Ramp environment")) {
      // Only the exact text "sandbox" counts as sandbox; other text counts as production. A card
      // without this field skips the check and uses the connected environment. A sandbox card
      // under a production connection stops here, before its fund id goes to the wrong host.
      const bool card_sandbox = *env == "sandbox";
      if (card_sandbox != settings->sandbox)
        return std::unexpected("This card is from Ramp's " + std::string(ramp::ramp_environment_name(card_sandbox)) +
                               ", but Telvar Vault is connected to its " +
                               std::string(ramp::ramp_environment_name(settings->sandbox)) + ".");
    }
    auto creds = ramp_credentials(v, *settings);
    if (!creds) return std::unexpected(std::move(creds.error()));
    return RampCardRef{std::move(*creds), settings->sandbox, std::string(*fund)};
  });
}

std::expected<Json, std::string> show_ramp_card(std::string_view vault, std::string_view item_id) {
  auto card = find_ramp_card(vault, item_id);
  if (!card) return std::unexpected(std::move(card.error()));
  return ramp::read_ramp_fund(card->creds, card->sandbox, card->fund);
}

std::expected<void, std::string> change_ramp_limits(std::string_view user_email, std::uint64_t default_limit_cents,
                                                    std::uint64_t max_limit_cents) {
  if (!limits_ok(default_limit_cents, max_limit_cents)) return std::unexpected(std::string(kLimitsText));
  return update_ramp_settings(user_email, default_limit_cents, max_limit_cents);
}

std::expected<Json, state::AppError> connect_ramp(records::ConnectArgs args) {
  // Trimmed copies are taken first because the next two statements erase the arguments.
  RampCredentials creds{SecureString(vault_core::text_case::trim_space(args.clientId)),
                        SecureString(vault_core::text_case::trim_space(args.clientSecret.view()))};
  wipe_string(args.clientId);
  args.clientSecret = SecureString();
  if (creds.client_id.empty() || creds.client_secret.empty())
    return std::unexpected(std::string("Enter the Ramp app's client id and client secret."));
  if (!limits_ok(args.defaultLimitCents, args.maxLimitCents)) return std::unexpected(std::string(kLimitsText));
  // Asked after the plain input checks, so a typing mistake brings no prompt, and before the first
  // exchange, so a refusal sends nothing.
  if (auto ok = verify_owner("connect Ramp so it can make cards"); !ok) return std::unexpected(std::move(ok.error()));

  RampSettings settings;
  settings.vault = args.vault;
  settings.sandbox = args.sandbox;
  settings.userEmail = std::string(vault_core::text_case::trim_space(args.userEmail));
  settings.defaultLimitCents = args.defaultLimitCents;
  settings.maxLimitCents = args.maxLimitCents;
  auto user = ramp::find_ramp_user(creds, settings);
  if (!user) return std::unexpected(std::move(user.error()));
  settings.userId = *user;
  if (auto saved = save_ramp_api_item(std::move(settings), creds.client_id.view(), creds.client_secret.view()); !saved)
    return std::unexpected(std::move(saved.error()));
  return Json{{"connected", true}, {"user", *user}};
}

std::expected<Json, state::AppError> act_on_ramp_card(std::string_view vault, std::string_view item_id,
                                                      std::string_view action) {
  auto card = find_ramp_card(vault, item_id);
  if (!card) return std::unexpected(std::move(card.error()));
  // change_ramp_fund expects an encoded suffix, so this copy is for that call alone; the read at
  // the end gets the id as stored.
  const std::string fund = state::percent_encode(card->fund);
  std::string method;
  std::string suffix;
  if (action == "freeze") {
    method = "POST";
    suffix = fund + "/suspension";
  } else if (action == "unfreeze") {
    method = "DELETE";
    suffix = fund + "/suspension";
  } else if (action == "close") {
    // Only closing asks for the owner, as it is final, while a freeze can be lifted again. A
    // refusal returns before anything is sent.
    if (auto ok = verify_owner("close a Ramp card for good"); !ok) return std::unexpected(std::move(ok.error()));
    method = "DELETE";
    // Closing and unfreezing share the DELETE method, and only the suffix tells them apart: for
    // fund "f1", unfreeze deletes "f1/suspension" while close deletes "f1" itself.
    suffix = fund;
  } else {
    return std::unexpected(std::string("Unknown card action."));
  }
  if (auto changed = ramp::change_ramp_fund(card->creds, card->sandbox, method, suffix); !changed)
    return std::unexpected(std::move(changed.error()));
  // Read again after the change, so the caller gets the state the provider reports instead of one
  // assumed from the action.
  return ramp::read_ramp_fund(card->creds, card->sandbox, card->fund);
}

}  // namespace vault::cards
