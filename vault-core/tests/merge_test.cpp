/*
 * Checks the merge rules on small hand-built inputs. The first group feeds a base and two sides to
 * merge3 and looks at the merged fields, the kind, the list of names in conflict and the history
 * that receives losing values. The second group gives resolve a list of revisions linked by parent
 * ids and checks which become heads, which parents are reported missing, and what item comes out
 * when the heads are merged. Small helpers build stamps, fields, items and payloads, and the tests
 * share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "vault_core/merge.hpp"

namespace merge_test {

using namespace vault_core;
using item::Kind;

namespace {

// With the defaults, two stamps of the same ms are fully equal. The tie cases depend on that, so
// changing a default must not make the stamps differ.
Stamp st(std::uint64_t ms, std::uint32_t c = 0, std::string d = "dev") { return Stamp{ms, c, std::move(d)}; }

Field fld(std::string_view v, FieldKind k, Stamp s) { return Field{SecureString(v), k, std::move(s)}; }

// A nullopt gives an item without the field. That is how the table below expresses "removed" on a
// side and "not there yet" in the base.
Item with(std::optional<Field> f, std::string name = "f") {
  Item it;
  if (f) it.fields.emplace(std::move(name), std::move(*f));
  return it;
}

// No conflict record and a record with an empty list look the same through this helper. Tests that
// must see that there is no record check the optional itself.
std::vector<std::string> conflicts(const Item& it) { return it.conflict ? it.conflict->fields : std::vector<std::string>{}; }

Payload rev(std::vector<std::string> parents, Stamp s, Item item, bool deleted = false) {
  return Payload{1, std::move(parents), std::move(s), deleted, std::move(item)};
}

}  // namespace

// Each row is wrapped in three one-field items and merged. A row passes only if the field, the
// conflict list and the history all match, so a quiet merge that leaves a stray history entry
// fails too.
TEST(Merge3, FieldRules) {
  const Field b = fld("base", FieldKind::Text, st(10));
  const Field o = fld("ours", FieldKind::Text, st(20));
  const Field t = fld("theirs", FieldKind::Text, st(30));
  const Field b_newer = fld("base", FieldKind::Text, st(40));  // same value, newer stamp
  // Same value and stamp as b, so only the kind can make it count as changed.
  const Field b_secret = fld("base", FieldKind::Secret, st(10));
  using F = std::optional<Field>;
  // An empty want means the field must be absent from the result, and an empty history means that
  // no entry may be written.
  struct Case {
    const char* what;
    F base, ours, theirs;
    F want;
    bool conflict;
    std::optional<HistoryEntry> history;
  };
  // When both sides change a value, the loser goes to history with its own stamp: ours at 20 loses
  // to theirs at 30 and is kept as "ours" at 20. An edit against a removal is also a conflict, but
  // writes no history, as a removal has no value to keep. For notes added on both sides, the base
  // is one empty line. "x\n" adds a line before it and "\ny" one after it, giving "x\n\ny", while
  // "a\nb" replaces that line, so it collides with "a\n".
  const Case cases[] = {
      {"both unchanged", b, b, b, b, false, {}},
      {"theirs changed", b, b, t, t, false, {}},
      {"theirs removed", b, b, F{}, F{}, false, {}},
      {"ours changed", b, o, b, o, false, {}},
      {"ours removed", b, F{}, b, F{}, false, {}},
      {"a new stamp alone is a change", b, b, b_newer, b_newer, false, {}},
      {"a new kind alone is a change", b, b_secret, b, b_secret, false, {}},
      {"ours changed, theirs removed", b, o, F{}, o, true, {}},
      {"ours removed, theirs changed", b, F{}, t, t, true, {}},
      {"both removed", b, F{}, F{}, F{}, false, {}},
      {"both changed: newer stamp wins", b, o, t, t, true, HistoryEntry{"f", SecureString("ours"), st(20)}},
      {"both changed to one value: newer stamp", b, fld("x", FieldKind::Text, st(50)), fld("x", FieldKind::Text, st(30)),
       fld("x", FieldKind::Text, st(50)), false, {}},
      {"added on ours only", F{}, o, F{}, o, false, {}},
      {"added on theirs only", F{}, F{}, t, t, false, {}},
      {"added on both, same value, equal stamps", F{}, fld("x", FieldKind::Text, st(5, 0, "a")),
       fld("x", FieldKind::Text, st(5, 0, "a")), fld("x", FieldKind::Text, st(5, 0, "a")), false, {}},
      {"added on both, different values", F{}, fld("x", FieldKind::Text, st(9)), fld("y", FieldKind::Text, st(5)),
       fld("x", FieldKind::Text, st(9)), true, HistoryEntry{"f", SecureString("y"), st(5)}},
      {"equal stamps: greater value wins", F{}, fld("a", FieldKind::Text, st(5)), fld("b", FieldKind::Secret, st(5)),
       fld("b", FieldKind::Secret, st(5)), true, HistoryEntry{"f", SecureString("a"), st(5)}},
      {"equal stamps and values, kinds differ: ours", F{}, fld("a", FieldKind::Secret, st(5)),
       fld("a", FieldKind::Text, st(5)), fld("a", FieldKind::Secret, st(5)), true,
       HistoryEntry{"f", SecureString("a"), st(5)}},
      {"notes: lines merged, newer stamp", fld("1\n2\n3", FieldKind::Notes, st(1)), fld("X\n2\n3", FieldKind::Notes, st(7)),
       fld("1\n2\nY", FieldKind::Notes, st(4)), fld("X\n2\nY", FieldKind::Notes, st(7)), false, {}},
      {"notes added on both: different insertions over the empty base", F{}, fld("a\n", FieldKind::Notes, st(2)),
       fld("a\nb", FieldKind::Notes, st(3)), fld("a\nb", FieldKind::Notes, st(3)), true,
       HistoryEntry{"f", SecureString("a\n"), st(2)}},
      {"notes added on both: shared empty line", F{}, fld("x\n", FieldKind::Notes, st(2)),
       fld("\ny", FieldKind::Notes, st(3)), fld("x\n\ny", FieldKind::Notes, st(3)), false, {}},
      {"notes: same line changed, stamp decides", fld("1\n2", FieldKind::Notes, st(1)),
       fld("1\nO", FieldKind::Notes, st(9)), fld("1\nT", FieldKind::Notes, st(4)), fld("1\nO", FieldKind::Notes, st(9)),
       true, HistoryEntry{"f", SecureString("1\nT"), st(4)}},
      {"notes vs. text: no line merge", fld("1\n2", FieldKind::Notes, st(1)), fld("X\n2", FieldKind::Notes, st(2)),
       fld("1\nY", FieldKind::Text, st(3)), fld("1\nY", FieldKind::Text, st(3)), true,
       HistoryEntry{"f", SecureString("X\n2"), st(2)}},
  };
  for (const auto& c : cases) {
    const Item r = merge::merge3(with(c.base), with(c.ours), with(c.theirs));
    auto it = r.fields.find("f");
    if (c.want) {
      // Fatal on purpose: the next line dereferences the iterator, which is undefined at end().
      ASSERT_NE(it, r.fields.end()) << c.what;
      EXPECT_EQ(it->second, *c.want) << c.what;
    } else {
      EXPECT_EQ(it, r.fields.end()) << c.what;
    }
    EXPECT_EQ(conflicts(r), c.conflict ? std::vector<std::string>{"f"} : std::vector<std::string>{}) << c.what;
    if (c.history) {
      // The size has to be settled before entry 0 is read. A failure here ends the whole test, so
      // later rows are not run.
      ASSERT_EQ(r.history.size(), 1u) << c.what;
      EXPECT_EQ(r.history[0], *c.history) << c.what;
    } else {
      EXPECT_TRUE(r.history.empty()) << c.what;
    }
  }
}

// A kind changed on one side only is taken from that side. If both sides change it differently,
// the choice does not depend on the side: Card against Note gives Card in both orders. The items
// hold no fields or stamps, so the kinds alone decide.
TEST(Merge3, KindRule) {
  struct Case {
    Kind base, ours, theirs, want;
  };
  const Case cases[] = {
      {Kind::Login, Kind::Note, Kind::Note, Kind::Note},
      {Kind::Login, Kind::Note, Kind::Login, Kind::Note},
      {Kind::Login, Kind::Login, Kind::Card, Kind::Card},
      {Kind::Login, Kind::Card, Kind::Note, Kind::Card},
      {Kind::Login, Kind::Note, Kind::Card, Kind::Card},
      {Kind::Note, Kind::Unknown, Kind::Login, Kind::Unknown},
  };
  for (const auto& c : cases) {
    Item b, o, t;
    b.kind = c.base;
    o.kind = c.ours;
    t.kind = c.theirs;
    // The row is identified by its three kinds as numbers, in the order base, ours, theirs.
    EXPECT_EQ(merge::merge3(b, o, t).kind, c.want) << int(c.base) << int(c.ours) << int(c.theirs);
  }
}

// The conflict list is itself merged three ways, as a set of names. A name known to the base that
// either side dropped counts as resolved, and a name that either side added is kept.
TEST(Merge3, ConflictCarryOver) {
  auto item = [](std::vector<std::string> names) {
    Item it;
    // An empty list leaves the record unset, so the inputs look like items that never had a
    // conflict.
    if (!names.empty()) it.conflict = Conflict{std::move(names)};
    return it;
  };
  // base lists a, b, c; ours keeps a and b and adds d; theirs keeps a and c and adds e.
  const Item r = merge::merge3(item({"a", "b", "c"}), item({"a", "b", "d"}), item({"a", "c", "e"}));
  // b is gone because theirs dropped it, and c because ours did. a survives on both sides, and d
  // and e are additions.
  EXPECT_EQ(conflicts(r), (std::vector<std::string>{"a", "d", "e"}));
  // Both sides resolved everything: no conflict record at all.
  EXPECT_FALSE(merge::merge3(item({"a"}), item({}), item({})).conflict);
  // A name listed on both sides stays; new conflicts join the list once.
  Item o = item({"f", "z"}), t = item({"f"});
  // Both sides add "f" with different values, which raises a conflict on a name that both lists
  // already hold. "z" stands in ours only and not in the base, so it counts as added and stays.
  o.fields["f"] = fld("1", FieldKind::Text, st(1));
  t.fields["f"] = fld("2", FieldKind::Text, st(2));
  EXPECT_EQ(conflicts(merge::merge3(item({}), o, t)), (std::vector<std::string>{"f", "z"}));
}

// Joined in the order of the test name, the entries have stamps 3, 2, 2 and 8, the last being the
// losing password. Normalising drops the repeated entry and puts the newest first, which leaves 8,
// 3, 2.
TEST(Merge3, HistoryIsOursThenTheirsThenLosersNormalised) {
  Item b, o, t;
  // This entry is on neither side. The expected size of 3 shows that the base history is not
  // brought into the result.
  b.history = {HistoryEntry{"pw", SecureString("base-only"), st(1)}};
  o.history = {HistoryEntry{"pw", SecureString("o"), st(3)}, HistoryEntry{"pw", SecureString("dup"), st(2)}};
  t.history = {HistoryEntry{"pw", SecureString("dup"), st(2)}};
  o.fields["pw"] = fld("ours", FieldKind::Secret, st(8));
  t.fields["pw"] = fld("theirs", FieldKind::Secret, st(9));
  const Item r = merge::merge3(b, o, t);
  ASSERT_EQ(r.history.size(), 3u);
  EXPECT_EQ(r.history[0], (HistoryEntry{"pw", SecureString("ours"), st(8)}));
  EXPECT_EQ(r.history[1], (HistoryEntry{"pw", SecureString("o"), st(3)}));
  EXPECT_EQ(r.history[2], (HistoryEntry{"pw", SecureString("dup"), st(2)}));
}

// Swapping the sides must not change anything, history included. The notes combine to "0\n2\n4",
// and "p" has equal stamps, so the greater value "beta" wins from either side. Both "p" fields
// have the same kind because a tie on stamp and value with different kinds goes to ours, which is
// not symmetric.
TEST(Merge3, SymmetricForEqualStampsAndMergedNotes) {
  Item b, o, t;
  b.fields["n"] = fld("1\n2\n3", FieldKind::Notes, st(1));
  o.fields["n"] = fld("0\n2\n3", FieldKind::Notes, st(5));
  t.fields["n"] = fld("1\n2\n4", FieldKind::Notes, st(5, 1));
  o.fields["p"] = fld("alpha", FieldKind::Secret, st(5));
  t.fields["p"] = fld("beta", FieldKind::Secret, st(5));
  EXPECT_EQ(merge::merge3(b, o, t), merge::merge3(b, t, o));
}

// Without revisions there is no result at all. A single revision is its own head, and its item
// passes through without a merge.
TEST(Resolve, EmptyAndSingle) {
  EXPECT_FALSE(merge::resolve(std::span<const std::pair<std::string, Payload>>{}));
  Item it;
  // Equal stamps and values with the names in descending order, so a pass that sorted by name
  // would show up in the comparison below.
  it.history = {HistoryEntry{"b", SecureString("x"), st(1)}, HistoryEntry{"a", SecureString("x"), st(1)}};
  const std::vector<std::pair<std::string, Payload>> revs{{"r1", rev({"p2", "p1"}, st(1), it, true)}};
  auto r = merge::resolve(revs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->item, it);  // as stored, history not re-sorted
  EXPECT_EQ(r->heads, std::vector<std::string>{"r1"});
  // The parents were given as p2, p1, and the missing ids come back sorted.
  EXPECT_EQ(r->missing, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(r->deleted);
}

// With no shared ancestor the merge behaves as if the base were empty, so every field counts as
// added. One-sided fields are kept, equal values take the newer stamp without a conflict, and
// different values conflict.
TEST(Resolve, HeadsWithoutCommonAncestor) {
  Item a, b;
  a.fields["only-a"] = fld("1", FieldKind::Text, st(1));
  b.fields["only-b"] = fld("2", FieldKind::Text, st(1));
  a.fields["same"] = fld("s", FieldKind::Text, st(1));
  b.fields["same"] = fld("s", FieldKind::Text, st(2));
  a.fields["pw"] = fld("old", FieldKind::Secret, st(3));
  b.fields["pw"] = fld("new", FieldKind::Secret, st(4));
  // The parent "gone" is not in the list. It is reported as missing, but its child still takes
  // part as a head.
  const std::vector<std::pair<std::string, Payload>> revs{{"a", rev({}, st(10), a)}, {"b", rev({"gone"}, st(11), b)}};
  auto r = merge::resolve(revs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->heads, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->missing, std::vector<std::string>{"gone"});
  EXPECT_FALSE(r->deleted);
  EXPECT_EQ(r->item.get("only-a"), "1");
  EXPECT_EQ(r->item.get("only-b"), "2");
  EXPECT_EQ(r->item.fields.at("same").s, st(2));
  EXPECT_EQ(r->item.get("pw"), "new");
  EXPECT_EQ(conflicts(r->item), std::vector<std::string>{"pw"});
  ASSERT_EQ(r->item.history.size(), 1u);
  EXPECT_EQ(r->item.history[0], (HistoryEntry{"pw", SecureString("old"), st(3)}));
}

// Both heads descend from root, which serves as the base. "x" is edited in one and removed in the
// other, so the edit stays and is flagged, while "y" is removed in both and disappears without a
// conflict.
TEST(Resolve, EditVersusRemoveAndBothRemove) {
  Item root;
  root.fields["x"] = fld("1", FieldKind::Text, st(1));
  root.fields["y"] = fld("1", FieldKind::Text, st(1));
  Item edit = root, drop = root;
  edit.fields["x"] = fld("2", FieldKind::Text, st(5));
  edit.fields.erase("y");
  drop.fields.erase("x");
  drop.fields.erase("y");
  // The removing revision has the newer stamp, 6 against 5, yet the edit survives: an edit beats a
  // removal whatever the revision stamps say.
  const std::vector<std::pair<std::string, Payload>> revs{
      {"root", rev({}, st(1), root)}, {"e", rev({"root"}, st(5), edit)}, {"d", rev({"root"}, st(6), drop)}};
  auto r = merge::resolve(revs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->item.get("x"), "2");
  EXPECT_FALSE(r->item.get("y"));
  EXPECT_EQ(conflicts(r->item), std::vector<std::string>{"x"});
  EXPECT_TRUE(r->item.history.empty());
  EXPECT_TRUE(r->missing.empty());
}

// A deleted head against a live one gives a live item, with the name "deleted" added to the
// conflict list. Only when both heads are deleted does the result stay deleted.
TEST(Resolve, DeletionRule) {
  Item root;
  root.fields["t"] = fld("1", FieldKind::Text, st(1));
  Item changed = root;
  changed.fields["t"] = fld("2", FieldKind::Text, st(3));
  {
    const std::vector<std::pair<std::string, Payload>> revs{{"root", rev({}, st(1), root)},
                                                            {"del", rev({"root"}, st(2), root, true)},
                                                            {"chg", rev({"root"}, st(3), changed)}};
    auto r = merge::resolve(revs);
    EXPECT_FALSE(r->deleted);
    EXPECT_EQ(conflicts(r->item), std::vector<std::string>{"deleted"});
    EXPECT_EQ(r->item.get("t"), "2");
  }
  {
    Item c = changed;
    // Names on both sides of "deleted" in the alphabet show that it is inserted in sorted
    // position, not appended.
    c.conflict = Conflict{{"a", "z"}};
    const std::vector<std::pair<std::string, Payload>> revs{{"root", rev({}, st(1), root)},
                                                            {"del", rev({"root"}, st(2), root, true)},
                                                            {"chg", rev({"root"}, st(3), c)}};
    EXPECT_EQ(conflicts(merge::resolve(revs)->item), (std::vector<std::string>{"a", "deleted", "z"}));
  }
  {
    const std::vector<std::pair<std::string, Payload>> revs{{"root", rev({}, st(1), root)},
                                                            {"d1", rev({"root"}, st(2), root, true)},
                                                            {"d2", rev({"root"}, st(3), changed, true)}};
    auto r = merge::resolve(revs);
    EXPECT_TRUE(r->deleted);
    // Checks the optional directly, since the conflicts helper would also accept an empty record.
    EXPECT_FALSE(r->item.conflict);
  }
  {
    // A purge (deleted and emptied) meeting a restore of the deleted item:
    // the live side keeps its fields.
    const std::vector<std::pair<std::string, Payload>> revs{{"root", rev({}, st(1), root)},
                                                            {"del", rev({"root"}, st(2), root, true)},
                                                            {"purge", rev({"del"}, st(3), Item{}, true)},
                                                            {"back", rev({"del"}, st(4), root)}};
    auto r = merge::resolve(revs);
    EXPECT_FALSE(r->deleted);
    // By the plain field rules "t" would be lost here: the base "del" has it, "back" leaves it
    // unchanged and "purge" lacks it, which reads as a removal.
    EXPECT_EQ(r->item.get("t"), "1");
    EXPECT_EQ(conflicts(r->item), std::vector<std::string>{"deleted"});
  }
}

// Each revision is the parent of another, so none would be a head by the usual rule. The fallback
// picks one by stamp: a has 7 and drops out, b and c tie at 9. The item of the chosen one is
// returned as it is.
TEST(Resolve, CycleGivesGreatestRevisionAsHead) {
  Item a, b, c;
  a.fields["w"] = fld("a", FieldKind::Text, st(1));
  b.fields["w"] = fld("b", FieldKind::Text, st(1));
  c.fields["w"] = fld("c", FieldKind::Text, st(1));
  const std::vector<std::pair<std::string, Payload>> revs{
      {"a", rev({"c"}, st(7), a)}, {"b", rev({"a"}, st(9), b)}, {"c", rev({"b"}, st(9), c)}};
  auto r = merge::resolve(revs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->heads, std::vector<std::string>{"c"});  // equal stamps: greater id
  EXPECT_EQ(r->item, c);
  EXPECT_TRUE(r->missing.empty());
}

TEST(Resolve, FirstOccurrenceOfAnIdCounts) {
  Item a, b;
  a.fields["k"] = fld("first", FieldKind::Text, st(1));
  b.fields["k"] = fld("second", FieldKind::Text, st(1));
  // The second "x" has the newer stamp and is still ignored. Position decides between duplicates,
  // so a result independent of order needs unique ids.
  const std::vector<std::pair<std::string, Payload>> revs{{"x", rev({}, st(1), a)}, {"x", rev({}, st(2), b)}};
  EXPECT_EQ(merge::resolve(revs)->item.get("k"), "first");
}

// Three branches off a shared root, one of them merged with another, on
// different fields and notes: every order of the revisions gives one result.
TEST(Resolve, IndependentOfOrder) {
  // Every branch starts as a copy of this item, so fields that a branch leaves alone match the
  // base and cannot cause a conflict.
  Item root;
  root.kind = Kind::Login;
  root.fields["notes"] = fld("l1\nl2\nl3\nl4", FieldKind::Notes, st(1, 0, "A"));
  root.fields["password"] = fld("p0", FieldKind::Secret, st(1, 0, "A"));
  root.fields["user"] = fld("u0", FieldKind::Text, st(1, 0, "A"));
  root.conflict = Conflict{{"old"}};

  Item a = root;
  // The passwords "pa" and "pb" have stamps that differ only in the device part, so the choice
  // between them must not fall back on the input order.
  a.set("password", "pa", std::nullopt, st(5, 1, "A"));
  a.set("notes", "L1\nl2\nl3\nl4", std::nullopt, st(5, 1, "A"));
  Item b = root;
  b.set("password", "pb", std::nullopt, st(5, 1, "B"));
  // This branch changes the last line of the notes and branch a the first, so both edits fit into
  // one text.
  b.set("notes", "l1\nl2\nl3\nL4", std::nullopt, st(5, 1, "B"));
  // Resolves the conflict inherited from root, while the other branches still list it.
  b.conflict.reset();
  Item c = root;
  c.kind = Kind::Note;
  c.set("user", "uc", std::nullopt, st(5, 1, "C"));
  c.remove("password");
  // Merges a and c as its revision's parents "ra" and "rc" suggest. c removed the password that a
  // edited, so this step already goes through the edit against removal rule.
  Item d = merge::merge3(root, a, c);
  d.set("extra", "x", std::nullopt, st(6, 0, "A"));
  Item e = root;
  e.kind = Kind::Card;
  e.set("title", "t", std::nullopt, st(5, 0, "D"));

  // "ra" and "rc" are parents of "rd" and so no longer heads, which leaves rb, rd and re. "re"
  // also names a parent that is not in the list.
  std::vector<std::pair<std::string, Payload>> revs{
      {"r0", rev({}, st(1, 0, "A"), root)},       {"ra", rev({"r0"}, st(5, 1, "A"), a)},
      {"rb", rev({"r0"}, st(5, 1, "B"), b)},      {"rc", rev({"r0"}, st(5, 1, "C"), c)},
      {"rd", rev({"ra", "rc"}, st(6, 0, "A"), d)}, {"re", rev({"r0", "lost"}, st(5, 0, "D"), e)},
  };
  // next_permutation stops after the last order in sorted sequence, so it visits all of them only
  // from a sorted start and with the same comparison as in the loop.
  std::sort(revs.begin(), revs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  const auto first = merge::resolve(revs);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->heads, (std::vector<std::string>{"rb", "rd", "re"}));
  EXPECT_EQ(first->missing, std::vector<std::string>{"lost"});
  EXPECT_EQ(first->item.get("notes"), "L1\nl2\nl3\nL4");
  EXPECT_EQ(first->item.get("user"), "uc");
  // c changed the kind to Note, which reaches the heads through d, and e changed it to Card. Card
  // wins, as in the kind table above.
  EXPECT_EQ(first->item.kind, Kind::Card);
  EXPECT_EQ(first->item.get("extra"), "x");
  std::size_t orders = 0;
  do {
    const auto r = merge::resolve(revs);
    ASSERT_TRUE(r);
    // Comparing the whole result carries the checks made on the first order over to every other
    // one. It is fatal, so one mismatch does not repeat for hundreds of orders.
    ASSERT_EQ(*r, *first);
    ++orders;
  } while (std::next_permutation(revs.begin(), revs.end(),
                                 [](const auto& x, const auto& y) { return x.first < y.first; }));
  // Six distinct ids give 6! = 720 orders. A smaller count would mean the loop had not covered
  // them all.
  EXPECT_EQ(orders, 720u);
}

}  // namespace merge_test
