#pragma once
// JSON texts of the enumerations several modules share, registered with the
// JSON facility (so record tables can hold them as members), and the named
// value readers and writers of those enumerations. Register further shared
// enumerations here, once each.
#include <optional>
#include <type_traits>

#include "vault_core/cards.hpp"
#include "vault_core/generator.hpp"
#include "vault_core/item.hpp"
#include "vault_core/json.hpp"
#include "vault_core/urls.hpp"

namespace vault_core::item {
// "login" ... "audit", "unknown"; any other text reads as Unknown.
const json::Enum<Kind>& json_enum(std::type_identity<Kind>);
// "text", "secret", "url", "totp", "notes"; any other text is an error.
const json::Enum<FieldKind>& json_enum(std::type_identity<FieldKind>);
}  // namespace vault_core::item

namespace vault_core::urls {
// "domain", "host", "starts", "exact", "wildcard", "regex".
const json::Enum<Match>& json_enum(std::type_identity<Match>);
// "same", "group", "unrelated", "lookalike" (written only).
const json::Enum<SiteRelation>& json_enum(std::type_identity<SiteRelation>);
}  // namespace vault_core::urls

namespace vault_core::cards {
// "visa" ... "maestro", "unknown" (written only).
const json::Enum<CardBrand>& json_enum(std::type_identity<CardBrand>);
}  // namespace vault_core::cards

namespace vault_core::generator {
const json::Enum<GenKind>& json_enum(std::type_identity<GenKind>);   // "password", "passphrase", "username"
const json::Enum<UserKind>& json_enum(std::type_identity<UserKind>); // "word", "plus", "catchall"
}  // namespace vault_core::generator

namespace vault_core::json {

Value kind_to_value(item::Kind kind);
Value field_kind_to_value(item::FieldKind kind);
Value site_relation_to_value(urls::SiteRelation relation);
Value card_brand_to_value(cards::CardBrand brand);

// A string or single-key object; unknown texts give Kind::Unknown.
Expected<item::Kind> kind_from_value(Value v);
Expected<item::Kind> kind_from_entry(Value v);
// null gives none.
Expected<std::optional<item::FieldKind>> field_kind_from_value(Value v);
Expected<urls::Match> match_from_value(Value v);
Expected<urls::Match> match_from_entry(Value v);
Expected<generator::GenKind> gen_kind_from_value(Value v);
Expected<generator::UserKind> user_kind_from_value(Value v);

}  // namespace vault_core::json
