/*
 * Holds the tables that tie enums to their JSON names, and thin non-template functions that
 * convert single enum values to and from Value. A table is found by overload: json_enum takes an
 * empty std::type_identity tag and sits in the namespace of its enum, so argument-dependent lookup
 * reaches it from generic code. The tables are function-local statics, built on the first call and
 * then shared by reference.
 */
#include "vault_core/json_enums.hpp"

namespace vault_core {

namespace item {
const json::Enum<Kind>& json_enum(std::type_identity<Kind>) {
  // The list holds names alone, with no enumerator beside them, so position is what links the two:
  // a new kind has to take the same place here as in the enum. Kind::Unknown is passed as a second
  // argument, which the other tables do without.
  static const json::Enum<Kind> e{{"login", "note", "apiKey", "recoveryCodes", "passkey", "card", "bankAccount",
                                   "sshKey", "identity", "env", "prefs", "audit", "unknown"},
                                  Kind::Unknown};
  return e;
}
const json::Enum<FieldKind>& json_enum(std::type_identity<FieldKind>) {
  static const json::Enum<FieldKind> e{{"text", "secret", "url", "totp", "notes"}};
  return e;
}
}  // namespace item

namespace urls {
const json::Enum<Match>& json_enum(std::type_identity<Match>) {
  static const json::Enum<Match> e{{"domain", "host", "starts", "exact", "wildcard", "regex"}};
  return e;
}
const json::Enum<SiteRelation>& json_enum(std::type_identity<SiteRelation>) {
  static const json::Enum<SiteRelation> e{{"same", "group", "unrelated", "lookalike"}};
  return e;
}
}  // namespace urls

namespace cards {
const json::Enum<CardBrand>& json_enum(std::type_identity<CardBrand>) {
  static const json::Enum<CardBrand> e{
      {"visa", "mastercard", "amex", "discover", "diners", "jcb", "unionpay", "maestro", "unknown"}};
  return e;
}
}  // namespace cards

namespace generator {
const json::Enum<GenKind>& json_enum(std::type_identity<GenKind>) {
  static const json::Enum<GenKind> e{{"password", "passphrase", "username"}};
  return e;
}
const json::Enum<UserKind>& json_enum(std::type_identity<UserKind>) {
  static const json::Enum<UserKind> e{{"word", "plus", "catchall"}};
  return e;
}
}  // namespace generator

namespace json {

Value kind_to_value(item::Kind kind) { return to_value(kind); }
Value field_kind_to_value(item::FieldKind kind) { return to_value(kind); }
Value site_relation_to_value(urls::SiteRelation relation) { return to_value(relation); }
Value card_brand_to_value(cards::CardBrand brand) { return to_value(brand); }

// The Value arrives by copy and is moved onward, so a caller that passes an lvalue keeps its own
// intact.
Expected<item::Kind> kind_from_value(Value v) { return from_value<item::Kind>(std::move(v)); }
Expected<item::Kind> kind_from_entry(Value v) { return from_value<item::Kind>(std::move(v)); }
Expected<std::optional<item::FieldKind>> field_kind_from_value(Value v) {
  return from_value<std::optional<item::FieldKind>>(std::move(v));
}
Expected<urls::Match> match_from_value(Value v) { return from_value<urls::Match>(std::move(v)); }
Expected<urls::Match> match_from_entry(Value v) { return from_value<urls::Match>(std::move(v)); }
Expected<generator::GenKind> gen_kind_from_value(Value v) { return from_value<generator::GenKind>(std::move(v)); }
Expected<generator::UserKind> user_kind_from_value(Value v) { return from_value<generator::UserKind>(std::move(v)); }

}  // namespace json
}  // namespace vault_core
