/*
 * Reduces a graph of revisions to one item. The resolving step finds the heads, the revisions that
 * no other names as parent, and folds them together one by one, each time against the newest
 * ancestor the two sides share. Each fold is a three-way merge that walks the fields of base, ours
 * and theirs in name order; where both sides changed a field and cannot be combined, the losing
 * value moves to history and the name is recorded as a conflict. Heads are folded in ascending id
 * order, so the order of the input does not matter as long as ids are distinct.
 */
#include "vault_core/merge.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "vault_core/diff3.hpp"

namespace vault_core::merge {
namespace {

using FieldMap = decltype(Item::fields);

// The views point into the item's strings, so the item must outlive the returned set.
std::set<std::string_view> conflict_names(const Item& item) {
  std::set<std::string_view> names;
  if (item.conflict) names.insert(item.conflict->fields.begin(), item.conflict->fields.end());
  return names;
}

// Merges one field at a time into containers owned by the caller, which must outlive it. Names are
// expected in ascending order, because put hints at the end of the output map.
class FieldMerge {
 public:
  FieldMerge(FieldMap& out, std::vector<HistoryEntry>& losers, std::set<std::string>& conflicts)
      : out_(out), losers_(losers), conflicts_(conflicts) {}

  // A null pointer means that side lacks the field. If the base has it and both others lack it, no
  // branch applies and the field stays removed.
  void run(const std::string& name, const Field* b, const Field* o, const Field* t) {
    if (b) {
      const bool o_same = o && *o == *b;
      const bool t_same = t && *t == *b;
      if (o_same && t_same) {
        put(name, *o);
      } else if (o_same) {
        // Only theirs changed. A null here means they removed the field, so nothing is written and
        // the removal stands.
        if (t) put(name, *t);
      } else if (t_same) {
        if (o) put(name, *o);
      } else if (o && t) {
        reconcile(name, b, *o, *t);
      } else if (o || t) {
        // Changed on one side, removed on the other.
        put(name, o ? *o : *t);
        conflicts_.insert(name);
      }
    } else if (o && t) {
      // Both sides added the name independently, so there is no base text to merge against.
      reconcile(name, nullptr, *o, *t);
    } else if (o || t) {
      put(name, o ? *o : *t);
    }
  }

 private:
  void put(const std::string& name, const Field& f) { out_.emplace_hint(out_.end(), name, f); }

  void reconcile(const std::string& name, const Field* b, const Field& o, const Field& t) {
    if (o.v == t.v && o.k == t.k) {
      // Both sides reached the same value, so this is no conflict and just the later stamp is
      // kept.
      put(name, t.s > o.s ? t : o);
      return;
    }
    if (o.k == FieldKind::Notes && t.k == FieldKind::Notes) {
      // A missing base counts as empty text. If no merged text comes back, the notes go on to the
      // stamp comparison like any other field.
      if (auto text = diff3::merge_text(b ? b->v.view() : std::string_view{}, o.v.view(), t.v.view())) {
        out_.emplace_hint(out_.end(), name, Field{std::move(*text), FieldKind::Notes, std::max(o.s, t.s)});
        return;
      }
    }
    bool ours_wins;
    if (o.s != t.s) {
      ours_wins = o.s > t.s;
    } else {
      // Equal stamps fall back to the greater value, so two differing values give the same winner
      // whichever side each is on.
      ours_wins = !(t.v > o.v);
    }
    const Field& winner = ours_wins ? o : t;
    const Field& loser = ours_wins ? t : o;
    put(name, winner);
    // The overwritten value stays reachable through history, under its own stamp.
    losers_.push_back(HistoryEntry{name, loser.v, loser.s});
    conflicts_.insert(name);
  }

  FieldMap& out_;
  std::vector<HistoryEntry>& losers_;
  std::set<std::string>& conflicts_;
};

// Revision order: stamp, then id.
bool revision_less(const Payload& a, std::string_view a_id, const Payload& b, std::string_view b_id) {
  // Ids are distinct in the index, so equal stamps still leave exactly one greatest revision.
  if (a.stamp != b.stamp) return a.stamp < b.stamp;
  return a_id < b_id;
}

}  // namespace

// Neither input is changed. Where the two sides are treated differently, ours is what has been
// folded so far and theirs is the next head.
Item merge3(const Item& base, const Item& ours, const Item& theirs) {
  Item out;
  if (ours.kind == theirs.kind || theirs.kind == base.kind) {
    out.kind = ours.kind;
  } else if (ours.kind == base.kind) {
    out.kind = theirs.kind;
  } else {
    // Both sides changed the kind in different ways; taking the maximum gives the same answer with
    // the sides swapped.
    out.kind = std::max(ours.kind, theirs.kind);
  }

  std::vector<HistoryEntry> losers;
  std::set<std::string> conflicts;
  FieldMerge fm(out.fields, losers, conflicts);
  // Three cursors move through sorted maps together. With base {a, b}, ours {a, c} and theirs {b},
  // the rounds handle a (base, ours), b (base, theirs) and c (ours).
  auto ib = base.fields.begin(), io = ours.fields.begin(), it = theirs.fields.begin();
  for (;;) {
    const std::string* name = nullptr;
    for (auto [cur, end] : {std::pair{ib, base.fields.end()}, std::pair{io, ours.fields.end()},
                            std::pair{it, theirs.fields.end()}}) {
      if (cur != end && (!name || cur->first < *name)) name = &cur->first;
    }
    if (!name) break;
    const std::string key = *name;
    // Moves a cursor only if it stands on the key. The key came from one of the cursors, so each
    // round consumes at least one entry and the loop ends.
    auto take = [&key](FieldMap::const_iterator& cur, FieldMap::const_iterator end) -> const Field* {
      if (cur == end || cur->first != key) return nullptr;
      return &(cur++)->second;
    };
    const Field* b = take(ib, base.fields.end());
    const Field* o = take(io, ours.fields.end());
    const Field* t = take(it, theirs.fields.end());
    fm.run(key, b, o, t);
  }

  // An entry held by both sides is appended twice here. Trimming comes after the last append so
  // that it sees the new losers too.
  out.history.reserve(ours.history.size() + theirs.history.size() + losers.size());
  out.history.insert(out.history.end(), ours.history.begin(), ours.history.end());
  out.history.insert(out.history.end(), theirs.history.begin(), theirs.history.end());
  for (auto& e : losers) out.history.push_back(std::move(e));
  out.trim_history();

  // A name one side dropped since the base counts as resolved.
  const auto in_base = conflict_names(base), in_ours = conflict_names(ours), in_theirs = conflict_names(theirs);
  for (auto n : in_ours) {
    // With base {x, y}, ours {x} and theirs {x, y}, x stays a conflict and y is dropped as
    // resolved by ours.
    if (in_theirs.contains(n) || !in_base.contains(n)) conflicts.emplace(n);
  }
  // Names held by both sides were added above, which leaves those that are new in theirs.
  for (auto n : in_theirs) {
    if (!in_base.contains(n)) conflicts.emplace(n);
  }
  // The set hands the names over in sorted order, which the binary search in resolve depends on.
  if (!conflicts.empty()) out.conflict = Conflict{{conflicts.begin(), conflicts.end()}};
  return out;
}

// Returns nothing for empty input. Payload pointers must be non-null and stay valid for the whole
// call.
std::optional<Resolved> resolve(std::span<const RevisionRef> revisions) {
  if (revisions.empty()) return std::nullopt;

  // Index by id (first occurrence wins), in ascending id order.
  std::map<std::string_view, const Payload*> index;
  for (const auto& r : revisions) index.try_emplace(r.id, r.payload);
  const std::size_t n = index.size();
  std::vector<std::string_view> ids;
  std::vector<const Payload*> pay;
  ids.reserve(n);
  pay.reserve(n);
  for (const auto& [id, p] : index) {
    ids.push_back(id);
    pay.push_back(p);
  }
  // Gives the index of an id, or n when it is not among the revisions.
  auto pos = [&](std::string_view id) -> std::size_t {
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    return it != ids.end() && *it == id ? static_cast<std::size_t>(it - ids.begin()) : n;
  };

  std::set<std::string_view> parents;
  // Edges run from child to parent and cover known parents only; unknown ones are reported as
  // missing further down.
  std::vector<std::vector<std::size_t>> edges(n);
  for (std::size_t k = 0; k < n; ++k) {
    for (const auto& p : pay[k]->parents) {
      parents.insert(p);
      if (const auto at = pos(p); at != n) edges[k].push_back(at);
    }
  }

  Resolved out;
  std::vector<std::size_t> heads;
  for (std::size_t k = 0; k < n; ++k) {
    if (!parents.contains(ids[k])) heads.push_back(k);
  }
  // Without a head, every revision is somebody's parent, so the links form a cycle. The newest
  // revision then stands in as the head.
  if (heads.empty()) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < n; ++k) {
      if (revision_less(*pay[best], ids[best], *pay[k], ids[k])) best = k;
    }
    heads.push_back(best);
  }
  for (auto p : parents) {
    if (pos(p) == n) out.missing.emplace_back(p);
  }
  for (auto h : heads) out.heads.emplace_back(ids[h]);

  // Ancestor sets: membership marks plus the member list.
  struct Ancestors {
    std::vector<char> mark;
    std::vector<std::size_t> list;
  };
  // The result includes the starting revision. Marking before pushing lists each revision once and
  // lets the walk end even on a cycle.
  auto ancestors = [&](std::size_t from) {
    Ancestors a{std::vector<char>(n, 0), {}};
    std::vector<std::size_t> stack{from};
    a.mark[from] = 1;
    while (!stack.empty()) {
      const auto k = stack.back();
      stack.pop_back();
      a.list.push_back(k);
      for (auto p : edges[k]) {
        if (!a.mark[p]) {
          a.mark[p] = 1;
          stack.push_back(p);
        }
      }
    }
    return a;
  };

  // Content comes from the live heads when there is one: a deletion leaves
  // content as it was (a purge empties it), so a concurrent restore or edit
  // keeps its fields and the item is never live and empty.
  std::vector<std::size_t> content;
  for (auto h : heads) {
    if (!pay[h]->deleted) content.push_back(h);
  }
  // All heads are deletions, so their own contents are merged instead.
  if (content.empty()) content = heads;
  out.item = pay[content[0]]->item;
  Ancestors acc = ancestors(content[0]);
  for (std::size_t h = 1; h < content.size(); ++h) {
    Ancestors other = ancestors(content[h]);
    // Scans the shorter list and looks up marks in the longer one; the common set is the same
    // either way.
    const Ancestors& small = other.list.size() < acc.list.size() ? other : acc;
    const Ancestors& large = &small == &other ? acc : other;
    std::size_t base = n;
    for (auto k : small.list) {
      // Keeps the newest common ancestor by stamp, then id; n means none has been found yet.
      if (large.mark[k] && (base == n || revision_less(*pay[base], ids[base], *pay[k], ids[k]))) base = k;
    }
    Item empty;
    // With the current kind as base, merge3 sees only the incoming head as changed and takes its
    // kind if the two differ.
    empty.kind = out.item.kind;
    const Item& base_item = base == n ? empty : pay[base]->item;
    out.item = merge3(base_item, out.item, pay[content[h]]->item);
    // The accumulated side now descends from both. If the second and third heads share a parent
    // the first lacks, that parent can serve as base in the next round.
    for (auto k : other.list) {
      if (!acc.mark[k]) {
        acc.mark[k] = 1;
        acc.list.push_back(k);
      }
    }
  }

  std::size_t deletions = 0;
  for (auto h : heads) deletions += pay[h]->deleted ? 1 : 0;
  // One live head is enough to keep the item live.
  out.deleted = deletions == heads.size();
  // Some heads deleted the item and others did not, so the disagreement is recorded under the name
  // "deleted". Inserting at the lower bound keeps a sorted list sorted and avoids a second entry.
  if (deletions != 0 && !out.deleted) {
    if (!out.item.conflict) out.item.conflict.emplace();
    auto& names = out.item.conflict->fields;
    const std::string kDeleted = "deleted";
    auto at = std::lower_bound(names.begin(), names.end(), kDeleted);
    if (at == names.end() || *at != kDeleted) names.insert(at, kDeleted);
  }
  return out;
}

// Wraps the pairs as references without copying payloads; they point into the caller's span, which
// outlives the call.
std::optional<Resolved> resolve(std::span<const std::pair<std::string, Payload>> revisions) {
  std::vector<RevisionRef> refs;
  refs.reserve(revisions.size());
  for (const auto& [id, p] : revisions) refs.push_back(RevisionRef{id, &p});
  return resolve(refs);
}

}  // namespace vault_core::merge
