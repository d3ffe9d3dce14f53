#pragma once
// Short-lived in-memory stores of the browser extension's secrets: captured
// logins (600 s) and generated passwords (900 s), at most 20 entries each,
// aged on the monotonic clock (time asleep does not count). Every lock drops
// the generated passwords.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vault_core/secure.hpp"

namespace vault::extension {

inline constexpr std::uint64_t kCapturedLoginsTtl = 600;
inline constexpr std::uint64_t kGeneratedPasswordsTtl = 900;
inline constexpr std::size_t kPendingLimit = 20;

struct PendingEntry {
  std::string page;
  std::string username;
  vault_core::SecureString password;  // wiped when the entry is dropped
  std::uint64_t at = 0;               // monotonic ms
};

struct PendingStore {
  std::mutex mutex;
  std::map<std::string, PendingEntry, std::less<>> entries;
};

PendingStore& captured_logins();
PendingStore& generated_passwords();

// Monotonic ms; tests replace the clock (none restores CLOCK_MONOTONIC).
std::uint64_t pending_now();
void set_pending_clock(std::function<std::uint64_t()> clock);

// Adds the entry (stamped now) under a new id, first dropping expired entries
// and, when full, the oldest one.
std::expected<std::string, std::string> pending_put(PendingStore& store, std::uint64_t ttl_seconds, PendingEntry entry);
std::optional<PendingEntry> pending_take(PendingStore& store, std::uint64_t ttl_seconds, std::string_view id);
// Drops entries at least `ttl_seconds` old; the store's lock is held.
void pending_purge(PendingStore& store, std::uint64_t ttl_seconds);
// Puts a taken entry back under its id with its own time (no purge, no limit).
void pending_put_back(PendingStore& store, std::string id, PendingEntry entry);

}  // namespace vault::extension
