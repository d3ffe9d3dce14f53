/*
 * Pins the JSON text of a DeviceFile in both directions and the wording of the reader's errors.
 * Two hand-built values are compared with golden files, and most other inputs are the minimal
 * golden text with one piece swapped out, so whatever changes in the result comes from that piece.
 * Inputs that should read are often written out again and compared with the golden text, which
 * shows what the reader drops and what the writer fills in. The positional array form is built
 * separately from parsed parts of the same fixture.
 */
#include "vault/records/device_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace records_device_file_test {

namespace {
using namespace vault::records;

// Opened in binary so the bytes compare exactly, with no newline translation. A file that cannot
// be opened gives an empty string, which then fails the comparisons.
std::string fixture(const char* name) {
  std::ifstream in(std::string(VAULT_SOURCE_DIR) + "/src/tests/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

vault_core::Bytes b(std::string_view s) { return vault_core::Bytes(s.begin(), s.end()); }

// Leaves unlock, grants, key and counters at their defaults, so the golden text also fixes what
// those defaults look like when written.
DeviceFile minimal_file() {
  DeviceFile f;
  f.account.v = 1;
  f.account.accountId = "acct-1";
  // In order: algorithm, mKib, t, p and a 16-byte salt. 131072 KiB is 128 MiB.
  f.account.kdf = {"argon2id-v13", 131072, 3, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
  f.account.keysetCt = b("keyset");
  f.account.signPub = b("sign");
  f.account.kemPub = b("kem");
  f.deviceId = "dev-1";
  // The label mixes what a JSON writer has to treat differently: a control byte, quotes, a
  // two-byte UTF-8 letter, a slash and a backslash. The hex escape \x01 ends before the "s"
  // because "s" is not a hex digit.
  f.record = {"dev-1", "acct-1", "p256-sha256", {4, 1}, "Ann\x01s \"Mac\" \xc3\xa9/\\", "macos", 1765900000000ull,
              b("cert"), std::nullopt, std::nullopt, std::nullopt};
  return f;
}

DeviceFile full_file() {
  DeviceFile f = minimal_file();
  f.unlock = UnlockMode::Owner;
  f.grants = {{"v1", 0, "acct-1", "acct-1", b("wrap"), b("sig")}};
  f.key = {KeyForm::Kind::Software, "c2VhbGVk"};
  f.touchId = "dG91Y2g=";
  // The first count is 2^64 - 1, the largest u64. A reader or writer that went through a double
  // would round it to 2^64 and the comparison would fail.
  f.counters = {{"v2", 18446744073709551615ull}, {"v1", 4}};
  f.metas["v1"] = {"v1", 2, "Private", false, 0, b("meta"), "acct-1", b("sig")};
  f.homeServer = "home";
  return f;
}

TEST(RecordsDeviceFile, GoldenFiles) {
  // Writing and reading are each held against the stored text. A plain round trip would still pass
  // if writer and reader shared the same mistake.
  EXPECT_EQ(write_device_file_json(minimal_file()), fixture("device_minimal.json"));
  EXPECT_EQ(write_device_file_json(full_file()), fixture("device_full.json"));
  EXPECT_EQ(*device_file_from_json(fixture("device_full.json")), full_file());
  EXPECT_EQ(*device_file_from_json(fixture("device_minimal.json")), minimal_file());
}

// The minimal fixture with one member's text replaced.
std::string with(std::string_view from, std::string_view to) {
  auto s = fixture("device_minimal.json");
  // Only the first match is replaced, so the pattern has to pick out the right member. The
  // deviceId line, for one, also occurs inside the record.
  const auto at = s.find(from);
  // A pattern that is not found is reported here, and then replace throws std::out_of_range for
  // npos, so a case cannot go on with the unchanged fixture.
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST(RecordsDeviceFile, DefaultsAndAbsentMembers) {
  // The pattern takes in the comma and the line break, so what remains is still well-formed JSON.
  const std::string bare = with("  \"unlock\": \"password\",\n", "");
  auto f = device_file_from_json(with("  \"grants\": [],\n", ""));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(write_device_file_json(*f), fixture("device_minimal.json"));
  // Takes counters away and adds nulls, an empty map and an unknown member in its place. Writing
  // the result gives the fixture again, so counters is written even when empty, while the other
  // members leave no trace.
  auto g = device_file_from_json(with("\"counters\": {}", "\"touchId\": null, \"homeServer\": null, \"metas\": {}, \"x\": [1]"));
  ASSERT_TRUE(g) << g.error();
  EXPECT_FALSE(g->touchId || g->homeServer);
  EXPECT_EQ(write_device_file_json(*g), fixture("device_minimal.json"));
  auto h = device_file_from_json(bare);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->unlock, UnlockMode::Password);
  EXPECT_EQ(write_device_file_json(*h), fixture("device_minimal.json"));
  // In a map the later of two equal keys wins. A repeated member of the struct itself is an error,
  // as the reader's error cases show with `v`.
  auto twice = device_file_from_json(with("\"counters\": {}", "\"counters\": {\"v\": 1, \"v\": 2}"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->counters.at("v"), 2u);
}

TEST(RecordsDeviceFile, ReaderErrors) {
  struct Case {
    std::string text;
    std::string error;  // without the position
  };
  // Null is refused where leaving the member out would be accepted. In the array form of a key the
  // first element is the kind and the lengths count what follows it: ["software"] gives length 0
  // where 1 is expected, and ["enclave", 1, 2] gives length 2 where 0 is expected. When several
  // members are absent the first in declared order is named, so a grant with just `vault` reports
  // `epoch`.
  const std::vector<Case> cases{
      {with("\"counters\": {}", "\"counters\": null"), "invalid type: null, expected a map"},
      {with("\"counters\": {}", "\"metas\": null"), "invalid type: null, expected a map"},
      {with("\"grants\": []", "\"grants\": null"), "invalid type: null, expected a sequence"},
      {with("\"counters\": {}", "\"counters\": {\"v\": -1}"), "invalid value: integer `-1`, expected u64"},
      {with("\"counters\": {}", "\"counters\": {\"v\": 1.5}"), "invalid type: floating point `1.5`, expected u64"},
      {with("\"counters\": {}", "\"counters\": {}, \"v\": 2"), "duplicate field `v`"},
      {with("  \"deviceId\": \"dev-1\",\n", ""), "missing field `deviceId`"},
      {with("\"unlock\": \"password\"", "\"unlock\": \"Owner\""), "unknown variant `Owner`, expected `password` or `owner`"},
      {with("\"unlock\": \"password\"", "\"unlock\": 1"), "expected value"},
      {with("\"grants\": []", "\"grants\": [{\"vault\": \"v\"}]"), "missing field `epoch`"},
      {with("\"kind\": \"enclave\"", "\"kind\": \"software\""), "missing field `sealed`"},
      {with("\"kind\": \"enclave\"", "\"kind\": \"hsm\""), "unknown variant `hsm`, expected `enclave` or `software`"},
      {with("\"kind\": \"enclave\"", "\"kind\": 1"), "invalid type: integer `1`, expected variant identifier"},
      {with("\"kind\": \"enclave\"", "\"kind\": \"enclave\", \"kind\": \"enclave\""), "duplicate field `kind`"},
      {with("\"kind\": \"enclave\"", "\"sealed\": \"a\""), "missing field `kind`"},
      {with("\"kind\": \"enclave\"", "\"kind\": \"software\", \"sealed\": 5"), "invalid type: integer `5`, expected a string"},
      {with("\"kind\": \"enclave\"", "\"kind\": \"software\", \"sealed\": \"a\", \"sealed\": \"b\""), "duplicate field `sealed`"},
      {with("\"key\": {\n    \"kind\": \"enclave\"\n  }", "\"key\": []"), "missing field `kind`"},
      {with("\"key\": {\n    \"kind\": \"enclave\"\n  }", "\"key\": [\"software\"]"),
       "invalid length 0, expected struct variant KeyForm::Software with 1 element"},
      {with("\"key\": {\n    \"kind\": \"enclave\"\n  }", "\"key\": [\"software\", \"a\", \"b\"]"),
       "invalid length 2, expected 1 element in sequence"},
      {with("\"key\": {\n    \"kind\": \"enclave\"\n  }", "\"key\": [\"enclave\", 1, 2]"),
       "invalid length 2, expected 0 elements in sequence"},
      {with("\"key\": {\n    \"kind\": \"enclave\"\n  }", "\"key\": \"enclave\""),
       "invalid type: string \"enclave\", expected internally tagged enum KeyForm"},
      {"5", "invalid type: integer `5`, expected struct DeviceFile"},
  };
  for (const auto& c : cases) {
    auto r = device_file_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    // Adding " at line " to the expected text makes the match end exactly where the position
    // starts, so a message that merely begins the same way fails.
    EXPECT_TRUE(r.error().starts_with(c.error + " at line ")) << r.error() << "\n" << c.error;
  }
}

TEST(RecordsDeviceFile, KeyFormsAndUnlockForms) {
  auto key = [](std::string_view form) {
    return device_file_from_json(with("\"key\": {\n    \"kind\": \"enclave\"\n  }", std::string("\"key\": ") + std::string(form)));
  };
  // An enclave key may carry a sealed member, but it is dropped: the value equals a default
  // KeyForm and writes back as the fixture.
  auto e = key(R"({"kind": "enclave", "sealed": "x"})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->key, KeyForm{});
  EXPECT_EQ(write_device_file_json(*e), fixture("device_minimal.json"));
  // The sealed text comes before the kind, so the reader has to hold on to members until it knows
  // which kind they belong to.
  auto s = key(R"({"sealed": "abc", "other": [1], "kind": "software"})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->key, (KeyForm{KeyForm::Kind::Software, "abc"}));
  EXPECT_EQ(key(R"(["enclave"])")->key, KeyForm{});
  EXPECT_EQ(key(R"(["software", "q"])")->key, (KeyForm{KeyForm::Kind::Software, "q"}));
  // A variant without content may also be given as a map from its name to null.
  auto o = device_file_from_json(with("\"unlock\": \"password\"", "\"unlock\": {\"owner\": null}"));
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->unlock, UnlockMode::Owner);
}

// The member lists seen are written only when there are some, so a file
// without them (as older versions wrote it) reads and writes back unchanged.
TEST(RecordsDeviceFile, MemberListsSeenAreOptional) {
  auto f = device_file_from_json(fixture("device_minimal.json"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_TRUE(f->lists.empty());
  EXPECT_EQ(write_device_file_json(*f), fixture("device_minimal.json"));
  // One entry is enough to make the member appear. The check looks for its text anywhere in the
  // output, so the place among the other members is not fixed here.
  f->lists["v1"] = ListSeen{"acct-bob", 4};
  const std::string text = write_device_file_json(*f);
  EXPECT_NE(text.find("\"lists\": {\n    \"v1\": {\n      \"owner\": \"acct-bob\",\n      \"version\": 4\n    }\n  }"),
            std::string::npos)
      << text;
  auto back = device_file_from_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *f);
}

TEST(RecordsDeviceFile, ArrayForm) {
  auto v = *vault_core::json::parse(fixture("device_minimal.json"));
  // Holds the first seven elements and no closing bracket, so each case below can add its own
  // tail. The account and the record stay objects inside the array.
  std::string arr = "[1, \"owner\", " + vault_core::json::dump(v["account"]) + ", \"d\", " + vault_core::json::dump(v["record"]) +
                    ", [], [\"enclave\"]";
  // Seven elements are enough, and the members after them take their defaults.
  auto f = device_file_from_json(arr + "]");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->deviceId, "d");
  EXPECT_TRUE(f->counters.empty() && !f->homeServer);
  EXPECT_TRUE(device_file_from_json(arr + ", null, {}, {}, \"h\"]"));
  // The twelfth element is the lists map, whose entries may be arrays themselves: owner, then
  // version.
  auto lists = device_file_from_json(arr + ", null, {}, {}, \"h\", {\"v1\": [\"acct\", 3]}]");
  ASSERT_TRUE(lists) << lists.error();
  EXPECT_EQ(lists->lists.at("v1"), (ListSeen{"acct", 3}));
  EXPECT_TRUE(device_file_from_json(arr + ", null, {}, {}, \"h\", {}, []]"));
  // The fourteenth and last element maps a name to a map of counts.
  auto taken = device_file_from_json(arr + ", null, {}, {}, \"h\", {}, [], {\"s1\": {\"v1\": 6}}]");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->taken.at("s1").at("v1"), 6u);
  // Seven elements from the prefix and eight from the tail make fifteen, one more than the struct
  // has. The extra one is reported as trailing characters, not as a wrong length.
  auto more = device_file_from_json(arr + ", null, {}, {}, \"h\", {}, [], {}, 1]");
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().starts_with("trailing characters at line 1")) << more.error();
  auto fewer = device_file_from_json("[1, \"owner\"]");
  ASSERT_FALSE(fewer);
  EXPECT_TRUE(fewer.error().starts_with("invalid length 2, expected struct DeviceFile with 14 elements")) << fewer.error();
}

}  // namespace

}  // namespace records_device_file_test
