#pragma once
// The one process-wide vault state: locked, or unlocked with one UnlockedVault;
// the server this computer works with (chosen in sync/servers.hpp); why the
// vault was last locked.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vault/state/device_key.hpp"
#include "vault/records/device_file.hpp"
#include "vault/state/window.hpp"
#include "vault_core/account.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/membership.hpp"
#include "vault_core/secure.hpp"
#include "vault_core/session.hpp"
#include "vault_core/vault_key.hpp"

namespace vault::state {

inline constexpr std::string_view kVaultLocked = "The vault is locked.";
// The platform name the app writes for this computer.
inline constexpr std::string_view kPlatformName = "linux";
// The place id of the copy kept on this computer.
inline constexpr std::string_view kLocalPlace = "local";

// Keys opened at unlock, in secret pages; every buffer is wiped when dropped.
struct UnlockedKeys {
  vault_core::SecretBytes auk;         // account unlock key, 32 bytes
  vault_core::SecretBytes signSeed;    // the keyset's seeds, 32 bytes each
  vault_core::SecretBytes kemSeed;
  vault_core::SecretBytes backupSeed;

  static UnlockedKeys of(vault_core::ByteView auk, const vault_core::account::Keyset& keyset);
  vault_core::account::Keyset keyset() const;
};

// Revision ids, hashed: a place's set is asked once per revision held.
struct RevisionIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};
using RevisionIdSet = std::unordered_set<std::string, RevisionIdHash, std::equal_to<>>;

// Most refusal lines kept on the unlocked record.
inline constexpr std::size_t kMaxRefusals = 50;

// Sharing facts of the last home-server state reply.
struct SharingFacts {
  std::vector<vault_core::vault_key::VaultKeyGrant> grantsSeen;
  std::string ownName;
  std::vector<vault_core::Membership> invitations;
  std::vector<vault_core::DeviceRecord> memberDevices;
  std::set<std::pair<std::string, std::string>> leftPairs;  // (vault, account)
  bool orgRequiresVerified = false;
};

// The record held while the vault is unlocked.
struct UnlockedVault {
  using PlaceRevisions = std::map<std::string, RevisionIdSet, std::less<>>;
  using PlaceSeqs = std::map<std::string, std::uint64_t, std::less<>>;
  // By (place, vault).
  using PlaceGaps = std::map<std::pair<std::string, std::string>, vault_core::session::CounterGap>;

  // Vault id → name from a verified name record.
  std::map<std::string, std::string, std::less<>> vaultNames;
  std::uint64_t seenSeq = 0;
  std::uint64_t lastActivity = 0;  // ms since the Unix epoch

  UnlockedVault(records::DeviceFile device_file, std::string server_id, vault_core::Session opened,
                OpenedDeviceKey device_key, UnlockedKeys unlocked_keys, std::uint64_t opened_at);
  UnlockedVault(UnlockedVault&&) = default;
  UnlockedVault& operator=(UnlockedVault&&) = default;

  // This record's own number, never given to another record of this process.
  std::uint64_t serial() const { return serial_; }
  // The home server, or "local"; set with the device file's (set_home_server).
  const std::string& server_id() const { return serverId_; }

  // The sharing facts, replaced as one record from a home-server state reply.
  const SharingFacts& sharing() const { return sharing_; }
  void take_sharing_facts(SharingFacts facts) { sharing_ = std::move(facts); }
  // Drops the invitation to `vault`, accepted or declined here.
  void drop_invitation(std::string_view vault);

  // What this computer refused of what servers served, and why: one line
  // each, oldest first, at most kMaxRefusals.
  const std::vector<std::string>& refusals() const { return refusals_; }
  // Keeps a line not kept already, dropping the oldest past the most kept.
  void note_refusal(std::string line);

  // The keys opened at unlock; wiped with the record.
  const UnlockedKeys& keys() const { return keys_; }
  // This computer's device key: read here; it signs through the sealing
  // calls below (and sealing_signer() for a test's own envelopes).
  const OpenedDeviceKey& signer() const { return signer_; }
  OpenedDeviceKey& sealing_signer() { return signer_; }

  // The session opened at unlock: read here, changed only through the
  // session calls below.
  const vault_core::Session& session() const { return session_; }
  void set_devices(std::vector<vault_core::DeviceRecord> records) { session_.set_devices(std::move(records)); }
  void set_member_devices(std::vector<vault_core::DeviceRecord> records) {
    session_.set_member_devices(std::move(records));
  }
  vault_core::Result<bool> set_membership(vault_core::Membership list, vault_core::ByteView owner_key) {
    return session_.set_membership(std::move(list), owner_key);
  }
  void drop_membership(std::string_view vault) { session_.drop_membership(vault); }
  std::vector<std::string> add_grants(const std::vector<vault_core::vault_key::VaultKeyGrant>& grants) {
    return session_.add_grants(grants);
  }
  // Drops the vault from the session (what the device file keeps of it stays).
  void drop_vault(std::string_view vault) { session_.drop_vault(vault); }
  void forget(std::string_view vault, std::string_view rev) { session_.forget(vault, rev); }
  std::vector<vault_core::session::Rejected> ingest(std::vector<vault_core::Envelope> envelopes) {
    return session_.ingest(std::move(envelopes));
  }
  std::vector<vault_core::session::Rejected> recheck() { return session_.recheck(); }
  // What this computer verified before, read at unlock; the revisions a frozen
  // author had when the account saw the freeze.
  void set_verified_signatures(vault_core::verified::Set signatures) {
    session_.set_verified_signatures(std::move(signatures));
  }
  void set_frozen_known(vault_core::session::CounterKey key, vault_core::session::KnownRevisions known) {
    session_.set_frozen_known(std::move(key), std::move(known));
  }
  // Sealing with this computer's device key, the revision recorded in the session.
  vault_core::Result<std::pair<std::string, vault_core::Envelope>> seal(vault_core::session::ItemChange change,
                                                                        std::uint64_t counter, std::uint64_t now) {
    return session_.save(std::move(change), signer_, counter, now);
  }
  vault_core::Result<std::pair<std::string, vault_core::Envelope>> seal_audit(
      std::string_view vault, const std::vector<vault_core::session::Event>& events, std::uint64_t counter,
      std::uint64_t now) {
    return session_.save_audit(vault, events, signer_, counter, now);
  }
  vault_core::session::SavedBatch seal_batch(std::vector<vault_core::session::ItemChange> changes,
                                             std::span<const std::uint64_t> counters, std::uint64_t now) {
    return session_.save_batch(std::move(changes), counters, signer_, now);
  }

  // This computer's device file as held (what device.json is written from);
  // changed only through the verbs below.
  const records::DeviceFile& device() const { return device_; }

  // The counter the next revision of this computer in `vault` gets: one past
  // the highest the session holds from it and the one the device file keeps.
  std::uint64_t next_counter(std::string_view vault) const;
  // Takes that counter and keeps it in the device file's counters, so no
  // later revision gets it again.
  std::uint64_t reserve_counter(std::string_view vault);
  // The device file's counters back as they were before counters were taken
  // for revisions that never left this computer (a refused batch).
  void release_counters(std::map<std::string, std::uint64_t> before);
  // Notes that `place` confirmed taking `e`, when it is this computer's: the
  // highest counter of each vault a place took; whether that moved.
  bool note_taken(std::string_view place, const vault_core::Envelope& e);

  // The vault record this computer keeps for meta.vault, in place of one held.
  void keep_vault_meta(vault_core::VaultMeta meta);
  // The same when none is held for `vault` or the one held is older; whether kept.
  bool take_newer_vault_meta(std::string_view vault, vault_core::VaultMeta meta);
  void drop_vault_meta(std::string_view vault);
  // Vault key grants kept in the device file, in order.
  void keep_grants(const std::vector<vault_core::vault_key::VaultKeyGrant>& grants);
  void drop_grants_of(std::string_view vault);

  // Notes a verified member list's owner and version; whether the note
  // changed. A list naming another owner than the one noted changes nothing.
  bool note_member_list(const vault_core::Membership& list);
  // What taking the account's fact of a vault's owner changed.
  enum class ListSeenChange : std::uint8_t { Unchanged, Added, Newer, OwnerReplaced };
  // The account's fact holds: another owner replaces the one seen, a higher
  // version moves it.
  ListSeenChange take_list_owner(std::string_view vault, records::ListSeen fact);

  // Owner unlock on with the unlock key sealed for it, or off (none).
  void set_owner_unlock(std::optional<std::string> sealed_key);
  // The home server, in the device file and as the server this record works with.
  void set_home_server(std::string_view server);
  // Holds `file`, written to device.json outside this record, in place of its own.
  void adopt_device_file(records::DeviceFile file);

  // Per place, the revisions it is known to hold.
  const PlaceRevisions& place_revisions() const { return placeRevisions_; }
  // Whether a place is known to hold the revision.
  bool held_at_a_place(std::string_view rev) const;
  // The one record of what a place holds: revisions it served or confirmed
  // taking, as ids or envelopes.
  template <std::ranges::input_range R>
  void remember_taken(std::string_view place, R&& revisions) {
    auto& held = place_entry(place);
    if constexpr (std::ranges::sized_range<R>) held.reserve(held.size() + std::ranges::size(revisions));
    for (auto&& r : revisions) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r)>, std::string> && !std::is_lvalue_reference_v<R>) {
        held.insert(std::move(r));
      } else {
        held.insert(std::string(revision_id(r)));
      }
    }
  }
  // Per place, the highest seq read from it.
  const PlaceSeqs& place_seqs() const { return placeSeqs_; }
  void note_place_seq(std::string_view place, std::uint64_t seq);
  // Drops what is known of a place (every place without one): a place no
  // longer kept, or to be read and offered everything again.
  void forget_place(std::string_view place);
  void forget_places();

  // This computer's revisions a place confirmed taking but no longer serves,
  // and that could not be sent to it again.
  const PlaceGaps& place_gaps() const { return placeGaps_; }
  // After a whole read of `place`: its gaps, in place of those it had.
  void set_place_gaps(std::string_view place, std::vector<vault_core::session::CounterGap> gaps);

 private:
  static std::string_view revision_id(std::string_view rev) { return rev; }
  static std::string_view revision_id(const vault_core::Envelope& e) { return e.rev; }
  static std::string_view revision_id(const vault_core::Envelope* e) { return e->rev; }
  RevisionIdSet& place_entry(std::string_view place);

  vault_core::Session session_;
  records::DeviceFile device_;
  std::string serverId_;
  SharingFacts sharing_;
  std::vector<std::string> refusals_;
  OpenedDeviceKey signer_;
  UnlockedKeys keys_;
  PlaceRevisions placeRevisions_;
  PlaceSeqs placeSeqs_;
  PlaceGaps placeGaps_;
  std::uint64_t serial_;
};

struct VaultState {
  std::optional<UnlockedVault> unlocked;
  std::optional<std::string> selectedServer;
  std::optional<std::string> lockedBecause;
};

// Exclusive access to the state while it lives. The lock is released when the
// guard goes, also when a body throws, so a failed body never blocks the next.
class VaultGuard {
 public:
  VaultState* operator->() const { return state_; }
  VaultState& operator*() const { return *state_; }
  void unlock() { lock_.unlock(); }
  bool owns_lock() const { return lock_.owns_lock(); }

 private:
  friend VaultGuard lock_vault_state();
  VaultGuard(std::unique_lock<std::mutex> lock, VaultState& state) : lock_(std::move(lock)), state_(&state) {}
  std::unique_lock<std::mutex> lock_;
  VaultState* state_;
};

VaultGuard lock_vault_state();

// Whether a body marks the time of the person's last action.
enum class Activity : bool { Unchanged = false, Stamp = true };

// The body rule: the guard with the unlocked record, lastActivity stamped when
// asked, or "The vault is locked." (the lock released).
class UnlockedGuard {
 public:
  UnlockedVault* operator->() const { return &*guard_->unlocked; }
  UnlockedVault& operator*() const { return *guard_->unlocked; }
  VaultState& state() const { return *guard_; }

 private:
  friend std::expected<UnlockedGuard, std::string> unlocked_vault(Activity activity);
  explicit UnlockedGuard(VaultGuard guard) : guard_(std::move(guard)) {}
  VaultGuard guard_;
};

std::expected<UnlockedGuard, std::string> unlocked_vault(Activity activity);

// Thrown by outside_state_lock when the vault was locked, or another record
// installed, while the lock was released; with_unlocked answers it as "The
// vault is locked.". Nothing may touch the record it was thrown for.
struct VaultLockedMeanwhile {};

namespace state_lock {
// Marks `v` as the record this thread holds through with_unlocked, so a body
// may release the lock around a slow step.
class ReleasableScope {
 public:
  explicit ReleasableScope(const UnlockedVault& v);
  ~ReleasableScope();
  ReleasableScope(const ReleasableScope&) = delete;
  ReleasableScope& operator=(const ReleasableScope&) = delete;

 private:
  const UnlockedVault* record_;
  std::uint64_t serial_;
  bool released_;
};
// Releases the state lock when this thread holds it through with_unlocked for
// the installed record `v`; whether it did.
bool release_for(const UnlockedVault& v);
// Takes it again after release_for; with `check`, throws VaultLockedMeanwhile
// when `v` is no longer the installed record.
void retake_for(const UnlockedVault& v, bool check);
// Whether release_for(v) would release the lock now.
bool would_release(const UnlockedVault& v);
// Keeps the lock held through every outside_state_lock of its life, for a
// body whose steps must all see one state.
class HeldScope {
 public:
  HeldScope();
  ~HeldScope();
  HeldScope(const HeldScope&) = delete;
  HeldScope& operator=(const HeldScope&) = delete;

 private:
  bool released_;
};
}  // namespace state_lock

// Runs `body` on the unlocked record under the lock; "The vault is locked."
// when locked, also when the vault was locked while the body had the lock
// released (outside_state_lock). The body answers a std::expected<T, std::string>.
template <class F>
auto with_unlocked(Activity activity, F&& body) -> decltype(body(std::declval<UnlockedVault&>())) {
  auto guard = unlocked_vault(activity);
  if (!guard) return std::unexpected(std::move(guard.error()));
  state_lock::ReleasableScope scope(**guard);
  try {
    return body(**guard);
  } catch (const VaultLockedMeanwhile&) {
    return std::unexpected(std::string(kVaultLocked));
  }
}

// Runs `step`, which must not touch any vault state, with the state lock
// released when the caller holds it through with_unlocked for the installed
// `v` (other callers run it as they are); the lock is taken again before it
// answers, and a vault locked or replaced meanwhile throws VaultLockedMeanwhile.
template <class F>
auto outside_state_lock(const UnlockedVault& v, F&& step) -> decltype(step()) {
  if (!state_lock::release_for(v)) return step();
  std::optional<decltype(step())> out;
  try {
    out.emplace(step());
  } catch (...) {
    state_lock::retake_for(v, false);
    throw;
  }
  state_lock::retake_for(v, true);
  return std::move(*out);
}

// Marks the person's last action now, when unlocked.
void stamp_activity();

// What the status shows of the state, read at once: whether unlocked, why it
// was last locked, and what the unlocked record refused.
struct StateGlance {
  bool unlocked = false;
  std::optional<std::string> lockedBecause;
  std::vector<std::string> refusals;
};
StateGlance glance_at_state();

// Every lock goes through these: the unlocked record is dropped (its keys
// wiped once the state lock is released) and the lock steps run.
// lockedBecause is left as it is.
void lock_vault();
// The same, with lockedBecause set to `because` (none clears it): the lock
// command, the extension's "lock", auto-lock and a reset found by a refresh.
void lock_vault(std::optional<std::string> because);
// The same for a caller holding the state lock; the dropped record is
// answered, to be let go after the lock is released.
[[nodiscard]] std::optional<UnlockedVault> lock_vault(VaultState& state, std::optional<std::string> because);
// Installs a record (replacing one installed), clears lockedBecause, then runs
// the after-install steps without the lock.
void install_unlocked_vault(UnlockedVault vault);

// Steps every lock runs while it holds the state lock, after the record is
// dropped: a room that keeps a secret while unlocked wipes it here. Registered
// once per room, before any lock.
void register_lock_step(void (*step)());

// Wall clock in ms since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms();
// seconds × 1000 + nanoseconds ÷ 1,000,000, or 0 for a time before the epoch.
std::uint64_t ms_since_epoch(std::int64_t seconds, std::int64_t nanoseconds);

// Threads the app starts once at set-up, in this order. Each later part of the
// app registers the starter of its thread here before set-up.
enum class BackgroundThread : std::uint8_t {
  PasskeySocket = 0,
  BrowserFillLoop = 1,
  ExtensionRelay = 2,
  AutoLockWatcher = 3,
};
using ThreadStarter = std::function<void(AppHandle& app)>;
void register_background_thread(BackgroundThread which, ThreadStarter start);
// Runs the registered starters in order; only the first call does anything.
void start_background_threads(AppHandle& app);

// Steps run after a record is installed, without the lock, in this order.
enum class AfterInstall : std::uint8_t { AutoBackup = 0, PasskeyIdentities = 1 };
void register_after_install(AfterInstall which, std::function<void()> step);
// Runs one registered step now, if there is one (without the lock).
void run_after_install_step(AfterInstall which);

// Tests: back to the state at start (locked, nothing selected), starters kept.
void reset_vault_state_for_tests();

}  // namespace vault::state
