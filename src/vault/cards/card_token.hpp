#pragma once
// The card provider's access token while the vault is unlocked.
#include <cstdint>
#include <optional>
#include <string_view>

#include "vault_core/secure.hpp"

namespace vault::cards {

// The card provider's access token, one entry kept while unlocked under the
// key of its environment and client; every lock wipes it. A token is kept
// only when no clearing happened since `generation` was read, before it was
// asked for, so one arriving after a lock is not kept.
std::optional<vault_core::SecureString> cached_card_token(std::string_view key, std::uint64_t valid_after_ms);
std::uint64_t card_token_generation();
void keep_card_token(const vault_core::SecureString& key, const vault_core::SecureString& token,
                     std::uint64_t expiry_ms, std::uint64_t generation);
void clear_card_token();

}  // namespace vault::cards
