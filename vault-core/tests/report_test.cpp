/*
 * Checks the report functions: security findings, duplicate logins, the revision timeline, section
 * fields, merging entries, and turning fields into environment variables and dotenv text. Most
 * tests build items in memory with make(), hand pointers to them to one report function and
 * compare the whole result, including its order. The reports keep looking at those items through
 * the pointers, so the containers that own them must keep them in place. The last test is
 * different: it writes the dotenv text to a file and lets a real bash read it.
 */
#include "vault_core/report.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vault_core/generator.hpp"

namespace report_test {

using namespace vault_core;
using report::EventKind;
using report::Finding;
using report::FindingLevel;

namespace {

// Times are in milliseconds. The fixed kNow keeps password ages independent of the clock.
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kNow = 1'800'000'000'000;

// Order is time, counter, device. With the defaults, two stamps of the same time are equal.
Stamp st(std::uint64_t ms, std::uint32_t c = 0, std::string d = "dev") { return Stamp{ms, c, std::move(d)}; }

// Puts the same stamp on each field and takes the field's kind from its name. Tests that need
// another stamp or kind change the field afterwards.
Item make(item::Kind kind, std::map<std::string, std::string> fields, const Stamp& s = st(1)) {
  Item it;
  it.kind = kind;
  for (const auto& [k, v] : fields) it.fields.emplace(k, Field{SecureString(v), item::default_kind_for(k), s});
  return it;
}

// Passwords whose estimated strength is exactly `bits`.
std::string password_of_strength(std::uint32_t bits) {
  // Tries slices of this pool, shortest first, and lengthens each by repeating its own start:
  // "abc", "abca", "abcab". The strength is thus found by search, and the tests need not know how
  // the estimate is made.
  static const std::string kPool = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#%&";
  for (std::size_t distinct = 1; distinct < 40; ++distinct) {
    for (std::size_t start = 0; start + distinct <= kPool.size(); ++start) {
      std::string s = kPool.substr(start, distinct);
      for (std::size_t extra = 0; extra <= distinct; ++extra) {
        if (generator::estimate_bits(s) == bits) return s;
        s.push_back(s[extra]);
      }
    }
  }
  // An empty result means that no candidate had the wanted strength; the caller asserts against
  // it.
  return {};
}

// Owns the items and the entries that point at them. It must be a deque: push_back there leaves
// references to older elements valid, while a growing vector would move the items and leave the
// pointers dangling. A copied Fixture would still point into the first one.
struct Fixture {
  std::deque<Item> items;
  std::vector<report::Entry> entries;
  void add(std::string vault, std::string id, Item it, std::optional<std::uint64_t> pw_time = std::nullopt,
           bool deleted = false) {
    items.push_back(std::move(it));
    entries.push_back(report::Entry{pw_time, std::move(vault), std::move(id), &items.back(), deleted});
  }
};

}  // namespace

// The entries sit on both sides of each limit, so the list of findings shows where the limits lie:
// 49 bits is weak and 50 is not, 730 days is old and ten seconds less is not.
TEST(ReportSecurity, FindingsOverASmallVault) {
  const std::string weak = password_of_strength(49);
  const std::string strong = password_of_strength(50);
  ASSERT_FALSE(weak.empty());
  ASSERT_FALSE(strong.empty());
  const std::string shared = "Correct-Horse-Battery-Staple-91";
  Fixture f;
  f.add("v1", "weak", make(item::Kind::Login, {{"password", weak}, {"totp", "JBFHX9CSUMMI2IFV"}}), kNow);
  // A totp field that is present but empty still counts as present: this entry has no NoTotp
  // finding.
  f.add("v1", "fifty", make(item::Kind::Login, {{"password", strong}, {"totp", ""}}), kNow);
  f.add("v1", "r1", make(item::Kind::Login, {{"password", shared}, {"totp", "x"}}), kNow - 730 * kDay);
  f.add("v2", "r2", make(item::Kind::Login, {{"password", shared}, {"totp", "x"}}), kNow - 730 * kDay + 10'000);
  // A password time in the future must not count as old; an unsigned subtraction would wrap to a
  // huge age.
  f.add("v1", "r3", make(item::Kind::Login, {{"password", shared}}), kNow + 5 * kDay);
  // Deleted entries are left out of the count too, so the shared password is "used by 3 entries"
  // and not 4.
  f.add("v1", "r4-deleted", make(item::Kind::Login, {{"password", shared}}), kNow - 9000 * kDay, true);
  // Without a password, or with an empty one, an entry gives no finding at all, not even for the
  // missing totp.
  f.add("v1", "nopass", make(item::Kind::Login, {{"username", "me"}}), kNow - 9000 * kDay);
  f.add("v1", "emptypass", make(item::Kind::Login, {{"password", ""}}), kNow - 9000 * kDay);
  f.add("v1", "note", make(item::Kind::Note, {{"password", "a"}}), kNow - 9000 * kDay);

  const auto found = report::security(f.entries, kNow, 730, true);
  const std::string r3 = "used by 3 entries";
  // Findings follow the order of the entries, and within one entry reuse comes before age. The
  // reuse count spans both vaults.
  const std::vector<Finding> want = {
      {"v1", "weak", "about 49 bits", FindingLevel::Weak},
      {"v1", "r1", r3, FindingLevel::Reused},
      {"v1", "r1", "730 days old", FindingLevel::Old},
      {"v2", "r2", r3, FindingLevel::Reused},
      {"v1", "r3", r3, FindingLevel::Reused},
      {"v1", "r3", "", FindingLevel::NoTotp},
  };
  EXPECT_EQ(found, want);

  // Without the optional checks only weak and reused remain.
  const auto basic = report::security(f.entries, kNow, std::nullopt, false);
  // One weak entry and three that share a password make four; the age and totp findings are gone.
  EXPECT_EQ(basic.size(), 4u);
  for (const auto& x : basic) EXPECT_TRUE(x.level == FindingLevel::Weak || x.level == FindingLevel::Reused);
  EXPECT_EQ(report::level_text(FindingLevel::NoTotp), "noTotp");
}

TEST(ReportDuplicates, GroupsBySiteAndUserWithinOneVault) {
  Fixture f;
  f.add("v1", "b", make(item::Kind::Login, {{"username", "  Alice@Example.com "}, {"urls", "https://www.example.com/login\nshop.test"}}));
  f.add("v1", "a", make(item::Kind::Login, {{"username", "alice@example.COM"}, {"urls", "host example.com\nshop.test"}}));
  // Same pair in another vault: no group across vaults.
  f.add("v2", "c", make(item::Kind::Login, {{"username", "alice@example.com"}, {"urls", "example.com"}}));
  // Regex rules, empty names, deleted entries and other kinds take no part.
  f.add("v2", "d", make(item::Kind::Login, {{"username", "alice@example.com"}, {"urls", "regex example\\.com"}}));
  // A name of blanks only is treated as empty.
  f.add("v1", "e", make(item::Kind::Login, {{"username", "   "}, {"urls", "example.com"}}));
  // The password time is passed explicitly only to reach the deleted flag after it.
  f.add("v1", "f", make(item::Kind::Login, {{"username", "alice@example.com"}, {"urls", "example.com"}}), std::nullopt, true);
  f.add("v1", "g", make(item::Kind::Note, {{"username", "alice@example.com"}, {"urls", "example.com"}}));
  // Unicode case folding of the user name.
  f.add("v3", "x", make(item::Kind::Login, {{"username", "ÉLODIE"}, {"urls", "site.test"}}));
  f.add("v3", "y", make(item::Kind::Login, {{"username", "élodie"}, {"urls", "https://site.test/"}}));

  const auto groups = report::duplicates(f.entries);
  // Entries come out sorted by id, "a" before "b", although "b" was added first.
  const std::vector<report::DuplicateGroup> want = {
      {{"v1", "a"}, {"v1", "b"}},  // shares two sites, reported once
      {{"v3", "x"}, {"v3", "y"}},
  };
  EXPECT_EQ(groups, want);
}

// Builds a chain of revisions, each meant to show one kind of event, and passes them out of order
// to show that the timeline sorts.
TEST(ReportTimeline, KindsChangesAndOrder) {
  using sealed::Payload;
  // The revisions below point into this map, whose elements stay in place when more are added.
  std::map<std::string, Payload> store;
  auto payload = [](std::vector<std::string> parents, Stamp s, bool deleted, Item it) {
    Payload p;
    p.parents = std::move(parents);
    p.stamp = std::move(s);
    p.deleted = deleted;
    p.item = std::move(it);
    return p;
  };
  // created: every field stamped by it.
  store["r1"] = payload({}, st(100), false, make(item::Kind::Login, {{"title", "A"}, {"password", "x"}}, st(100)));
  // changed: one field restamped, one removed.
  Item i2 = make(item::Kind::Login, {{"title", "A"}}, st(100));
  i2.fields.emplace("username", Field{SecureString("me"), FieldKind::Text, st(200)});
  store["r2"] = payload({"r1"}, st(200), false, i2);
  store["r3"] = payload({"r2"}, st(300), true, i2);               // deleted
  // Parent and revision are both deleted, so this is a plain change; Deleted needs a parent that
  // was not.
  store["r4"] = payload({"r3"}, st(400), true, i2);               // edit of a deleted item
  store["r5"] = payload({"r4"}, st(500), false, i2);              // restored
  // Two parents make it a merge, whatever its fields are.
  store["r6"] = payload({"r5", "r2"}, st(600), false, i2);        // merged
  store["r7"] = payload({"gone"}, st(600), false, make(item::Kind::Login, {}));  // parent unknown
  store["r0"] = payload({"r6"}, st(600), true, i2);               // same time as r6/r7, sorts first

  // Listed from r7 down to r1, with r0 last, so the input order is of no help to the sort.
  std::vector<report::Revision> revs;
  for (const char* id : {"r7", "r6", "r5", "r4", "r3", "r2", "r1", "r0"}) revs.push_back({id, "dev-" + std::string(id), &store[id]});
  // Gives null for a revision that is not in the store, such as the parent "gone" of r7.
  const auto lookup = [&](std::string_view rev) -> const Payload* {
    const auto it = store.find(std::string(rev));
    return it == store.end() ? nullptr : &it->second;
  };
  const auto events = report::timeline(revs, lookup);
  ASSERT_EQ(events.size(), 8u);
  std::vector<std::string> order;
  for (const auto& e : events) order.push_back(e.rev);
  // Sorted by time, then by revision id: r0, r6 and r7 share time 600, so r0 comes before its own
  // parent r6.
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5", "r0", "r6", "r7"}));

  std::map<std::string, report::Event> by;
  for (const auto& e : events) by[e.rev] = e;
  EXPECT_EQ(by["r1"].kind, EventKind::Created);
  EXPECT_EQ(by["r1"].changed, (std::vector<std::string>{"password", "title"}));
  // The device is the one named in the Revision, not the "dev" in the payload's stamp.
  EXPECT_EQ(by["r1"].device, "dev-r1");
  EXPECT_EQ(by["r1"].at, 100u);
  EXPECT_EQ(by["r2"].kind, EventKind::Changed);
  EXPECT_EQ(by["r2"].changed, (std::vector<std::string>{"username"}));
  EXPECT_EQ(by["r2"].removed, (std::vector<std::string>{"password"}));
  EXPECT_EQ(by["r3"].kind, EventKind::Deleted);
  EXPECT_EQ(by["r4"].kind, EventKind::Changed);
  EXPECT_EQ(by["r5"].kind, EventKind::Restored);
  EXPECT_EQ(by["r6"].kind, EventKind::Merged);
  // A revision with an unknown parent is Changed, not Created. With nothing to compare against, no
  // field can be listed as removed.
  EXPECT_EQ(by["r7"].kind, EventKind::Changed);
  EXPECT_TRUE(by["r7"].removed.empty());
  EXPECT_EQ(by["r0"].kind, EventKind::Deleted);
}

// Names have the form section:name:field. An empty section name or a missing field part keeps a
// field out of the result, as does a name without the prefix.
TEST(ReportSections, SplitsSectionFields) {
  const Item it = make(item::Kind::ApiKey, {{"section:prod:value", "k1"},
                                            {"section:prod:host", "api.test"},
                                            {"section:dev:value", "k2"},
                                            {"section::x", "no section"},
                                            {"section:only", "unsplittable"},
                                            {"title", "Keys"}});
  const auto sections = report::sections_of(it);
  ASSERT_EQ(sections.size(), 2u);
  // Sections come out sorted by name. Each maps a field name to a pair of value and kind.
  EXPECT_EQ(sections[0].first, "dev");
  EXPECT_EQ(sections[1].first, "prod");
  ASSERT_EQ(sections[1].second.size(), 2u);
  EXPECT_EQ(sections[1].second.at("value").first.view(), "k1");
  EXPECT_EQ(sections[1].second.at("value").second, FieldKind::Secret);
  EXPECT_EQ(sections[1].second.at("host").first.view(), "api.test");
}

TEST(ReportMerge, ChosenKeptAndFirstSources) {
  Item keep = make(item::Kind::Login, {{"title", "Bank"}, {"password", "new"}, {"urls", "bank.test\nhost login.bank.test"}}, st(10));
  // This entry does not appear in the expected history: the result holds only what the merge adds
  // to the kept item.
  keep.history.push_back({"password", SecureString("ancient"), st(1)});
  Item other = make(item::Kind::Login,
                    {{"title", "Bank (old)"}, {"password", "old"}, {"username", "me"}, {"urls", "bank.test\nexact https://x.test/"},
                     {"totp", "otp-old"}, {"website", "w"}},
                    st(5));
  // Overrides the kind that make() chose. "w" and "w2" differ, so website would show up in the
  // history if url fields were kept there.
  other.fields["website"].k = FieldKind::Url;
  other.history.push_back({"password", SecureString("older"), st(2)});
  Item third = make(item::Kind::Login, {{"title", ""}, {"totp", "otp-3"}, {"website", "w2"}}, st(7));
  third.fields["website"].k = FieldKind::Url;

  // The kept item is second on purpose, so that preferring it can be told apart from taking the
  // first entry.
  const std::vector<std::pair<std::string, const Item*>> entries = {{"o", &other}, {"k", &keep}, {"t", &third}};
  // title: chosen from "o"; username: chosen from "t", which lacks it, so the kept item (also lacking) then the first.
  const std::map<std::string, std::string> choice = {{"title", "o"}, {"username", "t"}};
  const auto m = report::merge_fields("k", entries, choice);

  EXPECT_EQ(m.fields.at("title").first.view(), "Bank (old)");
  // With no choice made, the kept item's value wins. It has no totp, so that comes from the first
  // entry that does, "otp-old" and not "otp-3".
  EXPECT_EQ(m.fields.at("password").first.view(), "new");
  EXPECT_EQ(m.fields.at("password").second, FieldKind::Secret);
  EXPECT_EQ(m.fields.at("username").first.view(), "me");
  EXPECT_EQ(m.fields.at("totp").first.view(), "otp-old");
  // Address rules are joined line by line: the kept item's lines first, then new ones from the
  // others. bank.test is in both and appears once.
  EXPECT_EQ(m.fields.at("urls").first.view(), "bank.test\nhost login.bank.test\nexact https://x.test/");
  EXPECT_EQ(m.fields.at("urls").second, FieldKind::Url);

  // Values that lost come first, with the stamp of the field they came from; the history of the
  // other entries follows.
  const std::vector<HistoryEntry> want = {
      {"password", SecureString("old"), st(5)},   // secret differing from the source
      {"title", SecureString("Bank"), st(10)},    // text differing from the chosen one
      // totp and url fields of other names keep no history; empty titles neither.
      {"password", SecureString("older"), st(2)},  // whole history of the other entries
  };
  EXPECT_EQ(m.history, want);

  // No kept entry and no rules: "urls" is left out.
  const Item bare = make(item::Kind::Login, {{"urls", "   "}});
  const auto m2 = report::merge_fields("none", {{"b", &bare}}, {});
  EXPECT_FALSE(m2.fields.contains("urls"));
}

TEST(ReportEnv, VarNames) {
  // Letters become upper case, each run of other characters becomes one underscore, and
  // underscores at the ends are dropped. Only then is KEY_ put before an empty name or a leading
  // digit, so "_9lives" becomes KEY_9LIVES. In "größe" the bytes of ö and ß form one run, which
  // gives GR_E.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"api-key.beta", "API_KEY_BETA"}, {"2fa", "KEY_2FA"}, {"__x__", "X"},   {"", "KEY_"},
      {"--", "KEY_"},                   {"dbPassword", "DBPASSWORD"}, {"a  b", "A_B"}, {"größe", "GR_E"},
      {"_9lives", "KEY_9LIVES"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(report::var_name(in), out) << in;
}

TEST(ReportEnv, Follow) {
  std::map<std::pair<std::string, std::string>, Item> items;
  // A ref field holds "vault/item" and stands in for the value of its section, which was moved to
  // another entry. The four refs are one that works, one without a slash, one to a missing item
  // and one to an item without a key.
  items[{"v", "env"}] = make(item::Kind::Env, {{"section:db:ref", "v2/key"}, {"section:bad:ref", "noslash"},
                                               {"section:gone:ref", "v2/missing"}, {"section:empty:ref", "v2/blank"},
                                               {"plain", "p"}});
  items[{"v2", "key"}] = make(item::Kind::ApiKey, {{"apiKey", "sk-123"}});
  items[{"v2", "blank"}] = make(item::Kind::ApiKey, {{"title", "t"}});
  const report::ItemLookup lookup = [&](std::string_view v, std::string_view id) -> const Item* {
    const auto it = items.find({std::string(v), std::string(id)});
    return it == items.end() ? nullptr : &it->second;
  };
  // Puts "=" before a value, so a value and an error text cannot be confused in the comparisons
  // below.
  auto follow = [&](std::string vault, std::string field) {
    const auto r = report::follow(EnvRef{std::move(vault), "env", std::move(field)}, lookup);
    return r ? "=" + std::string(r->view()) : r.error();
  };
  EXPECT_EQ(follow("v", "plain"), "=p");
  // The section has no value field, so its ref leads to v2/key and the apiKey there is returned.
  EXPECT_EQ(follow("v", "section:db:value"), "=sk-123");
  EXPECT_EQ(follow("v", "section:bad:value"), "a moved key's link is broken");
  EXPECT_EQ(follow("v", "section:gone:value"), "the key was moved to an entry that is gone");
  EXPECT_EQ(follow("v", "section:empty:value"), "the moved key has no value");
  EXPECT_EQ(follow("v", "section:none:value"), "the field section:none:value is gone");
  // Only the value of a section is looked up through ref; another missing field is simply gone.
  EXPECT_EQ(follow("v", "section:db:host"), "the field section:db:host is gone");
  EXPECT_EQ(follow("nope", "plain"), "the entry it points at is gone");
}

// Names must be 1 to 100 characters and start with neither a digit nor a lower-case letter in
// these cases; other pairs are dropped without a word. The 100-character name stays and the
// 101-character one goes.
TEST(ReportDotenv, QuotingAndSkippedNames) {
  const std::vector<std::pair<std::string, SecureString>> pairs = {
      {"PLAIN", SecureString("a $HOME `x` \\ \"q\"")},
      {"QUOTE", SecureString("it's $(x) `y` \\ \"z\"")},
      {"LINES", SecureString("one\ntwo")},
      {"1BAD", SecureString("x")},
      {"lower", SecureString("x")},
      {std::string(101, 'A'), SecureString("x")},
      {"", SecureString("x")},
      {std::string(100, 'B'), SecureString("")},
  };
  const SecureString text = report::dotenv(pairs);
  // A value is put in single quotes as it is, unless it holds a single quote or a line feed. Then
  // it goes in double quotes, with $, backtick, backslash and double quote escaped and the line
  // feed written as \n.
  const std::string want = "PLAIN='a $HOME `x` \\ \"q\"'\n"
                           "QUOTE=\"it's \\$(x) \\`y\\` \\\\ \\\"z\\\"\"\n"
                           "LINES=\"one\\ntwo\"\n" +
                           std::string(100, 'B') + "=''\n";
  EXPECT_EQ(text.view(), want);
  EXPECT_TRUE(report::dotenv({}).empty());
}

// Sourcing the text in a shell sets exactly the values and runs nothing.
TEST(ReportDotenv, SourcingInBashIsSafe) {
  // The process id keeps test runs that go on at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / ("telvar-dotenv-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The values below try to create this file. If it exists at the end, the shell ran part of a
  // value.
  const std::string canary = (dir / "ran").string();
  // Most attempts come both without and with a single quote, because that quote decides which of
  // the two quoting styles dotenv uses.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"A", "plain value"},
      {"B", "$(touch " + canary + ")"},
      {"C", "it's $(touch " + canary + ")"},
      {"D", "it's `touch " + canary + "`"},
      {"E", "it's \\\" ; touch " + canary + " ; echo \""},
      {"F", "it's ${HOME} $HOME \\$HOME"},
      {"G", "' ; touch " + canary + " ; '"},
      {"H", "ends with backslash \\"},
      {"I", "it's \\"},
      {"J", "tab\there and ! bang"},
      {"K", "line one\nline two $(touch " + canary + ")"},
  };
  std::vector<std::pair<std::string, SecureString>> pairs;
  for (const auto& [k, v] : values) pairs.emplace_back(k, SecureString(v));
  const SecureString text = report::dotenv(pairs);
  const auto env_file = dir / "x.env";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // bash reads it.
  std::ofstream(env_file) << text.view();

  // Print each variable NUL-separated after sourcing.
  std::string script = "set -e; . '" + env_file.string() + "'; printf '%s\\0'";
  for (const auto& [k, v] : values) script += " \"$" + k + "\"";
  // popen hands the command to a shell of its own, so the script is wrapped in single quotes and
  // each quote inside it becomes '\''.
  const std::string cmd = "bash -c '" + [&] {
    std::string q;
    for (char c : script) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q;
  }() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // With set -e, a failure while reading the file ends bash with a non-zero status, and the dotenv
  // text is printed.
  ASSERT_EQ(pclose(p), 0) << text.view();

  std::vector<std::string> got;
  // The output ends with a NUL, so each search finds one and the loop adds no empty last element.
  for (std::size_t at = 0; at < out.size();) {
    const auto end = out.find('\0', at);
    got.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(got.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string want = values[i].second;
    // A line feed travels as \n, the dotenv convention; a shell keeps it as typed.
    for (std::size_t at = 0; (at = want.find('\n', at)) != std::string::npos;) want.replace(at, 1, "\\n");
    EXPECT_EQ(got[i], want) << values[i].first;
  }
  // Matching values alone would not show that nothing ran; the absent file does.
  EXPECT_FALSE(std::filesystem::exists(canary));
  std::filesystem::remove_all(dir);
}

}  // namespace report_test
