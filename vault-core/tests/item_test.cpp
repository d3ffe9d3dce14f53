/*
 * Covers the rules for changing, limiting and reading items. Setting a field may move its old
 * value, with its old stamp, to the history and also normalises that history; removing one only
 * appends, so the order stays as it is until trim_history runs. The stamps are passed in
 * explicitly, which makes every result repeatable. The remaining tests cover what is derived from
 * field names and values, such as default kinds, section parts, the identity line and website
 * rules, along with audit ids.
 */
#include <gtest/gtest.h>

#include <string>

#include "vault_core/item.hpp"
#include "vault_core/urls.hpp"

namespace item_test {

using namespace vault_core;
using item::Kind;

namespace {

Stamp st(std::uint64_t ms, std::uint32_t c = 0, std::string d = "dev") { return Stamp{ms, c, std::move(d)}; }

HistoryEntry he(std::string field, std::string_view v, Stamp s) {
  return HistoryEntry{std::move(field), SecureString(v), std::move(s)};
}

}  // namespace

// Time decides first, then the counter, then the device, so 1,9,z comes before 2,0,a. As an
// unsigned byte 0xc3 is 195, above the 97 of a; as a signed one it would be negative and sort
// first.
TEST(Stamp, OrdersByTimeCounterThenDeviceBytes) {
  EXPECT_LT(st(1, 9, "z"), st(2, 0, "a"));
  EXPECT_LT(st(1, 1, "z"), st(1, 2, "a"));
  EXPECT_LT(st(1, 1, "a"), st(1, 1, "b"));
  // Device ids compare as unsigned bytes.
  EXPECT_LT(st(1, 1, "a"), st(1, 1, "\xc3\xa9"));
  EXPECT_NE(st(1, 1, "a"), st(1, 1, "b"));
}

TEST(ItemSet, SameValueAndKindKeepsStampButNormalisesHistory) {
  Item it;
  it.set("user", "ann", std::nullopt, st(1));
  // Assigning the history directly puts in an exact duplicate. The next set changes neither value
  // nor kind, so the field keeps stamp 1, yet the history still shrinks to one entry.
  it.history = {he("x", "1", st(1)), he("x", "1", st(1))};
  it.set("user", "ann", FieldKind::Text, st(5));
  EXPECT_EQ(it.fields.at("user").s, st(1));
  EXPECT_EQ(it.history.size(), 1u);
}

TEST(ItemSet, HistoryRules) {
  struct Case {
    const char* what;
    std::string name;
    FieldKind old_kind;
    std::string old_value;
    std::string new_value;
    std::optional<FieldKind> new_kind;
    bool history;
  };
  // The old value is kept if it isn't empty, the value really changes, and the field is secret or
  // named password. The entry has the old stamp: token going from a to b leaves a with stamp 1. A
  // change of kind alone adds no entry but still moves the field to stamp 2.
  const Case cases[] = {
      {"secret, empty old value", "pin", FieldKind::Secret, "", "1234", std::nullopt, false},
      {"secret set to empty", "pin", FieldKind::Secret, "1234", "", std::nullopt, true},
      {"secret changed", "token", FieldKind::Secret, "a", "b", FieldKind::Secret, true},
      {"text field named password", "password", FieldKind::Text, "old", "new", FieldKind::Text, true},
      {"plain text changed", "user", FieldKind::Text, "old", "new", std::nullopt, false},
      {"kind change alone", "token", FieldKind::Secret, "a", "a", FieldKind::Text, false},
  };
  for (const auto& c : cases) {
    Item it;
    it.set(c.name, c.old_value, c.old_kind, st(1));
    it.set(c.name, c.new_value, c.new_kind, st(2));
    const auto& f = it.fields.at(c.name);
    EXPECT_EQ(f.v.view(), c.new_value) << c.what;
    EXPECT_EQ(f.s, st(2)) << c.what;
    if (c.history) {
      ASSERT_EQ(it.history.size(), 1u) << c.what;
      EXPECT_EQ(it.history[0], he(c.name, c.old_value, st(1))) << c.what;
    } else {
      EXPECT_TRUE(it.history.empty()) << c.what;
    }
  }
}

TEST(ItemSet, DefaultKindComesFromName) {
  Item it;
  it.set("password", "p", std::nullopt, st(1));
  it.set("section:Bank:value", "v", std::nullopt, st(1));
  it.set("password2", "p", std::nullopt, st(1));
  EXPECT_EQ(it.fields.at("password").k, FieldKind::Secret);
  EXPECT_EQ(it.fields.at("section:Bank:value").k, FieldKind::Secret);
  EXPECT_EQ(it.fields.at("password2").k, FieldKind::Text);
}

TEST(ItemRemove, OnlySecretKindLeavesHistoryAndNothingIsSorted) {
  Item it;
  it.set("password", "text-kind", FieldKind::Text, st(1));
  it.set("api", "k1", FieldKind::Secret, st(2));
  it.set("blank", "", FieldKind::Secret, st(2));
  // The older entry stands first, the reverse of what trim_history gives. Of the four removals
  // below only api adds an entry: password has the text kind, which counts in remove although set
  // would keep its value, blank is empty, and absent doesn't exist. That makes 2 + 1 = 3.
  it.history = {he("z", "1", st(1)), he("a", "1", st(9))};
  it.remove("password");
  it.remove("blank");
  it.remove("absent");
  it.remove("api");
  ASSERT_EQ(it.history.size(), 3u);
  EXPECT_EQ(it.history[0].field, "z");  // untouched order, appended last
  EXPECT_EQ(it.history[2], he("api", "k1", st(2)));
  EXPECT_TRUE(it.fields.empty());
  it.trim_history();
  EXPECT_EQ(it.history[0].field, "a");
}

TEST(ItemTrimHistory, KeepsFiftyNewestPerFieldInStampOrder) {
  Item it;
  for (std::uint64_t i = 0; i < 51; ++i) it.history.push_back(he("pw", "v" + std::to_string(i), st(100 + i)));
  it.history.push_back(he("pin", "old", st(1)));
  it.history.push_back(he("pin", "old", st(1)));           // exact duplicate
  it.history.push_back(he("pin", "old", st(1, 0, "dev2")));  // differs in device only
  it.history.push_back(he("b", "x", st(500)));             // equal stamps: field, then value
  it.history.push_back(he("a", "y", st(500)));
  it.history.push_back(he("a", "x", st(500)));
  it.trim_history();

  std::size_t pw = 0;
  for (const auto& e : it.history) pw += e.field == "pw" ? 1 : 0;
  EXPECT_EQ(pw, 50u);
  for (const auto& e : it.history) EXPECT_NE(e.v.view(), "v0");  // the oldest went
  // 50 of the 51 pw entries, 2 of the 3 pin entries and all 3 at stamp 500 make 55. Newest first
  // puts v50 at index 3 and v1 at 52; then dev2 precedes dev, because the greater device id ranks
  // as newer.
  ASSERT_EQ(it.history.size(), 55u);
  EXPECT_EQ(it.history[0], he("a", "x", st(500)));
  EXPECT_EQ(it.history[1], he("a", "y", st(500)));
  EXPECT_EQ(it.history[2], he("b", "x", st(500)));
  EXPECT_EQ(it.history[3].v.view(), "v50");
  EXPECT_EQ(it.history[53], he("pin", "old", st(1, 0, "dev2")));
  EXPECT_EQ(it.history[54], he("pin", "old", st(1)));
}

TEST(ItemValidate, LimitsAndTexts) {
  auto many = [](std::size_t n) {
    Item it;
    for (std::size_t i = 0; i < n; ++i) it.fields["f" + std::to_string(1000 + i)] = Field{};
    return it;
  };
  auto one = [](std::string name, std::size_t value_size) {
    Item it;
    it.fields[std::move(name)] = Field{SecureString(std::string(value_size, 'x')), FieldKind::Text, {}};
    return it;
  };
  // The limits themselves are allowed: 100 fields, a name of 200 bytes and a value of 65536. One
  // more of any of these fails below, as does an empty name.
  EXPECT_TRUE(many(100).validate());
  EXPECT_TRUE(one(std::string(200, 'n'), 65536).validate());

  const std::pair<Item, std::string> bad[] = {
      {many(101), "too many fields"},
      {one(std::string(201, 'n'), 1), "bad field name"},
      {one("", 1), "bad field name"},
      {one("notes", 65537), "field notes is too large"},
  };
  for (const auto& [it, detail] : bad) {
    auto r = it.validate();
    ASSERT_FALSE(r) << detail;
    EXPECT_EQ(r.error(), Error::invalid(detail));
    EXPECT_EQ(r.error().text(), "Invalid vault data: " + detail);
  }
  // The first failing field in name order decides.
  Item it = one("b", 65537);
  // The empty name sorts before b, so it is the one reported, although b is too large as well.
  it.fields[""] = Field{};
  EXPECT_EQ(it.validate().error().detail(), "bad field name");
}

TEST(Sections, Split) {
  using P = std::optional<std::pair<std::string_view, std::string_view>>;
  // The first colon after the prefix ends the section name and later ones belong to the rest, so
  // a:b:c splits into a and b:c. An empty part on either side gives no result, and the prefix is
  // case-sensitive.
  const std::pair<const char*, P> cases[] = {
      {"section:a:b:c", P{{"a", "b:c"}}},
      {"section:Bank:value", P{{"Bank", "value"}}},
      {"section::x", std::nullopt},
      {"section:a:", std::nullopt},
      {"section:a", std::nullopt},
      {"Section:a:b", std::nullopt},
      {"title", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(sections::split(name), want) << name;
}

TEST(DefaultKind, ByName) {
  // Names inside a section follow their own rules: password is plain text there but secret at the
  // top level. Case matters, so Password is plain text too.
  const std::pair<const char*, FieldKind> cases[] = {
      {"section:s:value", FieldKind::Secret}, {"section:s:notes", FieldKind::Notes},
      {"section:s:password", FieldKind::Text}, {"cvv", FieldKind::Secret},
      {"accountNumber", FieldKind::Secret},   {"Password", FieldKind::Text},
      {"urls", FieldKind::Url},               {"totp", FieldKind::Totp},
      {"notes", FieldKind::Notes},            {"title", FieldKind::Text},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(item::default_kind_for(name), want) << name;
}

TEST(IdentityLine, Cases) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> want;
  };
  // A non-blank fullName wins over givenName and keeps its outer spaces before the comma. Blank
  // includes U+00A0 and U+3000, and when no part is left the result is nullopt, not empty text.
  const Case cases[] = {
      {{{"city", " Bern "}}, "Bern"},
      {{{"fullName", "  "}, {"givenName", " Ann "}}, "Ann"},
      {{{"givenName", "Ann"}, {"familyName", "Lee"}, {"city", "Oslo"}}, "Ann Lee, Oslo"},
      {{{"familyName", " Lee"}}, "Lee"},
      {{{"fullName", " Ann Lee "}, {"givenName", "X"}, {"city", "Rome"}}, " Ann Lee , Rome"},
      {{{"fullName", "\u00a0"}, {"city", "\u3000"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Item it;
    for (const auto& [k, v] : c.fields) it.set(k, v, std::nullopt, st(1));
    EXPECT_EQ(item::identity_line(it), c.want);
  }
}

TEST(Audit, ItemIdAndMembership) {
  const std::string id = audit::item_id("vault-1", "device-1", 20000);
  // 20000 is 0x4e20, padded to eight digits after the 24 characters that depend on vault and
  // device. 0x100000000 needs nine digits, so that id has 24 + 1 + 9 = 34 characters.
  EXPECT_EQ(id, "e0ef8524058b97b4acb23240-00004e20");
  EXPECT_EQ(audit::item_id("vault-1", "device-1", 0x1'0000'0000ULL).size(), 34u);
  EXPECT_TRUE(audit::is_of(id, "vault-1", "device-1"));
  // The part after the dash needn't be hex. What counts is the first 24 characters, the dash and a
  // total length of 33, so an id cut to 32 or extended to 34 is refused.
  EXPECT_TRUE(audit::is_of("e0ef8524058b97b4acb23240-zzzzzzzz", "vault-1", "device-1"));
  EXPECT_FALSE(audit::is_of(id, "vault-1", "device-2"));
  EXPECT_FALSE(audit::is_of(id.substr(0, 32), "vault-1", "device-1"));
  EXPECT_FALSE(audit::is_of(id + "0", "vault-1", "device-1"));
  EXPECT_FALSE(audit::is_of("e0ef8524058b97b4acb23240_00004e20", "vault-1", "device-1"));
}

TEST(Kinds, Texts) {
  EXPECT_EQ(item::kind_from_text("recoveryCodes"), Kind::RecoveryCodes);
  EXPECT_EQ(item::kind_from_text("audit"), Kind::Audit);
  for (const char* t : {"vault", "Login", "unknown", ""}) EXPECT_EQ(item::kind_from_text(t), Kind::Unknown) << t;
  EXPECT_EQ(item::kind_text(Kind::Unknown), "unknown");
  EXPECT_EQ(item::kind_text(Kind::BankAccount), "bankAccount");
  EXPECT_EQ(item::field_kind_from_text("notes"), FieldKind::Notes);
  // Unlike kind_from_text, which falls back to Unknown, this gives nullopt for a text it doesn't
  // know, so the caller has to handle that case.
  EXPECT_EQ(item::field_kind_from_text("password"), std::nullopt);
}

TEST(ItemAccess, GetAndTitle) {
  Item it;
  EXPECT_EQ(it.title(), "");
  EXPECT_EQ(it.get("title"), std::nullopt);
  it.set("title", "Mail", std::nullopt, st(1));
  EXPECT_EQ(it.title(), "Mail");
  EXPECT_EQ(it.get("title"), "Mail");
}

TEST(ItemAccess, WebsiteRules) {
  Item it;
  EXPECT_TRUE(it.urls().empty());
  EXPECT_TRUE(it.url_rules().empty());
  // Lines may end in \r\n or \n, and blank lines and outer spaces are dropped, so these four lines
  // give three rules. A leading regex or host picks the match, a line without one means Domain,
  // and urls() returns the pattern without that word.
  it.set("urls", "example.com\r\nregex ^https://a\n\n  host b.example \n", std::nullopt, st(1));
  EXPECT_EQ(it.urls(), (std::vector<std::string>{"example.com", "^https://a", "b.example"}));
  const auto rules = it.url_rules();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0], (urls::Rule{urls::Match::Domain, "example.com"}));
  EXPECT_EQ(rules[1], (urls::Rule{urls::Match::Regex, "^https://a"}));
  EXPECT_EQ(rules[2], (urls::Rule{urls::Match::Host, "b.example"}));
}

}  // namespace item_test
