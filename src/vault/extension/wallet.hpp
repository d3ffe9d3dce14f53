#pragma once
// Identities and payment cards for the browser extension: the lists, and the
// fills of one item's fields into a page. Card data goes only to secure pages
// and into frames of the page's own site or of a known payment provider, after
// the owner confirms.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records/ext_args.hpp"
#include "vault/records/json.hpp"
#include "vault/state/state.hpp"

namespace vault::extension {

// The texts that are identity (or card) field keys, in order.
std::vector<std::string> wanted_identity_fields(const std::vector<std::string>& fields);
std::vector<std::string> wanted_card_fields(const std::vector<std::string>& parts);

// Writes an audit record of the extension's use of an item into a shared
// vault and pushes it; nothing for an unshared vault. Failures are silent.
void record_extension_use(state::UnlockedVault& v, std::string_view vault, std::string_view item, std::string_view action,
                          std::string_view field);

inline constexpr std::string_view kCardPageUnread =
    "Telvar Vault cannot tell which site this page is on, so it will not fill a card there.";

// The extension's wallet requests; each answers one JSON value or an error text.
// A card fill's owner check names the page's exact site and the exact sites
// of the frames of other hosts that receive card data.
std::expected<Json, std::string> identities_view();
std::expected<Json, std::string> answer_identity_fill(const records::ExtIdentityFillArgs& args);
std::expected<Json, std::string> page_cards_view(const records::ExtPageArgs& args);
std::expected<Json, std::string> answer_card_fill(const records::ExtCardFillArgs& args);

}  // namespace vault::extension
