#include "vault_core/session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "vault_core/parallel.hpp"
#include "vault_core/random.hpp"

namespace vault_core::session {

using Kind = item::Kind;

constexpr std::uint64_t kDayMs = 86400000;
constexpr std::uint32_t kMaxStampCounter = std::numeric_limits<std::uint32_t>::max();

// The greatest of the payload stamp and the stamps of the item's fields.
const Stamp& greatest_stamp(const Payload& payload) {
  const Stamp* best = &payload.stamp;
  for (const auto& [name, field] : payload.item.fields)
    if (*best < field.s) best = &field.s;
  return *best;
}

bool far_ahead(const Stamp& stamp, std::uint64_t now) {
  return stamp.ms > now && stamp.ms - now > kFutureStampMs;
}

// The greatest of the payload's stamps that sets the pace of the hybrid
// clock: one far ahead of `now` is left out, so saves made here never ride it.
const Stamp* pace_stamp(const Payload& payload, std::uint64_t now) {
  const Stamp* best = far_ahead(payload.stamp, now) ? nullptr : &payload.stamp;
  for (const auto& [name, field] : payload.item.fields)
    if (!far_ahead(field.s, now) && (!best || *best < field.s)) best = &field.s;
  return best;
}

bool newer_first(const Opened* a, const Opened* b) {
  if (a->payload.stamp != b->payload.stamp) return b->payload.stamp < a->payload.stamp;
  return b->envelope.rev < a->envelope.rev;
}

template <class Map>
auto find_in(const Map& map, std::string_view key) -> decltype(&map.begin()->second) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

void forget_rejected(Session& s, const std::string& rev) {
  const auto it = s.rejected_.find(rev);
  if (it == s.rejected_.end()) return;
  s.rejected_order.erase(it->second.order);
  s.rejected_.erase(it);
}

void remember_rejected(Session& s, const std::string& rev, std::string reason) {
  forget_rejected(s, rev);
  const std::uint64_t order = s.next_rejected_order++;
  s.rejected_.emplace(rev, RejectedEntry{std::move(reason), order});
  s.rejected_order.emplace(order, rev);
}

// Keeps at most kMaxRejected refusals. Those of envelopes not held for a retry
// go first, oldest first, so that a flood of new refusals cannot push out the
// ones still being retried; then the oldest held ones.
void trim_rejected(Session& s) {
  for (auto it = s.rejected_order.begin(); s.rejected_.size() > kMaxRejected && it != s.rejected_order.end();) {
    if (s.held.contains(it->second)) {
      ++it;
      continue;
    }
    s.rejected_.erase(it->second);
    it = s.rejected_order.erase(it);
  }
  while (s.rejected_.size() > kMaxRejected) {
    const auto oldest = s.rejected_order.begin();
    s.rejected_.erase(oldest->second);
    s.rejected_order.erase(oldest);
  }
}

// Parses the key of every device any_device() can find, keeping the parsed
// keys whose record bytes have not changed.
void refresh_device_keys(Session& s) {
  std::map<std::string, DeviceKey, std::less<>> keys;
  const auto add = [&](const auto& records) {
    for (const auto& [id, unused] : records) {
      if (keys.contains(id)) continue;
      const DeviceRecord& record = *s.any_device(id);
      const auto held_key = s.device_keys.find(id);
      if (held_key != s.device_keys.end() && held_key->second.publicKey == record.publicKey)
        keys.emplace(id, std::move(held_key->second));
      else
        keys.emplace(id, DeviceKey{record.publicKey, p256::PublicKey::parse(record.publicKey)});
    }
  };
  add(s.own_devices());
  add(s.member_devices());
  s.device_keys = std::move(keys);
}

// The parsed key of `record`, or null when none is kept for its bytes.
const std::optional<p256::PublicKey>* parsed_key(const Session& s, const DeviceRecord& record) {
  const auto it = s.device_keys.find(record.deviceId);
  if (it == s.device_keys.end() || it->second.publicKey != record.publicKey) return nullptr;
  return &it->second.parsed;
}

bool is_purge(const Payload& p) { return p.deleted && p.item.fields.empty() && p.item.history.empty(); }

// The history entry a save of `child` made of its parent's field `old`, as
// Item::set and Item::remove make them: an overwritten or removed secret, an
// overwritten "password".
std::optional<HistoryEntry> overwritten(const Item& child, const std::string& name, const Field& old) {
  if (old.v.empty()) return std::nullopt;
  const auto now = child.fields.find(name);
  const bool secret = old.k == FieldKind::Secret;
  const bool goes = now == child.fields.end() ? secret : now->second.v != old.v && (secret || name == "password");
  if (!goes) return std::nullopt;
  return HistoryEntry{name, old.v, old.s};
}

// `item` as merged from `refs`, given back every history entry a held
// revision of it carries or its save made of a held parent's value: a
// revision served with a shorter history takes no earlier value away. An
// item with a purge among its revisions is left as merged.
void keep_held_history(const VaultData& vault, const std::vector<merge::RevisionRef>& refs, Item& item) {
  if (refs.size() < 2) return;
  if (std::any_of(refs.begin(), refs.end(), [](const merge::RevisionRef& r) { return is_purge(*r.payload); })) return;
  std::vector<const HistoryEntry*> have;
  have.reserve(item.history.size());
  for (const HistoryEntry& h : item.history) have.push_back(&h);
  const auto before = [](const HistoryEntry* a, const HistoryEntry* b) { return *a < *b; };
  std::sort(have.begin(), have.end(), before);
  const auto held_here = [&](const HistoryEntry& h) { return std::binary_search(have.begin(), have.end(), &h, before); };
  std::vector<HistoryEntry> missing;
  for (const merge::RevisionRef& ref : refs) {
    for (const HistoryEntry& h : ref.payload->item.history)
      if (!held_here(h)) missing.push_back(h);
    for (const std::string& rev : ref.payload->parents) {
      const Opened* parent = vault.find(rev);
      if (!parent) continue;
      for (const auto& [name, old] : parent->payload.item.fields)
        if (auto entry = overwritten(ref.payload->item, name, old); entry && !held_here(*entry))
          missing.push_back(std::move(*entry));
    }
  }
  if (missing.empty()) return;
  for (HistoryEntry& h : missing) item.history.push_back(std::move(h));
  item.trim_history();
}

// The item as the revisions `base` (and their ancestors) make it, when
// `base` names known revisions of the item other than its heads `heads`.
std::optional<Item> item_at(const VaultData& vault, const std::string& item_id, std::vector<std::string> base,
                            std::vector<std::string> heads) {
  if (base.empty()) return std::nullopt;
  std::sort(base.begin(), base.end());
  base.erase(std::unique(base.begin(), base.end()), base.end());
  std::sort(heads.begin(), heads.end());
  if (base == heads) return std::nullopt;
  const auto revs = vault.items.find(item_id);
  if (revs == vault.items.end()) return std::nullopt;
  auto of_item = [&](std::string_view rev) -> const Opened* {
    if (std::find(revs->second.begin(), revs->second.end(), rev) == revs->second.end()) return nullptr;
    return vault.find(rev);
  };
  std::vector<merge::RevisionRef> refs;
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> stack;
  for (const auto& rev : base) {
    if (!of_item(rev)) return std::nullopt;
    stack.push_back(rev);
  }
  while (!stack.empty()) {
    std::string rev = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(rev).second) continue;
    const Opened* o = of_item(rev);
    if (!o) continue;
    refs.push_back(merge::RevisionRef{o->envelope.rev, &o->payload});
    for (const auto& p : o->payload.parents) stack.push_back(p);
  }
  auto resolved = merge::resolve(refs);
  if (!resolved) return std::nullopt;
  keep_held_history(vault, refs, resolved->item);
  return std::move(resolved->item);
}

// The gate's checks and recording, below.
Result<Opened> check_revision(const Session& s, const Envelope& e, bool check_signature = true);
struct CountersAt;
void record_revision(Session& s, Opened opened, CountersAt* at = nullptr);

// A change ready to be sealed: steps 1 to 8 done.
struct PreparedChange {
  std::string vault;
  std::string item_id;
  SecureBytes vault_key;
  SecureBytes item_key;
  std::uint64_t epoch = 0;
  std::uint64_t counter = 0;
  Payload payload;
};

// Steps 1 to 8 of a save, reading the session only. `newest` is the greatest
// stamp recorded so far (with those of changes prepared but not yet
// recorded); it moves on to the new revision's.
Result<PreparedChange> prepare_change(const Session& s, ItemChange change, const std::optional<std::string>& new_id,
                                      const std::string& device, std::uint64_t counter, std::uint64_t now,
                                      std::optional<Stamp>& newest) {
  // 1. Device.
  if (!s.own_devices().contains(device))
    return error::fail(Error::signature("this device is not registered with the account"));

  // 2. Write permission.
  if (change.kind != Kind::Audit) {
    const auto role = s.role(change.vault);
    if (!role || *role == Role::Viewer) return error::fail(Error::invalid("you can view this vault but not change it"));
    if (change.kind == Kind::Unknown)
      return error::fail(Error::invalid("this item was made by a newer Telvar Vault; update to change it"));
  }

  // 3. An item written by a newer program may be deleted but not edited.
  std::optional<CurrentItem> current;
  if (change.item) current = s.item(change.vault, *change.item);
  if (current && current->resolved.item.kind == Kind::Unknown && !change.del)
    return error::fail(Error::invalid("this item was made by a newer Telvar Vault; update to change it"));

  // 4. Passkeys come from sites.
  if (!change.item && change.kind == Kind::Passkey && !change.fields.contains("privateKey"))
    return error::fail(Error::invalid("passkeys are made by a site through the browser, not by hand"));

  // 5. Vault key of the newest epoch.
  const auto vault_it = s.vaults.find(change.vault);
  if (vault_it == s.vaults.end()) return error::fail(Error::invalid("no such vault"));
  const VaultData& vault = vault_it->second;
  if (vault.keys.empty()) return error::fail(Error::invalid("no key for this vault"));
  PreparedChange out;
  out.vault = change.vault;
  out.epoch = vault.keys.rbegin()->first;
  out.vault_key = vault.keys.rbegin()->second;
  out.counter = counter;

  // 6. Item and item key.
  Item item;
  std::vector<std::string> parents;
  if (change.item) {
    if (!current) return error::fail(Error::invalid("no such item"));
    out.item_id = *change.item;
    const Opened* latest = nullptr;
    for (const std::string_view rev : vault.items.find(out.item_id)->second) {
      const Opened* o = vault.find(rev);
      // Ascending ids: a later one of equal epoch wins.
      if (o && (!latest || o->envelope.epoch >= latest->envelope.epoch)) latest = o;
    }
    if (latest && latest->envelope.epoch == out.epoch) {
      out.item_key = latest->itemKey;
    } else {
      auto fresh = revision::new_item_key();
      if (!fresh) return error::fail(fresh.error());
      out.item_key = std::move(*fresh);
    }
    item = std::move(current->resolved.item);
    parents = std::move(current->resolved.heads);
    if (auto at_base = item_at(vault, out.item_id, change.base, parents)) {
      item = std::move(*at_base);
      parents = change.base;
    }
  } else {
    if (new_id) {
      out.item_id = *new_id;
    } else {
      auto id = random::uuid();
      if (!id) return error::fail(id.error());
      out.item_id = std::move(*id);
    }
    auto fresh = random::bytes(revision::kItemKeyLen);
    if (!fresh) return error::fail(fresh.error());
    out.item_key = std::move(*fresh);
    item.kind = change.kind;
  }

  // 7. Hybrid clock; the counter saturates instead of wrapping.
  Stamp stamp{now, 0, device};
  if (newest && newest->ms >= now) {
    stamp.ms = newest->ms;
    stamp.c = newest->c == kMaxStampCounter ? kMaxStampCounter : newest->c + 1;
  }

  // 8. The new state.
  if (change.purge) {
    item.fields.clear();
    item.history.clear();
    item.conflict.reset();
  } else if (!change.del) {
    std::vector<std::string> gone;
    for (const auto& [name, field] : item.fields)
      if (!change.fields.contains(name)) gone.push_back(name);
    for (const std::string& name : gone) item.remove(name);
    for (const auto& [name, value] : change.fields) item.set(name, value.first.view(), value.second, stamp);
    item.kind = change.kind;
    for (HistoryEntry& h : change.history) item.history.push_back(std::move(h));
    item.trim_history();
    if (change.resolve_conflict) item.resolve_conflict();
  }
  out.payload = Payload{1, std::move(parents), stamp, change.del || change.purge, std::move(item)};
  // What recording the revision makes the session's newest stamp.
  if (const Stamp* pace = pace_stamp(out.payload, now); pace && (!newest || *newest < *pace)) newest = *pace;
  return out;
}

// Whether the signer's signatures need no check: made by a key held here that
// is the one the device record names.
bool signs_as_recorded(const Session& s, const DeviceSigner& signer, const std::string& device) {
  const DeviceRecord* author = s.any_device(device);
  const Bytes* held = signer.held_public_key();
  return author && held && *held == author->publicKey;
}

// Steps 9 to 11: sealed, then through the same gate as every other revision
// (the signature made just above is not checked again when `own_key`).
// Reads the session only.
Result<Opened> seal_prepared(const Session& s, const PreparedChange& p, DeviceSigner& signer, bool own_key) {
  auto envelope = revision::seal(
      revision::SealInputs{p.vault, p.item_id, p.vault_key.view(), p.item_key.view(), p.payload, p.epoch, p.counter},
      signer);
  if (!envelope) return error::fail(envelope.error());
  auto opened = check_revision(s, *envelope, !own_key);
  if (!opened) return error::fail(opened.error());
  opened->envelope = std::move(*envelope);
  return opened;
}

// Records a revision seal_prepared made; its item id and envelope.
std::pair<std::string, Envelope> record_sealed(Session& s, PreparedChange& p, Opened opened) {
  Envelope envelope = opened.envelope;
  record_revision(s, std::move(opened));
  return std::pair{std::move(p.item_id), std::move(envelope)};
}

Result<std::pair<std::string, Envelope>> seal_change(Session& s, ItemChange change,
                                                     const std::optional<std::string>& new_id, DeviceSigner& signer,
                                                     std::uint64_t counter, std::uint64_t now) {
  const std::string device = signer.device_id();
  std::optional<Stamp> newest = s.newest_stamp;
  auto prepared = prepare_change(s, std::move(change), new_id, device, counter, now, newest);
  if (!prepared) return error::fail(prepared.error());
  auto opened = seal_prepared(s, *prepared, signer, signs_as_recorded(s, signer, device));
  if (!opened) return error::fail(opened.error());
  return record_sealed(s, *prepared, std::move(*opened));
}

std::uint64_t system_clock_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// ---------------------------------------------------------------------------
// Filling.

void Session::set_devices(std::vector<DeviceRecord> records) {
  devices_.clear();
  device_problems_.clear();
  for (DeviceRecord& r : records) {
    std::string id = r.deviceId;
    if (auto ok = r.verify(account.signPub, account.accountId); ok) {
      devices_.insert_or_assign(std::move(id), std::move(r));
    } else {
      std::string problem = ok.error().text();
      device_problems_.insert_or_assign(std::move(id), std::pair{std::move(r), std::move(problem)});
    }
  }
  refresh_device_keys(*this);
}

Result<bool> Session::set_membership(Membership list, ByteView owner_key) {
  if (auto ok = list.verify(owner_key); !ok) return error::fail(ok.error());
  const auto held_list = memberships_.find(list.vault);
  // A vault keeps its owner: the one of the list held, or this account for a
  // vault it holds without a list (its own).
  if (held_list != memberships_.end() ? held_list->second.owner != list.owner
                                     : list.owner != account.accountId && vaults.contains(list.vault)) {
    return error::fail(Error::invalid("the member list names another owner for the vault"));
  }
  if (held_list != memberships_.end() && held_list->second.version >= list.version) return false;
  std::string vault = list.vault;
  memberships_.insert_or_assign(std::move(vault), std::move(list));
  return true;
}

void Session::set_member_devices(std::vector<DeviceRecord> records) {
  member_devices_.clear();
  for (DeviceRecord& r : records) {
    if (r.accountId == account.accountId) continue;
    for (const auto& [vault, list] : memberships_) {
      const Bytes* key = nullptr;
      for (const Member& m : list.members)
        if (m.account == r.accountId) key = &m.signPub;
      if (!key)
        for (const Removed& gone : list.removed)
          if (gone.account == r.accountId) key = &gone.signPub;
      if (!key || !r.verify(*key, r.accountId)) continue;
      std::string id = r.deviceId;
      member_devices_.insert_or_assign(std::move(id), std::move(r));
      break;
    }
  }
  refresh_device_keys(*this);
}

std::vector<std::string> Session::add_grants(const std::vector<vault_key::VaultKeyGrant>& grants) {
  std::vector<std::string> warnings;
  for (const vault_key::VaultKeyGrant& g : grants) {
    if (g.account != account.accountId) continue;
    const Bytes* granter = nullptr;
    if (g.by == account.accountId) {
      granter = &account.signPub;
    } else if (const Membership* list = membership(g.vault); list && list->owner == g.by) {
      for (const Member& m : list->members)
        if (m.account == g.by) granter = &m.signPub;
    }
    if (!granter) {
      warnings.push_back(
          fmt::format("vault {} epoch {}: shared by someone whose member list is not accepted", g.vault, g.epoch));
      continue;
    }
    auto key = vault_key::open_grant(g, account.accountId, keyset, *granter);
    if (!key) {
      warnings.push_back(fmt::format("vault {} epoch {}: {}", g.vault, g.epoch, key.error().text()));
      continue;
    }
    auto vault = vaults.find(g.vault);
    if (vault == vaults.end()) vault = vaults.emplace(g.vault, VaultData{}).first;
    vault->second.keys.insert_or_assign(g.epoch, std::move(*key));
  }
  return warnings;
}

void Session::drop_vault(std::string_view vault) {
  if (const auto it = vaults.find(vault); it != vaults.end()) vaults.erase(it);
  // The counters seen go with the revisions, so the vault's revisions read again are not taken for second ones.
  std::erase_if(counters, [&](const auto& entry) { return entry.first.second == vault; });
}

void Session::drop_membership(std::string_view vault) {
  if (const auto it = memberships_.find(vault); it != memberships_.end()) memberships_.erase(it);
}

void Session::forget(std::string_view vault, std::string_view rev) {
  if (const auto v = vaults.find(vault); v != vaults.end()) v->second.remove(rev);
}

// ---------------------------------------------------------------------------
// Held revisions.

VaultData::VaultData(const VaultData& other) : keys(other.keys) {
  for (const auto& [rev, opened] : other.revisions) add(opened);
  for (const auto& node : other.unordered) add(node.mapped());
}

VaultData& VaultData::operator=(const VaultData& other) {
  if (this != &other) *this = VaultData(other);
  return *this;
}

namespace {

// A node holding the revision, its key viewing the id inside the node itself.
std::map<std::string_view, Opened, std::less<>>::node_type node_of(Opened opened) {
  std::map<std::string_view, Opened, std::less<>> one;
  auto node = one.extract(one.emplace(std::string_view(), std::move(opened)).first);
  node.key() = node.mapped().envelope.rev;
  return node;
}

void add_to_item(VaultData& v, const Envelope& e) {
  auto item = v.items.find(e.item);
  if (item == v.items.end()) item = v.items.emplace(std::string_view(e.item), std::vector<std::string_view>{}).first;
  auto& revs = item->second;
  revs.insert(std::lower_bound(revs.begin(), revs.end(), std::string_view(e.rev)), e.rev);
}

// The first eight bytes of an id as a number (zeros past its end): ids in
// the order of these numbers, ties broken by the whole ids, are in byte order.
std::uint64_t leading_bytes(std::string_view id) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n = n << 8 | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
  return n;
}

// Positions 0..n-1 in byte order of their ids; equal ids keep their order.
template <class IdOf>
std::vector<std::size_t> byte_order(std::size_t n, IdOf id_of) {
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed(n);
  for (std::size_t i = 0; i < n; ++i) keyed[i] = {leading_bytes(id_of(i)), i};
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    const auto x = id_of(a.second), y = id_of(b.second);
    return x != y ? x < y : a.second < b.second;
  });
  std::vector<std::size_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = keyed[i].second;
  return out;
}

}  // namespace

namespace {

std::uint64_t id_hash(std::string_view rev) { return std::hash<std::string_view>{}(rev); }

}  // namespace

std::size_t RevisionIndex::slot_of(std::string_view rev, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (!s.rev || (s.hash == hash && s.rev->envelope.rev == rev)) return i;
  }
}

Opened* RevisionIndex::find(std::string_view rev) const {
  if (size_ == 0) return nullptr;
  return slots_[slot_of(rev, id_hash(rev))].rev;
}

void RevisionIndex::grow_to(std::size_t slots) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
  const std::size_t mask = slots - 1;
  for (const Slot& s : old) {
    if (!s.rev) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].rev) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void RevisionIndex::reserve(std::size_t n) {
  std::size_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  if (slots > slots_.size()) grow_to(slots);
}

void RevisionIndex::insert(Opened& opened) {
  if (2 * (size_ + 1) > slots_.size()) reserve(size_ + 1);
  const std::uint64_t hash = id_hash(opened.envelope.rev);
  slots_[slot_of(opened.envelope.rev, hash)] = Slot{hash, &opened};
  ++size_;
}

void RevisionIndex::erase(std::string_view rev) {
  if (size_ == 0) return;
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slot_of(rev, id_hash(rev));
  if (!slots_[hole].rev) return;
  --size_;
  // Each later entry of the run moves into the hole unless its home lies
  // between the hole and it (it would no longer be found past the hole).
  for (std::size_t i = (hole + 1) & mask; slots_[i].rev; i = (i + 1) & mask) {
    const std::size_t home = slots_[i].hash & mask;
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      slots_[hole] = slots_[i];
      hole = i;
    }
  }
  slots_[hole] = Slot{};
}

void VaultData::add(Opened opened) {
  if (Opened* held = index.find(opened.envelope.rev)) {
    held->envelope.sig = std::move(opened.envelope.sig);
    return;
  }
  Opened& held = revisions.insert(node_of(std::move(opened))).position->second;
  index.insert(held);
  add_to_item(*this, held.envelope);
}

const Opened& VaultData::add_unordered(Opened opened) {
  if (Opened* held = index.find(opened.envelope.rev)) {
    held->envelope.sig = std::move(opened.envelope.sig);
    return *held;
  }
  auto node = node_of(std::move(opened));
  Opened& held = node.mapped();
  index.insert(held);
  unordered.push_back(std::move(node));
  return held;
}

void VaultData::order_added() {
  if (unordered.empty()) return;
  std::vector<const Envelope*> added(unordered.size());
  for (std::size_t i = 0; i < unordered.size(); ++i) added[i] = &unordered[i].mapped().envelope;
  // In ascending order each goes in next to the one before: at the end of a
  // tree that held none of them, without a search.
  const auto by_rev = byte_order(added.size(), [&](std::size_t i) { return std::string_view(added[i]->rev); });
  auto next = revisions.end();
  for (const std::size_t i : by_rev) next = std::next(revisions.insert(next, std::move(unordered[i])));
  unordered.clear();
  // The same by item, each item's ids ascending (the order sorts stably).
  std::vector<const Envelope*> in_rev_order(added.size());
  for (std::size_t n = 0; n < by_rev.size(); ++n) in_rev_order[n] = added[by_rev[n]];
  const auto by_item =
      byte_order(in_rev_order.size(), [&](std::size_t i) { return std::string_view(in_rev_order[i]->item); });
  auto at = items.end();
  for (std::size_t n = 0; n < by_item.size();) {
    const std::string_view item = in_rev_order[by_item[n]]->item;
    const auto it = items.emplace_hint(at, item, std::vector<std::string_view>{});
    at = std::next(it);
    auto& held = it->second;
    const bool had = !held.empty();
    for (; n < by_item.size() && in_rev_order[by_item[n]]->item == item; ++n) {
      const std::string_view rev = in_rev_order[by_item[n]]->rev;
      held.insert(had ? std::lower_bound(held.begin(), held.end(), rev) : held.end(), rev);
    }
  }
}

void VaultData::remove(std::string_view rev) {
  const auto r = revisions.find(rev);
  if (r == revisions.end()) return;
  index.erase(rev);
  const Envelope& e = r->second.envelope;
  if (const auto it = items.find(e.item); it != items.end()) {
    auto& revs = it->second;
    revs.erase(std::remove(revs.begin(), revs.end(), std::string_view(e.rev)), revs.end());
    if (revs.empty()) {
      items.erase(it);
    } else if (it->first.data() == e.item.data()) {
      // The key viewed the id held by the revision going: view another's.
      auto node = items.extract(it);
      node.key() = revisions.find(node.mapped().front())->second.envelope.item;
      items.insert(std::move(node));
    }
  }
  revisions.erase(r);
}

// ---------------------------------------------------------------------------
// Reading.

const Membership* Session::membership(std::string_view vault) const { return find_in(memberships_, vault); }

std::optional<Role> Session::role(std::string_view vault) const {
  if (const Membership* list = membership(vault)) {
    for (const Member& m : list->members)
      if (m.account == account.accountId) return m.role;
    return std::nullopt;
  }
  if (vaults.contains(vault)) return Role::Owner;
  return std::nullopt;
}

std::vector<std::uint64_t> Session::vault_epochs(std::string_view vault) const {
  std::vector<std::uint64_t> out;
  if (const VaultData* v = find_in(vaults, vault))
    for (const auto& [epoch, key] : v->keys) out.push_back(epoch);
  return out;
}

std::optional<std::pair<std::uint64_t, SecureBytes>> Session::vault_key(std::string_view vault) const {
  const VaultData* v = find_in(vaults, vault);
  if (!v || v->keys.empty()) return std::nullopt;
  return std::pair{v->keys.rbegin()->first, v->keys.rbegin()->second};
}

std::optional<SecureBytes> Session::vault_key_at(std::string_view vault, std::uint64_t epoch) const {
  const VaultData* v = find_in(vaults, vault);
  if (!v) return std::nullopt;
  const auto it = v->keys.find(epoch);
  if (it == v->keys.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> Session::max_counter(std::string_view device, std::string_view vault) const {
  const auto it = counters.find(CounterKey{device, vault});
  if (it == counters.end() || it->second.empty()) return std::nullopt;
  return *it->second.rbegin();
}

std::vector<const Opened*> Session::revisions_of(std::string_view vault, std::string_view item) const {
  std::vector<const Opened*> out;
  const VaultData* v = find_in(vaults, vault);
  if (!v) return out;
  const auto revs = v->items.find(item);
  if (revs == v->items.end()) return out;
  for (const std::string_view rev : revs->second)
    if (const Opened* o = v->find(rev)) out.push_back(o);
  std::sort(out.begin(), out.end(), newer_first);
  return out;
}

std::vector<Envelope> Session::envelopes(std::string_view vault) const {
  std::vector<Envelope> out;
  const auto refs = envelope_refs(vault);
  out.reserve(refs.size());
  for (const Envelope* e : refs) out.push_back(*e);
  return out;
}

std::vector<const Envelope*> Session::envelope_refs(std::string_view vault) const {
  std::vector<const Envelope*> out;
  const VaultData* v = find_in(vaults, vault);
  if (!v) return out;
  out.reserve(v->revisions.size());
  for (const auto& [rev, opened] : v->revisions) out.push_back(&opened.envelope);
  std::stable_sort(out.begin(), out.end(), [](const Envelope* a, const Envelope* b) {
    if (a->device != b->device) return a->device < b->device;
    return a->counter < b->counter;
  });
  return out;
}

std::vector<DeviceView> Session::devices() const {
  std::vector<DeviceView> out;
  const auto view = [](const DeviceRecord& r, bool verified, std::optional<std::string> problem) {
    return DeviceView{r.deviceId, r.label, r.platform, r.createdAt, r.revokedAt, verified, std::move(problem)};
  };
  for (const auto& [id, r] : devices_) out.push_back(view(r, true, std::nullopt));
  for (const auto& [id, bad] : device_problems_) out.push_back(view(bad.first, false, bad.second));
  std::stable_sort(out.begin(), out.end(), [](const DeviceView& a, const DeviceView& b) {
    if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
    return a.deviceId < b.deviceId;
  });
  return out;
}

const DeviceRecord* Session::own_device(std::string_view device) const { return find_in(devices_, device); }

const DeviceRecord* Session::any_device(std::string_view device) const {
  if (const DeviceRecord* r = find_in(devices_, device)) return r;
  return find_in(member_devices_, device);
}

std::vector<Rejected> Session::rejected() const {
  std::vector<Rejected> out;
  out.reserve(rejected_.size());
  for (const auto& [rev, entry] : rejected_) out.push_back(Rejected{rev, entry.reason});
  return out;
}

std::vector<std::string> session_vault_ids(const Session& s) {
  std::vector<std::string> out;
  for (const auto& [id, vault] : s.vaults)
    if (!vault.keys.empty()) out.push_back(id);
  return out;
}

std::vector<CounterGap> counter_gaps(const Session& s) {
  std::vector<CounterGap> out;
  for (const auto& [key, seen] : s.counters) {
    // Walk the counters seen, not the numbers below the greatest: a server can
    // send any counter, and only the first holes are reported.
    std::vector<std::uint64_t> missing;
    std::uint64_t next = 1;
    for (const std::uint64_t c : seen) {
      while (next < c && missing.size() < kMaxGapCounters) missing.push_back(next++);
      if (missing.size() == kMaxGapCounters || c == std::numeric_limits<std::uint64_t>::max()) break;
      next = c + 1;
    }
    if (!missing.empty()) out.push_back(CounterGap{key.first, key.second, std::move(missing)});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Ingesting.

Result<void> check_own_stamps(const VaultData& vault, const Envelope& e, const Payload& payload) {
  std::vector<const Payload*> parents;
  for (const std::string& rev : payload.parents) {
    const Opened* p = vault.find(rev);
    if (!p) return {};
    parents.push_back(&p->payload);
  }
  for (const auto& [name, field] : payload.item.fields) {
    if (field.s.d == e.device) continue;
    const bool kept = std::any_of(parents.begin(), parents.end(), [&](const Payload* p) {
      const auto it = p->item.fields.find(name);
      return it != p->item.fields.end() && it->second == field;
    });
    if (!kept) return error::fail(Error::signature("a revision's changed field names another device"));
  }
  return {};
}

Result<void> check_after_opening(const Session& s, const Envelope& e, const Payload& payload);

// Checks 1 to 6 of the gate, ending with the opened revision, its envelope
// left for the caller to move in. Reads the session but for its revisions
// held, so several envelopes may be checked at the same time while one thread
// records others.
Result<Opened> open_revision(const Session& s, const Envelope& e, bool check_signature) {
  // 1. Author device.
  const DeviceRecord* author = s.any_device(e.device);
  if (!author) return error::fail(Error::signature("revision from a device this account never certified"));

  // 2. The device's own audit item.
  const bool own_audit = audit::is_of(e.item, e.vault, e.device);

  // 3. Writer.
  if (const Membership* list = s.membership(e.vault)) {
    const bool may_write = list->may_write(author->accountId, e.device, e.epoch, e.counter);
    bool passes = may_write;
    if (own_audit) {
      const bool member = std::any_of(list->members.begin(), list->members.end(),
                                      [&](const Member& m) { return m.account == author->accountId; });
      passes = (member && e.epoch <= list->epoch) || may_write;
    }
    if (!passes)
      return error::fail(Error::signature("revision from someone the vault's member list does not allow to write"));
  } else if (author->accountId != s.account.accountId) {
    return error::fail(Error::signature("revision from another account in a vault that is not shared"));
  }

  // 4. Other devices' audit items.
  if (!own_audit) {
    const auto others_audit = [&](const auto& records) {
      for (const auto& [id, r] : records)
        if (id != e.device && audit::is_of(e.item, e.vault, id)) return true;
      return false;
    };
    if (others_audit(s.own_devices()) || others_audit(s.member_devices()))
      return error::fail(Error::signature("revision written into another device's audit record"));
  }

  // 5. Vault key of the envelope's epoch.
  const VaultData* vault = find_in(s.vaults, e.vault);
  if (!vault) return error::fail(Error::invalid("revision for a vault this account has no key for"));
  const auto key = vault->keys.find(e.epoch);
  if (key == vault->keys.end()) return error::fail(Error::invalid("no vault key for this epoch"));

  // 6. Open.
  const auto* device_key = parsed_key(s, *author);
  return revision::open_contents(e, *author, device_key, key->second.view(), check_signature);
}

// Checks 6b to 8 of the gate, on an opened revision; they read the
// revisions held.
Result<void> check_after_opening(const Session& s, const Envelope& e, const Payload& payload) {
  // 6b. What the revision changes is stamped with its own device: a field not
  // as one of its parents has it names the author's device (checked once
  // every parent is held; a new item's fields all name it).
  if (auto own = check_own_stamps(*find_in(s.vaults, e.vault), e, payload); !own) return error::fail(own.error());

  // 7 and 8. Kinds that only some items may have.
  const Kind kind = payload.item.kind;
  if ((kind == Kind::Audit) != audit::is_of(e.item, e.vault, e.device))
    return error::fail(Error::invalid("audit records live only in their device's own audit item"));
  if (kind == Kind::Prefs && s.memberships().contains(e.vault))
    return error::fail(Error::invalid("settings items are not accepted in a shared vault"));
  return {};
}

// Checks 1 to 8 of the gate.
Result<Opened> check_revision(const Session& s, const Envelope& e, bool check_signature) {
  auto opened = open_revision(s, e, check_signature);
  if (!opened) return error::fail(opened.error());
  if (auto after = check_after_opening(s, e, opened->payload); !after) return error::fail(after.error());
  return opened;
}

// The counters seen of the (device, vault) of the last revision recorded.
struct CountersAt {
  std::string_view device, vault;
  std::set<std::uint64_t>* seen = nullptr;
};

// Step 9: records a revision that passed check_revision; with `at`, the
// revision is held unordered (VaultData::add_unordered) and `at` keeps its counters' place.
void record_revision(Session& s, Opened opened, CountersAt* at) {
  const Envelope& e = opened.envelope;
  VaultData& vault = s.vaults.find(e.vault)->second;
  const std::uint64_t now = s.clock ? s.clock() : system_clock_ms();
  if (const Stamp& stamp = greatest_stamp(opened.payload);
      far_ahead(stamp, now) && (!s.far_ahead_stamp || *s.far_ahead_stamp < stamp)) {
    std::fprintf(stderr,
                 "[vault] revision %s in vault %s is stamped %llu ms, more than a day ahead of this clock; "
                 "saves here do not follow it\n",
                 e.rev.c_str(), e.vault.c_str(), static_cast<unsigned long long>(stamp.ms));
    s.far_ahead_stamp = stamp;
  }
  if (const Stamp* pace = pace_stamp(opened.payload, now); pace && (!s.newest_stamp || *s.newest_stamp < *pace))
    s.newest_stamp = *pace;
  if (!at) {
    s.counters[CounterKey{e.device, e.vault}].insert(e.counter);
    vault.add(std::move(opened));
    return;
  }
  if (!at->seen || at->device != e.device || at->vault != e.vault) at->seen = &s.counters[CounterKey{e.device, e.vault}];
  at->seen->insert(e.counter);
  // `at` views the ids of the revision held, which stays where it is.
  const Envelope& held = vault.add_unordered(std::move(opened)).envelope;
  at->device = held.device;
  at->vault = held.vault;
}

// One envelope through the gate for ingest, with the digest of its signature.
struct Checked {
  Result<Opened> opened;
  verified::Digest signature{};
  bool signature_known = false;
};

// The gate's checks up to the opening (check_after_opening follows), but
// for the signature check when its digest is in verified_signatures: that
// signature was found to be the author key's over the body this revision id
// hashes, and the shape check that opening starts with holds the id to the body.
Checked check_ingested(const Session& s, const Envelope& e) {
  verified::Digest signature{};
  bool known = false;
  if (const DeviceRecord* author = s.any_device(e.device)) {
    signature = verified::digest(author->publicKey, e.rev, e.sig);
    known = s.verified_signatures.contains(signature);
  }
  return Checked{open_revision(s, e, !known), signature, known};
}

bool is_known(const Session& s, const Envelope& e) {
  const VaultData* v = find_in(s.vaults, e.vault);
  return v && v->find(e.rev);
}

// Envelopes checked between two rounds of recording.
constexpr std::size_t kIngestBlock = 2048;

Error frozen_refusal(const char* text) { return Error::signature(text); }

// The frozen-author rules; `counter_taken` says another revision of the
// author holds the counter here already.
Result<void> frozen_rules(const Session& s, const Envelope& e, const Payload& payload, const Freeze& freeze,
                          bool counter_taken) {
  const CounterKey key{e.device, e.vault};
  if (const auto known = s.frozen_known.find(key);
      known != s.frozen_known.end() && known->second.last == freeze.last_counter) {
    const auto at = known->second.revs.find(e.counter);
    if (at == known->second.revs.end() || at->second.size() < kFrozenRevPrefix || !e.rev.starts_with(at->second))
      return error::fail(frozen_refusal("revision from a frozen author that this account did not hold before the freeze"));
  } else if (counter_taken) {
    return error::fail(frozen_refusal("a second revision at a counter its frozen author used already"));
  }
  const VaultData* vault = find_in(s.vaults, e.vault);
  for (const std::string& parent : payload.parents) {
    const Opened* p = vault ? vault->find(parent) : nullptr;
    if (!p) return error::fail(frozen_refusal("a frozen author's revision names a revision this computer does not hold"));
    const bool after = (freeze.last_epoch && p->envelope.epoch > *freeze.last_epoch) ||
                       (freeze.revoked_at && p->envelope.device != e.device && p->payload.stamp.ms > *freeze.revoked_at);
    if (after) return error::fail(frozen_refusal("a frozen author's revision names a change made after the freeze"));
  }
  return {};
}

Result<void> check_frozen_author(const Session& s, const Envelope& e, const Payload& payload) {
  const auto freeze = s.freeze_of(e.device, e.vault);
  if (!freeze) return {};
  const auto held = s.counters.find(CounterKey{e.device, e.vault});
  const bool taken = held != s.counters.end() && held->second.contains(e.counter) && !is_known(s, e);
  return frozen_rules(s, e, payload, *freeze, taken);
}

std::optional<Freeze> Session::freeze_of(std::string_view device, std::string_view vault) const {
  const DeviceRecord* author = any_device(device);
  if (!author) return std::nullopt;
  std::optional<Freeze> out;
  const auto add = [&](std::uint64_t last, std::optional<std::uint64_t> epoch, std::optional<std::uint64_t> at) {
    if (!out) out = Freeze{last, std::nullopt, std::nullopt};
    out->last_counter = std::min(out->last_counter, last);
    if (epoch) out->last_epoch = epoch;
    if (at) out->revoked_at = at;
  };
  if (author->lastCounters) {
    const auto it = author->lastCounters->find(std::string(vault));
    add(it == author->lastCounters->end() ? 0 : it->second, std::nullopt, author->revokedAt.value_or(0));
  }
  if (const Membership* list = membership(vault)) {
    const auto member = std::find_if(list->members.begin(), list->members.end(),
                                     [&](const Member& m) { return m.account == author->accountId; });
    if (member != list->members.end()) {
      if (member->role == Role::Viewer)
        if (const auto f = member->frozen.find(std::string(device)); f != member->frozen.end())
          add(f->second, std::nullopt, std::nullopt);
    } else {
      for (const Removed& r : list->removed) {
        if (r.account != author->accountId) continue;
        const auto f = r.lastCounters.find(std::string(device));
        add(f == r.lastCounters.end() ? 0 : f->second, r.lastEpoch, std::nullopt);
      }
    }
  }
  return out;
}

std::vector<Rejected> Session::recheck() {
  std::vector<Rejected> out;
  std::vector<std::pair<std::string, std::string>> drop;  // (vault, rev)
  for (auto& [vault_id, vault] : vaults) {
    // How many revisions each frozen author holds at each counter.
    std::map<std::pair<std::string_view, std::uint64_t>, std::size_t> at_counter;
    std::map<std::string_view, std::optional<Freeze>, std::less<>> freezes;
    const auto freeze = [&](std::string_view device) -> const std::optional<Freeze>& {
      auto it = freezes.find(device);
      if (it == freezes.end()) it = freezes.emplace(device, freeze_of(device, vault_id)).first;
      return it->second;
    };
    for (const auto& [rev, o] : vault.revisions)
      if (freeze(o.envelope.device)) ++at_counter[{o.envelope.device, o.envelope.counter}];
    for (const auto& [rev, o] : vault.revisions) {
      const Envelope& e = o.envelope;
      const auto& frozen = freeze(e.device);
      if (!frozen) continue;
      Result<void> ok{};
      if (e.counter > frozen->last_counter || (frozen->last_epoch && e.epoch > *frozen->last_epoch)) {
        ok = error::fail(frozen_refusal("revision from a frozen author above its last counter or epoch"));
      } else {
        ok = frozen_rules(*this, e, o.payload, *frozen, at_counter[{e.device, e.counter}] > 1);
      }
      if (!ok) {
        out.push_back(Rejected{e.rev, ok.error().text()});
        drop.emplace_back(vault_id, e.rev);
      }
    }
  }
  for (std::size_t i = 0; i < drop.size(); ++i) {
    const auto& [vault_id, rev] = drop[i];
    VaultData& vault = vaults.find(vault_id)->second;
    const auto it = vault.revisions.find(rev);
    if (it == vault.revisions.end()) continue;
    const CounterKey key{it->second.envelope.device, vault_id};
    const std::uint64_t counter = it->second.envelope.counter;
    vault.remove(rev);
    const bool still = std::any_of(vault.revisions.begin(), vault.revisions.end(), [&](const auto& r) {
      return r.second.envelope.device == key.first && r.second.envelope.counter == counter;
    });
    if (!still)
      if (const auto c = counters.find(key); c != counters.end()) c->second.erase(counter);
    remember_rejected(*this, rev, out[i].reason);
  }
  trim_rejected(*this);
  return out;
}

std::size_t thread_count(const IngestThreads& config, std::size_t batch) {
  if (batch < std::max<std::size_t>(config.min_batch, 2)) return 1;
  std::size_t threads = config.max;
  if (threads == 0) threads = std::min(parallel::usable_processors(), kMaxIngestThreads);
  return std::min(threads, batch);
}

Result<void> accept_revision(Session& s, const Envelope& e) {
  auto opened = check_revision(s, e);
  if (!opened) return error::fail(opened.error());
  if (auto frozen = check_frozen_author(s, e, opened->payload); !frozen) return error::fail(frozen.error());
  opened->envelope = e;
  record_revision(s, std::move(*opened));
  return {};
}

std::vector<Rejected> Session::ingest(std::vector<Envelope> given) {
  refresh_device_keys(*this);
  std::map<std::string, Envelope, std::less<>> retry = std::move(held);
  held.clear();
  std::vector<Envelope*> tried;
  tried.reserve(retry.size() + given.size());
  for (auto& [rev, e] : retry) tried.push_back(&e);
  for (Envelope& e : given) tried.push_back(&e);

  // Each envelope is settled at most once, so it can be moved from. The set
  // of verified signatures is only read until the end of the call.
  std::vector<Rejected> result;
  std::vector<verified::Digest> verified_now;
  // What this call records goes into the vaults' ordered maps once, at its end.
  struct Order {
    std::map<std::string, VaultData, std::less<>>& vaults;
    ~Order() {
      for (auto& [id, vault] : vaults) vault.order_added();
    }
  } order{vaults};
  CountersAt counters_at;
  const auto settle = [&](Envelope& e, Checked checked) {
    Result<Opened>& opened = checked.opened;
    // The checks that read the revisions held, and the frozen-author rules,
    // which read what this call recorded before, run here, one envelope at a
    // time, on every ingest.
    if (opened) {
      if (auto after = check_after_opening(*this, e, opened->payload); !after) opened = error::fail(after.error());
    }
    if (opened) {
      if (auto frozen = check_frozen_author(*this, e, opened->payload); !frozen) opened = error::fail(frozen.error());
    }
    if (opened) {
      if (checked.signature_known) {
        ++signature_counts.skipped;
      } else {
        ++signature_counts.checked;
        verified_now.push_back(checked.signature);
      }
      forget_rejected(*this, e.rev);
      opened->envelope = std::move(e);
      record_revision(*this, std::move(*opened), &counters_at);
      return;
    }
    std::string reason = opened.error().text();
    remember_rejected(*this, e.rev, reason);
    result.push_back(Rejected{e.rev, std::move(reason)});
    if (held.size() < kMaxHeld) {
      std::string rev = e.rev;
      held.insert_or_assign(std::move(rev), std::move(e));
    }
  };

  // Revisions known before the call are not checked.
  std::vector<std::size_t> to_check;
  for (std::size_t i = 0; i < tried.size(); ++i)
    if (!is_known(*this, *tried[i])) to_check.push_back(i);
  // Room in each vault's index for what may be recorded, not a rehash at every doubling.
  {
    std::map<VaultData*, std::size_t> coming;
    for (const std::size_t i : to_check)
      if (const auto v = vaults.find(tried[i]->vault); v != vaults.end()) ++coming[&v->second];
    for (const auto& [vault, n] : coming) vault->index.reserve(vault->index.size() + n);
  }
  const std::size_t threads = thread_count(ingest_threads, to_check.size());
  if (threads == 1) {
    for (const std::size_t i : to_check)
      if (!is_known(*this, *tried[i])) settle(*tried[i], check_ingested(*this, *tried[i]));
    verified_signatures.add(std::move(verified_now));
    trim_rejected(*this);
    return result;
  }

  // The checks read only what recording leaves alone, so a block of them can
  // run spread over threads while this thread applies the results of the
  // block before, in order; the block's threads take every processor, as
  // applying is the smaller part and this thread then waits. Blocks keep few
  // results waiting at a time.
  using Block = std::vector<std::optional<Checked>>;
  const auto check_block = [&](std::size_t from, Block& out, std::size_t workers) {
    const std::size_t block = std::min(kIngestBlock, to_check.size() - from);
    parallel::run(block, std::min(workers, block),
                  [&](std::size_t n) { out[n] = check_ingested(*this, *tried[to_check[from + n]]); });
  };
  Block checked(std::min(kIngestBlock, to_check.size()));
  Block ahead_checked(to_check.size() > kIngestBlock ? kIngestBlock : 0);
  check_block(0, checked, threads);
  for (std::size_t from = 0; from < to_check.size(); from += kIngestBlock) {
    const std::size_t block = std::min(kIngestBlock, to_check.size() - from);
    const std::size_t next = from + kIngestBlock;
    std::future<void> ahead;
    if (next < to_check.size()) {
      ahead = std::async(std::launch::async, [&, next] { check_block(next, ahead_checked, threads); });
    }
    for (std::size_t n = 0; n < block; ++n) {
      Envelope& e = *tried[to_check[from + n]];
      // An earlier copy in this call may have been accepted.
      if (!is_known(*this, e)) settle(e, std::move(*checked[n]));
      checked[n].reset();
    }
    if (ahead.valid()) ahead.get();
    std::swap(checked, ahead_checked);
  }
  verified_signatures.add(std::move(verified_now));
  trim_rejected(*this);
  return result;
}

verified::Set Session::held_verified_signatures() const {
  std::vector<const Envelope*> held_envelopes;
  for (const auto& [id, vault] : vaults)
    for (const auto& [rev, opened] : vault.revisions) held_envelopes.push_back(&opened.envelope);
  std::vector<verified::Digest> digests(held_envelopes.size());
  std::vector<char> known(held_envelopes.size(), 0);
  parallel::run(held_envelopes.size(), thread_count(ingest_threads, held_envelopes.size()), [&](std::size_t n) {
    const Envelope& e = *held_envelopes[n];
    if (const DeviceRecord* author = any_device(e.device)) {
      digests[n] = verified::digest(author->publicKey, e.rev, e.sig);
      known[n] = verified_signatures.contains(digests[n]);
    }
  });
  std::vector<verified::Digest> kept;
  for (std::size_t n = 0; n < digests.size(); ++n)
    if (known[n]) kept.push_back(digests[n]);
  verified::Set out;
  out.add(std::move(kept));
  return out;
}

// ---------------------------------------------------------------------------
// Current items and saving.

std::optional<CurrentItem> Session::item(std::string_view vault, std::string_view id) const {
  const VaultData* v = find_in(vaults, vault);
  if (!v) return std::nullopt;
  const auto revs = v->items.find(id);
  if (revs == v->items.end()) return std::nullopt;
  std::vector<merge::RevisionRef> refs;
  refs.reserve(revs->second.size());
  for (const std::string_view rev : revs->second)
    if (const Opened* o = v->find(rev)) refs.push_back(merge::RevisionRef{rev, &o->payload});
  auto resolved = merge::resolve(refs);
  if (!resolved) return std::nullopt;
  keep_held_history(*v, refs, resolved->item);
  Stamp stamp{};
  for (const std::string& head : resolved->heads)
    if (const Opened* o = v->find(head); o && stamp < o->payload.stamp) stamp = o->payload.stamp;
  const std::uint64_t count = refs.size();
  return CurrentItem{std::string(vault), std::string(id), std::move(*resolved), std::move(stamp), count};
}

std::vector<CurrentItem> Session::items(std::string_view vault) const {
  std::vector<CurrentItem> out;
  const VaultData* v = find_in(vaults, vault);
  if (!v) return out;
  out.reserve(v->items.size());
  for (const auto& [id, revs] : v->items)
    if (auto current = item(vault, id)) out.push_back(std::move(*current));
  return out;
}

std::vector<CurrentItem> Session::items(std::string_view vault,
                                        const std::function<bool(const Payload&)>& any_revision) const {
  std::vector<CurrentItem> out;
  const VaultData* v = find_in(vaults, vault);
  if (!v) return out;
  // One walk over the revisions held, none looked up by id.
  std::set<std::string_view> wanted;
  for (const auto& [rev, o] : v->revisions)
    if (any_revision(o.payload)) wanted.insert(o.envelope.item);
  for (const std::string_view id : wanted)
    if (auto current = item(vault, id)) out.push_back(std::move(*current));
  return out;
}

std::vector<CurrentItem> Session::items(std::string_view vault, item::Kind kind) const {
  auto out = items(vault, [kind](const Payload& p) { return p.item.kind == kind; });
  std::erase_if(out, [kind](const CurrentItem& c) { return c.resolved.item.kind != kind; });
  return out;
}


Result<std::pair<std::string, Envelope>> Session::save(ItemChange change, DeviceSigner& signer, std::uint64_t counter,
                                                       std::uint64_t now) {
  if (change.kind == Kind::Audit) return error::fail(Error::invalid("audit records are written with save_audit"));
  return seal_change(*this, std::move(change), std::nullopt, signer, counter, now);
}

SavedBatch Session::save_batch(std::vector<ItemChange> changes, std::span<const std::uint64_t> counters,
                               DeviceSigner& signer, std::uint64_t now) {
  // Changes are prepared in order into a block that is then sealed at once.
  // A change of an item the block already changes waits for the block to be
  // recorded, so that it is made on that revision.
  constexpr std::size_t kBlock = 1024;
  SavedBatch out;
  out.saved.reserve(changes.size());
  const std::string device = signer.device_id();
  const bool own_key = signs_as_recorded(*this, signer, device);
  const std::size_t threads = signer.signs_concurrently() ? thread_count(ingest_threads, changes.size()) : 1;
  std::vector<PreparedChange> block;
  std::set<std::pair<std::string, std::string>> changed;
  std::vector<std::optional<Result<Opened>>> sealed;
  std::optional<Stamp> newest = newest_stamp;
  // Seals and records the block; false at a refusal, which ends the batch.
  const auto flush = [&] {
    sealed.assign(block.size(), std::nullopt);
    parallel::run(block.size(), std::min(threads, block.size()),
                  [&](std::size_t n) { sealed[n] = seal_prepared(*this, block[n], signer, own_key); });
    bool ok = true;
    for (std::size_t n = 0; n < block.size() && ok; ++n) {
      if (*sealed[n]) {
        out.saved.push_back(record_sealed(*this, block[n], std::move(**sealed[n])));
      } else {
        out.refusal = std::move(sealed[n]->error());
        ok = false;
      }
    }
    changed.clear();
    block.clear();
    sealed.clear();
    newest = newest_stamp;
    return ok;
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    ItemChange& change = changes[i];
    std::optional<std::pair<std::string, std::string>> edits;
    if (change.item) edits.emplace(change.vault, *change.item);
    if (((edits && changed.contains(*edits)) || block.size() == kBlock) && !flush()) return out;
    Result<PreparedChange> prepared = error::fail(Error::invalid("no counter for this change"));
    if (change.kind == Kind::Audit) {
      prepared = error::fail(Error::invalid("audit records are written with save_audit"));
    } else if (i < counters.size()) {
      prepared = prepare_change(*this, std::move(change), std::nullopt, device, counters[i], now, newest);
    }
    if (!prepared) {
      if (flush()) out.refusal = std::move(prepared.error());
      return out;
    }
    block.push_back(std::move(*prepared));
    if (edits) changed.insert(std::move(*edits));
  }
  flush();
  return out;
}

Result<std::pair<std::string, Envelope>> Session::save_audit(std::string_view vault, const std::vector<Event>& events,
                                                             DeviceSigner& signer, std::uint64_t counter,
                                                             std::uint64_t now) {
  const Membership* list = membership(vault);
  if (!list) return error::fail(Error::invalid("audit records are kept only in shared vaults"));
  if (std::none_of(list->members.begin(), list->members.end(),
                   [&](const Member& m) { return m.account == account.accountId; }))
    return error::fail(Error::invalid("you are no longer a member of this vault"));

  const std::string id = audit::item_id(vault, signer.device_id(), now / kDayMs);
  ItemChange change;
  change.vault = std::string(vault);
  change.kind = Kind::Audit;
  const auto current = item(vault, id);
  if (current)
    for (const auto& [name, field] : current->resolved.item.fields)
      change.fields.insert_or_assign(name, std::pair{field.v, std::optional<FieldKind>(field.k)});
  for (std::size_t i = 0; i < events.size(); ++i)
    change.fields.insert_or_assign(fmt::format("event:{}:{}", now, i),
                                   std::pair{SecureString(audit::write_event_json(events[i])), std::optional(FieldKind::Text)});
  if (current) change.item = id;
  return seal_change(*this, std::move(change), current ? std::nullopt : std::optional<std::string>(id), signer, counter,
                     now);
}

}  // namespace vault_core::session
