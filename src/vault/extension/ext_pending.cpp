/*
 * Holds secrets between two requests of the extension: pending_put stores an entry and returns a
 * random id, and pending_take removes it by that id, so an entry is handed out once unless
 * pending_put_back returns it. Each store has its own mutex, and one clock, with a mutex of its
 * own, dates the entries of both. Expiry has no timer; it happens on the next put or take.
 */
#include "vault/extension/ext_pending.hpp"

#include "vault/state/clock.hpp"
#include "vault/state/state.hpp"
#include "vault_core/random.hpp"

namespace vault::extension {

namespace {

// Function-local statics are built on first use, so other static initialisers may call in here.
std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
std::function<std::uint64_t()>& clock_slot() {
  static std::function<std::uint64_t()> c;
  return c;
}

}  // namespace

PendingStore& captured_logins() {
  static PendingStore store;
  return store;
}

PendingStore& generated_passwords() {
  static PendingStore store;
  return store;
}

namespace {

void drop_generated_passwords() {
  PendingStore& store = generated_passwords();
  std::lock_guard lock(store.mutex);
  store.entries.clear();
}

// Every lock drops the generated passwords; registered before main.
[[maybe_unused]] const bool kDroppedAtLock = [] {
  // The function fetches the store when it runs, so registering it this early touches no store.
  state::register_lock_step(&drop_generated_passwords);
  return true;
}();

}  // namespace

std::uint64_t pending_now() {
  {
    // A replaced clock runs under this mutex and so must not call pending_now or
    // set_pending_clock.
    std::lock_guard lock(clock_mutex());
    if (auto& clock = clock_slot()) return clock();
  }
  return state::monotonic_ms();
}

void set_pending_clock(std::function<std::uint64_t()> clock) {
  std::lock_guard lock(clock_mutex());
  clock_slot() = std::move(clock);
}

void pending_purge(PendingStore& store, std::uint64_t ttl_seconds) {
  const std::uint64_t now = pending_now();
  std::erase_if(store.entries, [&](const auto& kv) {
    // An entry dated after `now` counts as age 0 instead of wrapping round. With 600 seconds, age
    // 599999 ms stays and 600000 goes.
    const std::uint64_t age = now > kv.second.at ? now - kv.second.at : 0;
    return age >= ttl_seconds * 1000;
  });
}

std::expected<std::string, std::string> pending_put(PendingStore& store, std::uint64_t ttl_seconds,
                                                    PendingEntry entry) {
  auto id = vault_core::random::uuid();
  if (!id) return std::unexpected(id.error().text());
  entry.at = pending_now();
  std::lock_guard lock(store.mutex);
  pending_purge(store, ttl_seconds);
  if (store.entries.size() >= kPendingLimit) {
    auto oldest = store.entries.begin();
    for (auto it = store.entries.begin(); it != store.entries.end(); ++it)
      if (it->second.at < oldest->second.at) oldest = it;
    store.entries.erase(oldest);
  }
  store.entries.emplace(*id, std::move(entry));
  return *id;
}

std::optional<PendingEntry> pending_take(PendingStore& store, std::uint64_t ttl_seconds, std::string_view id) {
  std::lock_guard lock(store.mutex);
  pending_purge(store, ttl_seconds);
  auto it = store.entries.find(id);
  if (it == store.entries.end()) return std::nullopt;
  PendingEntry entry = std::move(it->second);
  store.entries.erase(it);
  return entry;
}

// The kept time means a failed save does not lengthen the entry's life.
void pending_put_back(PendingStore& store, std::string id, PendingEntry entry) {
  std::lock_guard lock(store.mutex);
  store.entries.insert_or_assign(std::move(id), std::move(entry));
}

}  // namespace vault::extension
