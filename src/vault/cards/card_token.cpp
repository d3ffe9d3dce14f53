/*
 * Holds one access token in process memory behind a mutex. A caller looks in the cache first; on a
 * miss it reads the generation, fetches a token and hands both back. Locking the vault clears the
 * slot through the same function that other callers use.
 */
#include "vault/cards/card_token.hpp"

#include <mutex>

#include "vault/state/state.hpp"

namespace vault::cards {
namespace {

struct CardToken {
  std::mutex mutex;
  bool filled = false;
  vault_core::SecureString key;
  vault_core::SecureString token;
  std::uint64_t expiry = 0;
  // Grows with every clearing: a token asked for before it is not kept after.
  std::uint64_t generation = 0;

  // The caller holds the mutex. The bytes are wiped while size() still covers them. The generation
  // stays as it is, because keep_card_token also clears before it stores.
  void clear() {
    vault_core::wipe(token.data(), token.size());
    token.clear();
    key.clear();
    filled = false;
    expiry = 0;
  }
};

CardToken& card_token() {
  static CardToken slot;
  return slot;
}

// Every lock wipes the token; registered before main, with the cache itself.
[[maybe_unused]] const bool kWipedAtLock = [] {
  state::register_lock_step(&clear_card_token);
  return true;
}();

}  // namespace

std::optional<vault_core::SecureString> cached_card_token(std::string_view key, std::uint64_t valid_after_ms) {
  auto& slot = card_token();
  std::lock_guard lock(slot.mutex);
  if (slot.filled && slot.key == key && slot.expiry > valid_after_ms) return slot.token;
  return std::nullopt;
}

std::uint64_t card_token_generation() {
  auto& slot = card_token();
  std::lock_guard lock(slot.mutex);
  return slot.generation;
}

void keep_card_token(const vault_core::SecureString& key, const vault_core::SecureString& token,
                     std::uint64_t expiry_ms, std::uint64_t generation) {
  auto& slot = card_token();
  std::lock_guard lock(slot.mutex);
  // If a clearing moved the generation from 4 to 5 during the request, a token carrying 4 is
  // dropped here.
  if (generation != slot.generation) return;
  slot.clear();
  slot.key = key;
  slot.token = token;
  slot.expiry = expiry_ms;
  slot.filled = true;
}

void clear_card_token() {
  auto& slot = card_token();
  std::lock_guard lock(slot.mutex);
  slot.clear();
  ++slot.generation;
}

}  // namespace vault::cards
