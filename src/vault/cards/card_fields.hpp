#pragma once
// The fields of a payment card as a page's form asks for them.
#include <expected>
#include <string>
#include <string_view>

#include "vault_core/secure.hpp"
#include "vault_core/session.hpp"

namespace vault::cards {

// One card field: "number" (its digits), "name", "cvv", "expiry" as stored,
// "month", "year" and "year4" from the expiry's digits.
std::expected<vault_core::SecureString, std::string> card_field_value(const vault_core::Session& session,
                                                                      std::string_view vault, std::string_view item,
                                                                      std::string_view key);

}  // namespace vault::cards
