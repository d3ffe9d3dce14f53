#pragma once
// The one text an approved relay request hands out: a login's username,
// password or current one-time code, a card field (card_field_value, in
// cards/card_fields.hpp), or a new password made with the saved generator options.
// Callers hold the vault lock; nothing is changed.
#include <expected>
#include <string>
#include <string_view>

#include "vault/state/state.hpp"
#include "vault/cards/card_fields.hpp"
#include "vault_core/secure.hpp"
#include "vault_core/session.hpp"

namespace vault::chat {

// "username", "password" (as stored, empty allowed) or "totp" (the code now).
// Errors: "That login is gone.", "That login has no {field}.", "That login has
// no one-time code.", or the one-time secret's parse error.
std::expected<vault_core::SecureString, std::string> login_field_value(const vault_core::Session& session,
                                                                       std::string_view vault, std::string_view item,
                                                                       std::string_view field);

// The saved generator options when they make passwords, else 24 characters of
// every class with a digit and a symbol, look-alikes avoided.
std::expected<vault_core::SecureString, std::string> generate_with_saved_options(const state::UnlockedVault& v);

}  // namespace vault::chat
