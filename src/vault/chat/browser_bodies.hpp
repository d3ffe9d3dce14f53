#pragma once
// The vault steps of an AI chat's browser actions. Each takes the vault-state
// lock for its own run ("The vault is locked." when locked); the browser and
// card-provider exchanges happen between them, without the lock.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/chat/browser_ops.hpp"
#include "vault/cards/ramp.hpp"
#include "vault/records/args.hpp"
#include "vault/records/relay.hpp"
#include "vault/sync/save.hpp"
#include "vault/state/state.hpp"
#include "vault_core/item.hpp"
#include "vault_core/secure.hpp"

namespace vault::chat {

using records::Choice;
using records::FillReq;

// Both a vault and an item picked, neither empty.
std::optional<std::pair<std::string, std::string>> choice_target(const Choice& choice);

// A pick that did not settle: `choice` failures can be mended by the person
// picking an entry; the others cannot.
struct PickFailure {
  bool choice = false;
  std::string text;
};

struct PickedLogin {
  std::string vault;
  std::string item;
  std::string title;
  std::vector<std::pair<std::string, vault_core::SecureString>> values;  // (ref, value)
};

struct PickedCard {
  std::string vault;
  std::string item;
  std::string title;
  std::string last4;
  vault_core::SecureString value;
  // The payment providers the card's website rules name, in table order.
  std::vector<std::string> providers;
};

struct SavedEntry {
  std::string vault;
  std::string item;
  std::string title;
  bool updated = false;
};

struct GeneratedLogin {
  SavedEntry saved;
  vault_core::SecureString password;
  std::string username;
};

struct RampPrep {
  cards::ramp::RampSettings settings;
  cards::ramp::RampCredentials creds;
  std::string vault;
  std::optional<std::string> existing;  // title of the card already made for the site
};

// `fills` are (element ref, field name) pairs; `wanted` the field names asked.
std::expected<PickedLogin, PickFailure> pick_login_for_site(const Choice& choice, const PageInfo& page,
                                                            const std::vector<std::string>& wanted, bool approved,
                                                            const std::vector<std::pair<std::string, std::string>>& fills);
std::expected<void, std::string> log_login_fill(const FillReq& req, std::string_view vault, std::string_view item,
                                                std::string_view title, const std::vector<std::string>& fields);
std::expected<PickedCard, PickFailure> pick_card_for_site(const Choice& choice, const PageInfo& page, bool approved,
                                                          std::string_view part);
std::expected<void, std::string> log_card_fill(const FillReq& req, std::string_view vault, std::string_view item,
                                               std::string_view title, std::string_view part);
std::expected<GeneratedLogin, std::string> generate_browser_login(const FillReq& req, const Choice& choice,
                                                                  const PageInfo& page);
std::expected<void, std::string> log_new_password(const FillReq& req, std::string_view vault, std::string_view item,
                                                  std::string_view title, bool updated);
std::expected<SavedEntry, std::string> save_browser_login(const Choice& choice, const PageInfo& page,
                                                          std::string_view username, std::string_view password,
                                                          const FillReq& req);
std::expected<SavedEntry, std::string> save_api_key(const Choice& choice, const PageInfo& page, std::string_view label,
                                                    std::string_view value, const std::optional<std::string>& variable,
                                                    const FillReq& req);
std::expected<RampPrep, std::string> prepare_ramp_card(std::string_view site);

struct RampCardSave {
  std::string title;
  std::string cardId;
  std::string fundId;
  std::string_view number;
  std::string_view cvv;
  std::string_view expiry;
  std::string site;
  cards::ramp::RampSettings settings;
  std::string limitText;
  std::string vault;
  std::string userId;
};
std::expected<void, std::string> save_ramp_card_item(const RampCardSave& card, const FillReq& req);

// An entry's kind and fields, ready to change and save again.
struct LoadedEntry {
  vault_core::item::Kind kind = vault_core::item::Kind::Login;
  decltype(sync::ItemChange::fields) fields;
};
std::expected<LoadedEntry, std::string> load_entry(const state::UnlockedVault& v, std::string_view vault,
                                                   std::string_view item);

// Today's UTC date ("2026-12-15") on the browser clock.
std::string utc_date_today();
// The last (up to four) decimal digits of a card number, in order.
std::string card_last4(std::string_view number);

}  // namespace vault::chat
