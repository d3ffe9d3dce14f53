/*
 * Keeps the process's single vault state behind one mutex and changes the record inside it.
 * install_unlocked_vault puts a record in, bodies reach it through the guard from unlocked_vault,
 * and lock_vault takes it out and runs the lock steps. A body can give up the lock for a slow
 * step: release_for and retake_for pair up around it, guided by a thread-local mark. Registered
 * steps and starters sit behind two other mutexes and are copied out before they run. The record's
 * own methods take no lock and rely on the caller's guard.
 */
#include "vault/state/state.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

namespace vault::state {
namespace {

std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

VaultState& state_instance() {
  static VaultState s;
  return s;
}

// Taken while the state mutex is held (lock_vault), so code holding this one must not go on to
// take the state mutex.
std::mutex& lock_steps_mutex() {
  static std::mutex m;
  return m;
}

std::vector<void (*)()>& lock_steps() {
  static std::vector<void (*)()> steps;
  return steps;
}

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}

std::array<ThreadStarter, 4>& thread_starters() {
  static std::array<ThreadStarter, 4> starters;
  return starters;
}

std::array<std::function<void()>, 2>& after_install_steps() {
  static std::array<std::function<void()>, 2> steps;
  return steps;
}

// Counts from 1, so the 0 of an empty Releasable matches no record.
std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

// The record this thread holds through with_unlocked, and whether it has the
// lock released now.
struct Releasable {
  const UnlockedVault* record = nullptr;
  std::uint64_t serial = 0;
  bool released = false;
};
// Per thread, so release_for on a thread without the lock finds no record here and declines.
thread_local Releasable releasable;

std::atomic<bool>& threads_started() {
  static std::atomic<bool> started{false};
  return started;
}

}  // namespace

UnlockedKeys UnlockedKeys::of(vault_core::ByteView auk, const vault_core::account::Keyset& keyset) {
  UnlockedKeys k;
  k.auk = vault_core::SecretBytes(auk);
  k.signSeed = vault_core::SecretBytes(keyset.sign_seed());
  k.kemSeed = vault_core::SecretBytes(keyset.kem_seed());
  k.backupSeed = vault_core::SecretBytes(keyset.backup_seed());
  return k;
}

vault_core::account::Keyset UnlockedKeys::keyset() const {
  return vault_core::account::Keyset::from_seeds(signSeed.view(), kemSeed.view(), backupSeed.view());
}

// The serial is drawn once here and moves along with the record, so it is still the same after
// install_unlocked_vault.
UnlockedVault::UnlockedVault(records::DeviceFile device_file, std::string server_id, vault_core::Session opened,
                             OpenedDeviceKey device_key, UnlockedKeys unlocked_keys, std::uint64_t opened_at)
    : lastActivity(opened_at),
      session_(std::move(opened)),
      device_(std::move(device_file)),
      serverId_(std::move(server_id)),
      signer_(std::move(device_key)),
      keys_(std::move(unlocked_keys)),
      serial_(next_serial()) {}

// With 7 in the session and 9 in the device file the answer is 10; with neither it is 1. Both are
// asked because a reserved counter may not have reached the session yet.
std::uint64_t UnlockedVault::next_counter(std::string_view vault) const {
  std::uint64_t top = session_.max_counter(signer_.device_id(), vault).value_or(0);
  if (auto it = device_.counters.find(std::string(vault)); it != device_.counters.end()) top = std::max(top, it->second);
  return top + 1;
}

std::uint64_t UnlockedVault::reserve_counter(std::string_view vault) {
  const std::uint64_t counter = next_counter(vault);
  device_.counters[std::string(vault)] = counter;
  return counter;
}

// Replaces the whole map, so `before` must be copied ahead of the first reserve_counter; counters
// reserved since then for other vaults are undone too.
void UnlockedVault::release_counters(std::map<std::string, std::uint64_t> before) { device_.counters = std::move(before); }

bool UnlockedVault::note_taken(std::string_view place, const vault_core::Envelope& e) {
  if (e.device != device_.deviceId) return false;
  // A new entry starts at 0, so the first counter above 0 moves it. After 5, a 3 changes nothing
  // and an 8 is kept.
  auto& top = device_.taken[std::string(place)][e.vault];
  if (e.counter <= top) return false;
  top = e.counter;
  return true;
}

void UnlockedVault::keep_vault_meta(vault_core::VaultMeta meta) {
  // Copied, because the map key uses up this string while the stored record still needs its own
  // vault id.
  std::string vault = meta.vault;
  device_.metas[std::move(vault)] = std::move(meta);
}

bool UnlockedVault::take_newer_vault_meta(std::string_view vault, vault_core::VaultMeta meta) {
  auto held = device_.metas.find(std::string(vault));
  // An equal rev counts as not newer, so the record held stays.
  if (held != device_.metas.end() && held->second.rev >= meta.rev) return false;
  device_.metas[std::string(vault)] = std::move(meta);
  return true;
}

void UnlockedVault::drop_vault_meta(std::string_view vault) { device_.metas.erase(std::string(vault)); }

void UnlockedVault::keep_grants(const std::vector<vault_core::vault_key::VaultKeyGrant>& grants) {
  device_.grants.insert(device_.grants.end(), grants.begin(), grants.end());
}

void UnlockedVault::drop_grants_of(std::string_view vault) {
  std::erase_if(device_.grants, [&](const vault_core::vault_key::VaultKeyGrant& g) { return g.vault == vault; });
}

// The first list seen for a vault fixes the owner here; only take_list_owner can replace it. With
// version 4 noted, another 4 answers false and a 5 from the same owner answers true.
bool UnlockedVault::note_member_list(const vault_core::Membership& list) {
  auto [seen, added] = device_.lists.try_emplace(list.vault, records::ListSeen{list.owner, list.version});
  if (added) return true;
  if (seen->second.owner != list.owner || seen->second.version >= list.version) return false;
  seen->second.version = list.version;
  return true;
}

UnlockedVault::ListSeenChange UnlockedVault::take_list_owner(std::string_view vault, records::ListSeen fact) {
  auto [seen, added] = device_.lists.try_emplace(std::string(vault), fact);
  if (added) return ListSeenChange::Added;
  // The owner is compared before the version, so a fact naming another owner wins even with a
  // lower version.
  if (seen->second.owner != fact.owner) {
    seen->second = std::move(fact);
    return ListSeenChange::OwnerReplaced;
  }
  if (seen->second.version < fact.version) {
    seen->second.version = fact.version;
    return ListSeenChange::Newer;
  }
  return ListSeenChange::Unchanged;
}

void UnlockedVault::set_owner_unlock(std::optional<std::string> sealed_key) {
  device_.unlock = sealed_key ? records::UnlockMode::Owner : records::UnlockMode::Password;
  device_.touchId = std::move(sealed_key);
}

void UnlockedVault::set_home_server(std::string_view server) {
  device_.homeServer = std::string(server);
  serverId_ = std::string(server);
}

void UnlockedVault::drop_invitation(std::string_view vault) {
  std::erase_if(sharing_.invitations, [&](const vault_core::Membership& m) { return m.vault == vault; });
}

// A repeated line keeps its old position and does not count as recent. The 51st distinct line
// pushes out the first.
void UnlockedVault::note_refusal(std::string line) {
  if (std::find(refusals_.begin(), refusals_.end(), line) != refusals_.end()) return;
  refusals_.push_back(std::move(line));
  if (refusals_.size() > kMaxRefusals) refusals_.erase(refusals_.begin());
}

void UnlockedVault::adopt_device_file(records::DeviceFile file) { device_ = std::move(file); }

bool UnlockedVault::held_at_a_place(std::string_view rev) const {
  return std::any_of(placeRevisions_.begin(), placeRevisions_.end(),
                     [&](const auto& place) { return place.second.contains(rev); });
}

// The reference stays good while other places are added, since std::map does not move its entries;
// forgetting the place ends it.
RevisionIdSet& UnlockedVault::place_entry(std::string_view place) {
  auto it = placeRevisions_.find(place);
  if (it == placeRevisions_.end()) it = placeRevisions_.emplace(std::string(place), RevisionIdSet{}).first;
  return it->second;
}

void UnlockedVault::note_place_seq(std::string_view place, std::uint64_t seq) {
  auto it = placeSeqs_.find(place);
  if (it == placeSeqs_.end()) {
    placeSeqs_.emplace(std::string(place), seq);
  } else {
    // Never goes back: a 9 after a 12 leaves 12.
    it->second = std::max(it->second, seq);
  }
}

void UnlockedVault::forget_place(std::string_view place) {
  if (auto it = placeRevisions_.find(place); it != placeRevisions_.end()) placeRevisions_.erase(it);
  if (auto it = placeSeqs_.find(place); it != placeSeqs_.end()) placeSeqs_.erase(it);
}

void UnlockedVault::forget_places() {
  placeRevisions_.clear();
  placeSeqs_.clear();
}

void UnlockedVault::set_place_gaps(std::string_view place, std::vector<vault_core::session::CounterGap> gaps) {
  // The old gaps go first, so one missing from the new read disappears and an empty vector clears
  // the place.
  std::erase_if(placeGaps_, [&](const auto& gap) { return gap.first.first == place; });
  for (auto& gap : gaps) {
    std::string vault = gap.vault;
    placeGaps_[{std::string(place), std::move(vault)}] = std::move(gap);
  }
}

namespace state_lock {

// Saves the thread's earlier mark, which the destructor puts back, so leaving the scope never
// leaves a pointer to a record that may go.
ReleasableScope::ReleasableScope(const UnlockedVault& v)
    : record_(releasable.record), serial_(releasable.serial), released_(releasable.released) {
  releasable = {&v, v.serial(), false};
}

ReleasableScope::~ReleasableScope() { releasable = {record_, serial_, released_}; }

// Unlocks the mutex behind the back of the caller's VaultGuard, whose unique_lock still counts
// itself the owner. retake_for must therefore run on the same thread before that guard ends, or
// the guard would unlock a mutex it does not hold.
bool release_for(const UnlockedVault& v) {
  if (!would_release(v)) return false;
  releasable.released = true;
  state_mutex().unlock();
  return true;
}

bool would_release(const UnlockedVault& v) { return releasable.record == &v && !releasable.released; }

// Marked as released, release_for declines until the scope ends.
HeldScope::HeldScope() : released_(releasable.released) { releasable.released = true; }

HeldScope::~HeldScope() { releasable.released = released_; }

void retake_for(const UnlockedVault& v, bool check) {
  // Locked again even without `check`, since the caller's guard will unlock it. outside_state_lock
  // passes false when the step threw, so that exception goes on instead of this one.
  state_mutex().lock();
  releasable.released = false;
  if (!check) return;
  const auto& state = state_instance();
  // The address alone is not enough: a record installed meanwhile sits in the same optional, at
  // the same address. The serial tells them apart, and it is read from the thread's mark because
  // `v` may be gone.
  if (!state.unlocked || &*state.unlocked != &v || state.unlocked->serial() != releasable.serial) {
    throw VaultLockedMeanwhile{};
  }
}

}  // namespace state_lock

VaultGuard lock_vault_state() {
  // std::mutex::lock throws only when the system refuses the lock; that ends
  // the process as an uncaught error.
  return VaultGuard(std::unique_lock<std::mutex>(state_mutex()), state_instance());
}

std::expected<UnlockedGuard, std::string> unlocked_vault(Activity activity) {
  // The check, the stamp and the caller's use share one hold of the lock, so no other thread can
  // drop the record between them.
  auto guard = lock_vault_state();
  if (!guard->unlocked) return std::unexpected(std::string(kVaultLocked));
  if (activity == Activity::Stamp) guard->unlocked->lastActivity = now_ms();
  return UnlockedGuard(std::move(guard));
}

void stamp_activity() {
  auto guard = lock_vault_state();
  if (guard->unlocked) guard->unlocked->lastActivity = now_ms();
}

StateGlance glance_at_state() {
  auto guard = lock_vault_state();
  StateGlance out;
  out.unlocked = guard->unlocked.has_value();
  out.lockedBecause = guard->lockedBecause;
  if (guard->unlocked) out.refusals = guard->unlocked->refusals();
  return out;
}

// Runs the steps even when nothing was unlocked. The state lock is held throughout, so a step that
// tried to take it would deadlock.
std::optional<UnlockedVault> lock_vault(VaultState& state, std::optional<std::string> because) {
  std::optional<UnlockedVault> dropped;
  // A swap rather than a move: a moved-from optional still has a value, and the state would go on
  // looking unlocked.
  dropped.swap(state.unlocked);
  state.lockedBecause = std::move(because);
  std::vector<void (*)()> steps;
  {
    std::lock_guard lock(lock_steps_mutex());
    steps = lock_steps();
  }
  for (auto* step : steps) step();
  return dropped;
}

void lock_vault(std::optional<std::string> because) {
  std::optional<UnlockedVault> dropped;
  {
    auto guard = lock_vault_state();
    dropped = lock_vault(*guard, std::move(because));
  }
  // Dropped (and its keys wiped) here, outside the lock.
}

void lock_vault() {
  std::optional<UnlockedVault> dropped;
  {
    auto guard = lock_vault_state();
    // Passes a copy of the present reason, which is then written back unchanged.
    dropped = lock_vault(*guard, guard->lockedBecause);
  }
}

void register_lock_step(void (*step)()) {
  std::lock_guard lock(lock_steps_mutex());
  lock_steps().push_back(step);
}

void install_unlocked_vault(UnlockedVault vault) {
  {
    // Declared before the guard, so the replaced record is destroyed after the lock is released.
    // Swap and emplace share one hold, so no other thread sees a locked state between them.
    std::optional<UnlockedVault> old;
    auto guard = lock_vault_state();
    old.swap(guard->unlocked);
    guard->unlocked.emplace(std::move(vault));
    guard->lockedBecause.reset();
    guard.unlock();
  }
  std::array<std::function<void()>, 2> steps;
  {
    std::lock_guard lock(hooks_mutex());
    // Copied so that the steps run with neither mutex held and may take the state lock or register
    // steps themselves.
    steps = after_install_steps();
  }
  for (auto& step : steps) {
    if (step) step();
  }
}

// Rounds down to the whole millisecond: 1 s and 999,999,999 ns give 1000 + 999 = 1999.
std::uint64_t ms_since_epoch(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1000000;
}

std::uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ms_since_epoch(ts.tv_sec, ts.tv_nsec);
}

void register_background_thread(BackgroundThread which, ThreadStarter start) {
  std::lock_guard lock(hooks_mutex());
  // The slot comes from the enum value, so registration order does not matter and a second
  // registration replaces the first.
  thread_starters()[static_cast<std::size_t>(which)] = std::move(start);
}

void start_background_threads(AppHandle& app) {
  // exchange answers the old value, so of two callers at once just one goes on. A starter
  // registered after that is not run.
  if (threads_started().exchange(true)) return;
  std::array<ThreadStarter, 4> starters;
  {
    std::lock_guard lock(hooks_mutex());
    starters = thread_starters();
  }
  for (auto& start : starters) {
    if (start) start(app);
  }
}

void register_after_install(AfterInstall which, std::function<void()> step) {
  std::lock_guard lock(hooks_mutex());
  after_install_steps()[static_cast<std::size_t>(which)] = std::move(step);
}

void run_after_install_step(AfterInstall which) {
  std::function<void()> step;
  {
    std::lock_guard lock(hooks_mutex());
    step = after_install_steps()[static_cast<std::size_t>(which)];
  }
  if (step) step();
}

void reset_vault_state_for_tests() {
  // Declared before the guard, so the record is destroyed after the lock is released.
  std::optional<UnlockedVault> dropped;
  auto guard = lock_vault_state();
  dropped = lock_vault(*guard, std::nullopt);
  guard->selectedServer.reset();
}

}  // namespace vault::state
