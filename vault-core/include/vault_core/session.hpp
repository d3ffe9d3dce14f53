#pragma once
// The opened account in memory: device lists, member lists, vault keys by
// epoch, every accepted revision, and the one gate every revision passes.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vault_core/account.hpp"
#include "vault_core/audit_event.hpp"
#include "vault_core/device.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/error.hpp"
#include "vault_core/item.hpp"
#include "vault_core/membership.hpp"
#include "vault_core/merge.hpp"
#include "vault_core/p256.hpp"
#include "vault_core/revision.hpp"
#include "vault_core/secure.hpp"
#include "vault_core/session_rows.hpp"
#include "vault_core/vault_key.hpp"
#include "vault_core/verified.hpp"

namespace vault_core::session {

// Envelopes held back for the next ingest, and refusals remembered.
inline constexpr std::size_t kMaxHeld = 10000;
inline constexpr std::size_t kMaxRejected = 10000;
// Missing counters reported per (device, vault).
inline constexpr std::size_t kMaxGapCounters = 50;
// An accepted stamp further ahead of the wall clock than this is reported and
// does not set the pace of the hybrid clock.
inline constexpr std::uint64_t kFutureStampMs = 86400000;

// Ingest checks batches of at least kIngestParallelFrom envelopes on up to
// kMaxIngestThreads threads.
inline constexpr std::size_t kIngestParallelFrom = 16;
inline constexpr std::size_t kMaxIngestThreads = 16;

// How many threads an ingest may use: `max` 0 is one per processor it may run on,
// up to kMaxIngestThreads; smaller batches than `min_batch` stay on the
// calling thread.
struct IngestThreads {
  std::size_t max = 0;
  std::size_t min_batch = kIngestParallelFrom;
};

// The threads `config` allows for `batch` independent steps.
std::size_t thread_count(const IngestThreads& config, std::size_t batch);

// Wall-clock time in ms since the Unix epoch.
using Clock = std::function<std::uint64_t()>;
std::uint64_t system_clock_ms();

// Revisions by id in one flat table: open addressing on the id's hash, each
// slot the hash and the revision (whose own id is compared on a match), no
// allocation per entry. The revisions must stay where they are while held.
class RevisionIndex {
 public:
  Opened* find(std::string_view rev) const;
  // Holds `opened` under its id, which must not be held already.
  void insert(Opened& opened);
  void erase(std::string_view rev);
  // Room for `n` revisions without growing.
  void reserve(std::size_t n);
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    Opened* rev = nullptr;  // null: empty
  };
  // The slot holding `rev`, or the empty one ending its run.
  std::size_t slot_of(std::string_view rev, std::uint64_t hash) const;
  void grow_to(std::size_t slots);
  std::vector<Slot> slots_;  // a power of two, at most half full
  std::size_t size_ = 0;
};

// One vault: its keys by epoch, its accepted revisions and their items. The
// revision and item ids in the keys of `revisions` and `items` view the ids
// of the envelopes held, so each id is stored once; add() and remove() keep
// the two in step, and a copy views its own envelopes.
struct VaultData {
  std::map<std::uint64_t, SecureBytes> keys;
  // Revision id → the opened revision.
  std::map<std::string_view, Opened, std::less<>> revisions;
  // Item id → its revision ids, ascending.
  std::map<std::string_view, std::vector<std::string_view>, std::less<>> items;
  // The same revisions by id, hashed: reading and ingest look one up per
  // revision. Kept by add() and remove().
  RevisionIndex index;
  // Revisions add_unordered() holds for order_added().
  std::vector<std::map<std::string_view, Opened, std::less<>>::node_type> unordered;

  VaultData() = default;
  VaultData(const VaultData& other);
  VaultData(VaultData&&) noexcept = default;
  VaultData& operator=(const VaultData& other);
  VaultData& operator=(VaultData&&) noexcept = default;

  // Holds a revision. One held already keeps all but the signature, the only
  // part of an envelope its id does not cover.
  void add(Opened opened);
  // The same, found by find() at once but put in `revisions` and `items`
  // only by order_added(): many added in one go are ordered once, each
  // tree then taking them in ascending order. Until then only find() sees them.
  const Opened& add_unordered(Opened opened);
  void order_added();
  void remove(std::string_view rev);
  // The revision held under the id, or null.
  const Opened* find(std::string_view rev) const { return index.find(rev); }
};

// How long a revision id a frozen author's known revision keeps.
inline constexpr std::size_t kFrozenRevPrefix = 16;

// Where an author stopped being allowed to write in a vault: a removed member,
// a viewer with frozen counters, or a revoked device.
struct Freeze {
  std::uint64_t last_counter = 0;
  std::optional<std::uint64_t> last_epoch;   // removed: parents above it came after
  std::optional<std::uint64_t> revoked_at;   // revoked: other devices' parents stamped later came after
};

// A frozen author's revisions the account held when it saw the freeze whose
// last counter is `last`: counter → revision id or its first kFrozenRevPrefix
// hex digits. Consulted only while the author's freeze has that last counter.
struct KnownRevisions {
  std::uint64_t last = 0;
  std::map<std::uint64_t, std::string> revs;
  bool operator==(const KnownRevisions&) const = default;
};

// A refusal; `order` grows with every refusal so the oldest can be dropped.
struct RejectedEntry {
  std::string reason;
  std::uint64_t order = 0;
};

// (device id, vault id).
using CounterKey = std::pair<std::string, std::string>;

// A device's public key parsed once, with the record bytes it was parsed from.
struct DeviceKey {
  Bytes publicKey;
  std::optional<p256::PublicKey> parsed;  // none: not a P-256 point
};

// An item's current state, merged from all its held revisions.
struct CurrentItem {
  std::string vault;
  std::string id;
  merge::Resolved resolved;
  Stamp stamp;  // greatest payload stamp among the heads
  std::uint64_t revision_count = 0;
};

// One change of one item, as Session::save takes it.
struct ItemChange {
  std::string vault;
  std::optional<std::string> item;  // none makes a new item
  item::Kind kind = item::Kind::Login;
  // The complete field set: name → (value, kind or none for the name's default).
  std::map<std::string, std::pair<SecureString, std::optional<FieldKind>>, std::less<>> fields;
  std::vector<HistoryEntry> history;
  bool del = false;  // the revision deletes the item, content left as it is
  bool resolve_conflict = false;
  bool purge = false;  // deletes and empties the item
  // The revisions the change was made on; when they are not the item's
  // current heads the change is sealed on them, and the merge with what came
  // after decides the item. Empty: the current heads.
  std::vector<std::string> base;
};

// One audit record.
using audit::Event;

// What Session::save_batch recorded: (item id, envelope) per change saved, in
// change order, and the refusal that stopped the batch, when one did.
struct SavedBatch {
  std::vector<std::pair<std::string, Envelope>> saved;
  std::optional<Error> refusal;
};

// Records of the steps below the calls, defined in session.cpp.
struct PreparedChange;
struct CountersAt;
struct Checked;

struct Session {
  // Envelopes counted by whether ingest checked their signature.
  struct SignatureCounts {
    std::uint64_t checked = 0;
    std::uint64_t skipped = 0;
  };

  // An empty session of an opened account.
  Session(AccountPublic account_public, Keyset account_keyset)
      : account(std::move(account_public)), keyset(std::move(account_keyset)) {}

  // Filling.
  void set_devices(std::vector<DeviceRecord> records);
  // Yes when stored; no when a list of this version or newer is held. A list
  // naming another owner than the held list's, or than this account for a
  // vault held without a list, is refused.
  Result<bool> set_membership(Membership list, ByteView owner_key);
  void set_member_devices(std::vector<DeviceRecord> records);
  // Warning texts, in grant order.
  std::vector<std::string> add_grants(const std::vector<vault_key::VaultKeyGrant>& grants);
  void drop_vault(std::string_view vault);
  // Drops the member list of a vault, as set_membership never took it.
  void drop_membership(std::string_view vault);
  void forget(std::string_view vault, std::string_view rev);
  // What this computer verified before, read at unlock; the revisions a frozen
  // author had when the account saw the freeze.
  void set_verified_signatures(verified::Set signatures) { verified_signatures = std::move(signatures); }
  void set_frozen_known(CounterKey key, KnownRevisions known) {
    frozen_known.insert_or_assign(std::move(key), std::move(known));
  }
  // Read when a revision is recorded, for the far-ahead rule; saves take their time as an argument.
  void set_clock(Clock read) { clock = std::move(read); }
  void set_ingest_threads(IngestThreads config) { ingest_threads = config; }

  // Reading.
  const AccountPublic& account_public() const { return account; }
  const Keyset& account_keyset() const { return keyset; }
  // Every vault held, by id.
  const std::map<std::string, VaultData, std::less<>>& vault_data() const { return vaults; }
  // The counters accepted, per (device, vault).
  const std::map<CounterKey, std::set<std::uint64_t>>& counters_seen() const { return counters; }
  const std::map<CounterKey, KnownRevisions>& frozen_known_revisions() const { return frozen_known; }
  // The digests set_verified_signatures() gave and ingest added.
  const verified::Set& signatures_verified() const { return verified_signatures; }
  const SignatureCounts& signature_checks() const { return signature_counts; }
  // The hybrid clock: the greatest accepted stamp not far ahead of the clock
  // at its acceptance.
  const std::optional<Stamp>& newest_accepted() const { return newest_stamp; }
  const IngestThreads& ingest_config() const { return ingest_threads; }
  // Refusals by revision id and by their order (the first the oldest), and
  // the envelopes held back for the next ingest, by revision id.
  const std::map<std::string, RejectedEntry, std::less<>>& refusals() const { return rejected_; }
  const std::map<std::uint64_t, std::string>& refusal_order() const { return rejected_order; }
  const std::map<std::string, Envelope, std::less<>>& held_back() const { return held; }
  const Membership* membership(std::string_view vault) const;
  // Every vault's member list, by vault.
  const std::map<std::string, Membership, std::less<>>& memberships() const { return memberships_; }
  std::optional<Role> role(std::string_view vault) const;
  std::vector<std::uint64_t> vault_epochs(std::string_view vault) const;
  std::optional<std::pair<std::uint64_t, SecureBytes>> vault_key(std::string_view vault) const;
  std::optional<SecureBytes> vault_key_at(std::string_view vault, std::uint64_t epoch) const;
  std::optional<std::uint64_t> max_counter(std::string_view device, std::string_view vault) const;
  // Newest first; borrowed from the session.
  std::vector<const Opened*> revisions_of(std::string_view vault, std::string_view item) const;
  // By device id, then counter.
  std::vector<Envelope> envelopes(std::string_view vault) const;
  // The same, borrowed from the session.
  std::vector<const Envelope*> envelope_refs(std::string_view vault) const;
  std::vector<DeviceView> devices() const;
  // The account's own verified device records, by id; one of them, or null.
  const std::map<std::string, DeviceRecord, std::less<>>& own_devices() const { return devices_; }
  const DeviceRecord* own_device(std::string_view device) const;
  // The account's device records that did not check out, by id, with why;
  // and the vaults' members' device records, by id.
  const std::map<std::string, std::pair<DeviceRecord, std::string>, std::less<>>& device_problems() const {
    return device_problems_;
  }
  const std::map<std::string, DeviceRecord, std::less<>>& member_devices() const { return member_devices_; }
  // One of the account's or a member's, or null.
  const DeviceRecord* any_device(std::string_view device) const;
  std::vector<Rejected> rejected() const;
  // The author's freeze in the vault, or none while it may write.
  std::optional<Freeze> freeze_of(std::string_view device, std::string_view vault) const;

  // Ingesting: the refusals of this call, in the order tried. Accepted
  // envelopes move into the session, refused ones into the held list.
  std::vector<Rejected> ingest(std::vector<Envelope> envelopes);
  // Checks the accepted revisions of frozen authors again (after records,
  // lists or known revisions changed): the last counter and epoch of the
  // freeze and the frozen-author rules. Drops those that fail; their refusals.
  std::vector<Rejected> recheck();
  // verified_signatures less the digests of revisions not held.
  verified::Set held_verified_signatures() const;

  // Current items.
  std::optional<CurrentItem> item(std::string_view vault, std::string_view id) const;
  // Ascending item id; deleted items included.
  std::vector<CurrentItem> items(std::string_view vault) const;
  // The same, only of items with a revision that passes `any_revision`: the
  // current item's kind is that of one of its revisions, and it is deleted
  // only when one of them is, so a cheap test spares merging the others.
  std::vector<CurrentItem> items(std::string_view vault,
                                 const std::function<bool(const Payload&)>& any_revision) const;
  // Only the items of one kind.
  std::vector<CurrentItem> items(std::string_view vault, item::Kind kind) const;

  // Saving: (item id, envelope), already recorded.
  Result<std::pair<std::string, Envelope>> save(ItemChange change, DeviceSigner& signer, std::uint64_t counter,
                                                std::uint64_t now);
  Result<std::pair<std::string, Envelope>> save_audit(std::string_view vault, const std::vector<Event>& events,
                                                      DeviceSigner& signer, std::uint64_t counter,
                                                      std::uint64_t now);
  // The same as save() for each change in order, changes[i] with counters[i],
  // up to the first refusal; the changes after it are not saved. Revisions
  // are sealed and checked on up to `ingest_threads` threads when the signer
  // signs concurrently, and recorded in change order.
  SavedBatch save_batch(std::vector<ItemChange> changes, std::span<const std::uint64_t> counters,
                        DeviceSigner& signer, std::uint64_t now);

 private:
  // Tests build by hand states these calls never make.
  friend struct SessionTestAccess;
  // The steps of session.cpp that read and change the state below.
  friend void forget_rejected(Session& s, const std::string& rev);
  friend void remember_rejected(Session& s, const std::string& rev, std::string reason);
  friend void trim_rejected(Session& s);
  friend void refresh_device_keys(Session& s);
  friend const std::optional<p256::PublicKey>* parsed_key(const Session& s, const DeviceRecord& record);
  friend Result<PreparedChange> prepare_change(const Session& s, ItemChange change,
                                               const std::optional<std::string>& new_id, const std::string& device,
                                               std::uint64_t counter, std::uint64_t now,
                                               std::optional<Stamp>& newest);
  friend Result<std::pair<std::string, Envelope>> seal_change(Session& s, ItemChange change,
                                                              const std::optional<std::string>& new_id,
                                                              DeviceSigner& signer, std::uint64_t counter,
                                                              std::uint64_t now);
  friend Result<Opened> open_revision(const Session& s, const Envelope& e, bool check_signature);
  friend Result<void> check_after_opening(const Session& s, const Envelope& e, const Payload& payload);
  friend void record_revision(Session& s, Opened opened, CountersAt* at);
  friend Checked check_ingested(const Session& s, const Envelope& e);
  friend bool is_known(const Session& s, const Envelope& e);
  friend Result<void> frozen_rules(const Session& s, const Envelope& e, const Payload& payload,
                                   const Freeze& freeze, bool counter_taken);
  friend Result<void> check_frozen_author(const Session& s, const Envelope& e, const Payload& payload);
  friend std::vector<std::string> session_vault_ids(const Session& s);
  friend std::vector<CounterGap> counter_gaps(const Session& s);

  AccountPublic account;
  // The hybrid clock: the greatest accepted stamp not far ahead of the clock
  // at its acceptance.
  std::optional<Stamp> newest_stamp;
  Keyset keyset;
  // Parsed keys of the records any_device() finds, by device id; an entry
  // whose bytes differ from its record's is not used.
  std::map<std::string, DeviceKey, std::less<>> device_keys;
  std::map<std::string, VaultData, std::less<>> vaults;
  std::map<CounterKey, std::set<std::uint64_t>> counters;
  // Refused revision id → reason.
  std::map<std::string, RejectedEntry, std::less<>> rejected_;
  std::map<std::string, Envelope, std::less<>> held;
  // Refusal order → revision id; the first entry is the oldest refusal.
  std::map<std::uint64_t, std::string> rejected_order;
  std::uint64_t next_rejected_order = 0;
  // Revisions of frozen authors this account held when it first saw them
  // frozen, by (device, vault). Only these stay acceptable from the author.
  std::map<CounterKey, KnownRevisions> frozen_known;
  Clock clock = system_clock_ms;
  // The greatest stamp reported as far ahead of the clock, so each is said once.
  std::optional<Stamp> far_ahead_stamp;
  IngestThreads ingest_threads;
  // Signatures this computer verified before: ingest skips only the
  // signature check of an envelope whose digest (of its author's key, id and
  // signature) is held, and adds the digest of every envelope it accepted
  // after checking its signature. The other checks run either way.
  verified::Set verified_signatures;
  // Envelopes ingest accepted, by whether their signature was checked.
  SignatureCounts signature_counts;

  // The account's own verified devices, written by set_devices() only.
  std::map<std::string, DeviceRecord, std::less<>> devices_;
  std::map<std::string, std::pair<DeviceRecord, std::string>, std::less<>> device_problems_;
  std::map<std::string, DeviceRecord, std::less<>> member_devices_;
  std::map<std::string, Membership, std::less<>> memberships_;
};

// The revision validator; on failure the session is unchanged.
Result<void> accept_revision(Session& session, const Envelope& envelope);
// The rules for a frozen author's revision, checked at every ingest whatever
// else is skipped: its counter is one the account held for it when it saw the
// freeze (or, before that, one not held yet), and it names only revisions held
// here from before the freeze.
Result<void> check_frozen_author(const Session& session, const Envelope& envelope, const Payload& payload);

// Ids of the vaults with at least one key, ascending.
std::vector<std::string> session_vault_ids(const Session& session);
// Per (device, vault): the first missing counters below the greatest seen.
std::vector<CounterGap> counter_gaps(const Session& session);

}  // namespace vault_core::session

namespace vault_core {
using session::Session;
}  // namespace vault_core
