/*
 * Exercises vault backups from the live session to a sealed file and back. A snapshot of a session
 * becomes a BackupFile, which is written as indented JSON, encrypted under a passphrase as an age
 * file with a scrypt work factor, then decrypted and parsed into an equal BackupFile. Broken
 * inputs pin the error texts and show which check speaks first: file format, work factor, payload,
 * JSON shape, then format name and version. One shared sample feeds the JSON and encryption tests,
 * while the snapshot test fills a session by hand through a test access class.
 */
#include "vault_core/backup.hpp"

#include <gtest/gtest.h>

#include <string>

#include "session_test_access.hpp"
#include "test_hex.hpp"
#include "vault_core/session.hpp"

namespace backup_test {

using namespace vault_core;

namespace {

constexpr std::string_view kWrong = "Backup: wrong passphrase, or not a passphrase-encrypted backup";
// Work factor for tests that are not about scrypt's cost.
constexpr unsigned kFast = 4;

// Two items chosen for opposite reasons. The first has a password holding a quote, a backslash, a
// newline and the control byte 1, so the JSON writer must escape in three ways, plus a history
// entry. The second has an unknown kind, no fields and no history, which covers the empty forms.
BackupFile sample() {
  BackupFile f;
  f.accountId = "acc-1";
  f.exportedAt = 1765432100000;
  f.items.push_back({"v1", "i1", item::Kind::Login,
                     {{"title", {SecureString("Mail"), FieldKind::Text}},
                      {"password", {SecureString("p\"w\\\n\x01"), FieldKind::Secret}}},
                     {{"password", SecureString("old"), Stamp{17, 2, "dev"}}}});
  f.items.push_back({"v2", "i2", item::Kind::Unknown, {}, {}});
  return f;
}

// Writes into a SecureString as the app does, then copies to a plain string so that tests can
// compare and edit the text.
std::string text_of(const BackupFile& f) {
  SecureString s;
  backup::write_backup_file(s, f);
  return std::string(s.view());
}

}  // namespace

TEST(BackupJson, PrettyForm) {
  BackupFile f = sample();
  f.items[0].fields.erase("title");
  const std::string want = R"({
  "format": "telvar-vault-backup",
  "v": 1,
  "accountId": "acc-1",
  "exportedAt": 1765432100000,
  "items": [
    {
      "vault": "v1",
      "id": "i1",
      "kind": "login",
      "fields": {
        "password": {
          "v": "p\"w\\\n\u0001",
          "k": "secret"
        }
      },
      "history": [
        {
          "field": "password",
          "v": "old",
          "s": {
            "ms": 17,
            "c": 2,
            "d": "dev"
          }
        }
      ]
    },
    {
      "vault": "v2",
      "id": "i2",
      "kind": "unknown",
      "fields": {}
    }
  ]
})";
  EXPECT_EQ(text_of(f), want);
  // A default BackupFile already carries the format name and version 1, so a caller fills in just
  // the account, the time and the items. An empty list stays on one line as [].
  BackupFile empty;
  EXPECT_EQ(text_of(empty), "{\n  \"format\": \"telvar-vault-backup\",\n  \"v\": 1,\n  \"accountId\": \"\",\n"
                            "  \"exportedAt\": 0,\n  \"items\": []\n}");
}

TEST(BackupJson, ReadsWhatItWrites) {
  const BackupFile f = sample();
  const std::string text = text_of(f);
  const auto back = backup::backup_file_from_json(as_bytes(text));
  ASSERT_TRUE(back.has_value()) << back.error();
  // Equality also covers the second sample item: its history is absent from the text and must come
  // back as an empty list.
  EXPECT_EQ(*back, f);
}

TEST(BackupJson, ReadingRules) {
  const std::string item = R"({"vault":"v","id":"i","kind":"login","fields":{"a":{"v":"1","k":"text"}}})";
  // Wraps a list of items in an otherwise valid document, so a failure can come only from the
  // items or from text appended after the closing brace.
  auto doc = [&](const std::string& items) {
    return R"({"format":"telvar-vault-backup","v":1,"accountId":"a","exportedAt":5,"items":)" + items + "}";
  };
  // Folds success and failure into one string, so each rule below is a single comparison.
  auto read = [](const std::string& text) {
    const auto r = backup::backup_file_from_json(as_bytes(text));
    return r ? std::string("ok") : r.error();
  };
  // Checks the start of the message and that a position follows, without pinning the line and
  // column themselves.
  auto starts = [](const std::string& got, const std::string& want) {
    return got.starts_with(want) && got.find(" at line ") != std::string::npos;
  };
  EXPECT_EQ(read(doc("[" + item + "]")), "ok");
  // White space after the document is accepted; the next check shows that other text there is not.
  EXPECT_EQ(read(doc("[" + item + "]") + "\n"), "ok");
  EXPECT_TRUE(starts(read(doc("[" + item + "]") + "x"), "trailing characters")) << read(doc("[]") + "x");
  EXPECT_TRUE(starts(read(R"({"format":"f","v":1,"exportedAt":5,"items":[]})"), "missing field `accountId`"));
  // A repeated struct member is an error, unlike a repeated name inside an item's fields, where
  // the later one wins.
  EXPECT_TRUE(starts(read(R"({"format":"f","format":"g","v":1,"accountId":"a","exportedAt":5,"items":[]})"),
                     "duplicate field `format`"));
  // History may be missing but not null: the default applies to an absent member, not to an
  // explicit null.
  EXPECT_TRUE(starts(read(doc(R"([{"vault":"v","id":"i","kind":"login","fields":{},"history":null}])")),
                     "invalid type: null, expected a sequence"));
  // An unknown field kind is refused, whereas an unknown item kind is read as Unknown.
  EXPECT_TRUE(starts(read(doc(R"([{"vault":"v","id":"i","kind":"login","fields":{"a":{"v":"1","k":"password"}}}])")),
                     "unknown variant `password`, expected one of `text`, `secret`, `url`, `totp`, `notes`"));
  EXPECT_TRUE(starts(read(doc(R"([["v","i","login"]])")), "invalid length 3, expected struct BackupItem with 5 elements"));
  // 4294967296 is 2 to the power 32, one more than the 32-bit version number can hold, so it is
  // refused instead of wrapping to 0.
  EXPECT_TRUE(starts(read(R"({"format":"f","v":4294967296,"accountId":"a","exportedAt":5,"items":[]})"), "invalid value"));
  // The array form takes five elements in member order. The sixth is reported as trailing
  // characters, not as a wrong length.
  EXPECT_TRUE(starts(read("[\"f\",1,\"a\",5,[],9]"), "trailing characters"));
  // The array form, unknown members, unknown kinds and the later of two equal field names.
  const auto r = backup::backup_file_from_json(as_bytes(doc(
      R"([["v","i",{"vault":null},{"a":{"v":"1","k":"text","note":"x"},"a":["2","notes"]}]])")));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->items.size(), 1u);
  // The kind was given as an object, not even a string, and still reads as Unknown.
  EXPECT_EQ(r->items[0].kind, item::Kind::Unknown);
  EXPECT_EQ(r->items[0].fields.at("a"), (BackupField{SecureString("2"), FieldKind::Notes}));
  // The item array stopped after four of its five elements, so history falls back to empty. The
  // three-element item above is refused, because fields is missing there too.
  EXPECT_TRUE(r->items[0].history.empty());
}

TEST(Backup, RoundTripAndPassphraseLength) {
  const BackupFile f = sample();
  // Ten characters in more than ten bytes pass; nine do not.
  const std::string ten = "ééééééééé1";
  const std::string nine = "éééééééé1";
  // The limit counts characters, not bytes: the nine-character passphrase takes 17 bytes in UTF-8
  // and would pass a byte count of ten.
  const auto refused = backup::encrypt_with_work_factor(f, nine, kFast);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Backup: the backup passphrase must be at least 10 characters");
  const auto sealed = backup::encrypt_with_work_factor(f, ten, kFast);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  const auto back = backup::decrypt(*sealed, ten);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, f);

  // This passphrase differs only in its last character, so it meets the length rule and fails at
  // opening the file key.
  const auto wrong = backup::decrypt(*sealed, "ééééééééé2");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), kWrong);

  // The header names the work factor it was written with.
  const std::string head(sealed->begin(), sealed->begin() + 80);
  // The age header is text: 22 bytes of version line, 10 for the scrypt tag, 22 of salt and 3 for
  // the factor with its space and newline. That is 57 bytes, well inside the 80 taken.
  EXPECT_NE(head.find(" 4\n"), std::string::npos);
}

TEST(Backup, OrderedFailures) {
  const std::string pass = "correct horse battery";
  // 1. Not an age file: plain JSON, the armoured form, an empty file.
  for (const std::string& bad : {text_of(sample()), std::string("-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n"), std::string()}) {
    const auto r = backup::decrypt(as_bytes(bad), pass);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("Backup: not an age file: ")) << r.error().text();
  }
  // 2. A work factor above 20 is refused before any scrypt work, with its own text.
  auto sealed = backup::encrypt_with_work_factor(sample(), pass, kFast);
  ASSERT_TRUE(sealed.has_value());
  for (const char* factor : {"21", "22", "23"}) {
    std::string text(sealed->begin(), sealed->end());
    // The version line has no space and the salt is base64, so the first match is the factor in
    // the header and not a chance match in the binary payload.
    const auto at = text.find(" 4\n");
    ASSERT_NE(at, std::string::npos);
    // Changing the header also breaks the header's MAC. Getting the work factor message all the
    // same proves that the factor is checked before the passphrase is put to use.
    text.replace(at, 3, std::string(" ") + factor + "\n");
    const auto heavy = backup::decrypt(as_bytes(text), pass);
    ASSERT_FALSE(heavy.has_value());
    EXPECT_EQ(heavy.error().text(), std::string("Backup: this backup asks for scrypt work factor ") + factor +
                                        "; Telvar Vault opens backups made with 20 or less");
  }
  // 3. A damaged or truncated payload gives the reading error.
  Bytes cut = *sealed;
  // Losing the last byte damages the authentication tag of the final chunk but leaves the header
  // whole, so the passphrase is accepted and the payload is what fails.
  cut.pop_back();
  const auto truncated = backup::decrypt(cut, pass);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().text(), "Backup: the payload is damaged or truncated");
  // 4. The right passphrase for something that is not a backup.
  for (const std::string& payload : {std::string("[1,2]"), std::string("{\"format\":\"telvar-vault-backup\"}"), std::string()}) {
    // Calls the age layer directly, since encrypt_with_work_factor takes a BackupFile and could
    // not seal these payloads. A wrong JSON type, missing members and an empty payload share one
    // message, without the JSON reader's detail.
    const auto other = backup::age::encrypt(as_bytes(payload), pass, kFast);
    ASSERT_TRUE(other.has_value());
    const auto r = backup::decrypt(*other, pass);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Backup: not a Telvar vault backup");
  }
  // 5. Another format or version.
  for (const auto& [format, v] : std::vector<std::pair<std::string, int>>{{"telvar-vault-backup", 2}, {"other", 1}}) {
    BackupFile f = sample();
    f.format = format;
    f.v = static_cast<std::uint32_t>(v);
    // This text parses as a BackupFile, so the refusal comes from comparing format and v after
    // reading. It must differ from the message above, which is for payloads that do not parse.
    const auto other = backup::age::encrypt(as_bytes(text_of(f)), pass, kFast);
    ASSERT_TRUE(other.has_value());
    const auto r = backup::decrypt(*other, pass);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Backup: unsupported backup format");
  }
}

TEST(Backup, AutomaticPassphrase) {
  const Keyset keyset = Keyset::from_seeds(test::run(100, 32), test::run(200, 32), test::run(0, 32));
  const std::string salt = "3f1c2a9e-acc0-4d1b-9a77-0b5e1e2f4c10";
  // The passphrase depends on the keyset and the salt alone, so it can be derived again whenever
  // both are at hand. It has eight groups of four base32 characters, which is 32 times 5, or 160
  // bits.
  const SecureString p = backup::auto_passphrase(keyset, as_bytes(salt));
  // Worked out independently with Python's hmac and base64 modules.
  EXPECT_EQ(p.view(), "HFVR-6W3V-BCOW-NYW2-WR3X-GWFU-VLJJ-AQRZ");
  EXPECT_EQ(backup::auto_passphrase(keyset, as_bytes(salt)), p);
  EXPECT_NE(backup::auto_passphrase(keyset, as_bytes("other")), p);
  // At 39 characters with its dashes, the derived passphrase also meets the ten-character minimum.
  const auto sealed = backup::encrypt_with_work_factor(sample(), p.view(), kFast);
  EXPECT_TRUE(sealed.has_value());
}

// Runs at the real cost, so it is slower than the other tests. It also proves that kWorkFactor
// lies within the limit of 20 that decrypt enforces; raising the constant past it would make the
// app refuse its own backups.
TEST(Backup, AppWorkFactorRoundTrip) {
  const auto sealed = backup::encrypt_with_work_factor(sample(), "the app's own cost", backup::kWorkFactor);
  ASSERT_TRUE(sealed.has_value());
  const auto back = backup::decrypt(*sealed, "the app's own cost");
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, sample());
}

// A bad factor from the calling code ends the process instead of returning an error, unlike a bad
// factor read from a file. The threadsafe style starts the test binary afresh for the dying child,
// which avoids forking while other threads run. The second argument is matched against what the
// child prints to stderr.
TEST(BackupDeathTest, WorkFactorOutsideItsRangeIsTheCallersFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)backup::encrypt_with_work_factor(sample(), "long enough passphrase", 0), "work factor");
  EXPECT_DEATH((void)backup::encrypt_with_work_factor(sample(), "long enough passphrase", 64), "work factor");
}

TEST(Backup, SnapshotOfTheLiveItemsOfKeyedVaults) {
  AccountPublic pub;
  pub.accountId = "acc-42";
  session::Session s(pub, Keyset::from_seeds(test::run(1, 32), test::run(2, 32), test::run(3, 32)));
  // Numbers the revisions: the first put gets stamp 100 and rev-0, the next 101 and rev-1. The
  // increment comes after the stamp has been made, so both use the same n.
  int n = 0;
  // One revision per item, put straight into the session's indexes.
  auto put = [&](const std::string& vault, const std::string& id, item::Kind kind, bool deleted,
                 std::map<std::string, std::string> fields, std::vector<HistoryEntry> history = {}) {
    Payload p;
    p.stamp = Stamp{static_cast<std::uint64_t>(100 + n), 1, "dev"};
    p.deleted = deleted;
    p.item.kind = kind;
    for (const auto& [k, v] : fields) p.item.fields.emplace(k, Field{SecureString(v), item::default_kind_for(k), p.stamp});
    p.item.history = std::move(history);
    const std::string rev = "rev-" + std::to_string(n++);
    Opened o;
    o.envelope.vault = vault;
    o.envelope.item = id;
    o.envelope.rev = rev;
    o.payload = std::move(p);
    // Indexing creates the vault when it is new, so the put for v0 leaves a vault that holds an
    // item but no keys.
    session::SessionTestAccess::vaults(s)[vault].add(std::move(o));
  };
  const SecureBytes key(32, 7);
  auto& vaults = session::SessionTestAccess::vaults(s);
  // The items are stored already opened, so these keys decrypt nothing here. Their presence, under
  // whatever number, marks the vault as keyed.
  vaults["v2"].keys[1] = key;
  vaults["v1"].keys[3] = key;
  put("v2", "z", item::Kind::ApiKey, false, {{"apiKey", "sk"}});
  put("v1", "b", item::Kind::Note, false, {{"notes", "n"}});
  put("v1", "a", item::Kind::Login, false, {{"password", "pw"}, {"title", "T"}},
      {{"password", SecureString("old"), Stamp{5, 1, "dev"}}});
  put("v1", "c", item::Kind::Login, true, {{"title", "deleted"}});
  put("v0", "x", item::Kind::Login, false, {{"title", "no keys for this vault"}});

  const BackupFile f = backup::snapshot(s, 1234);
  EXPECT_EQ(f.format, "telvar-vault-backup");
  EXPECT_EQ(f.v, 1u);
  EXPECT_EQ(f.accountId, "acc-42");
  EXPECT_EQ(f.exportedAt, 1234u);
  // Five items went in and three come out: c is deleted and v0 has no keys. The order is by vault
  // and then by item id, not the order of insertion, which was z, b, a.
  ASSERT_EQ(f.items.size(), 3u);
  // The fields lose their stamps in a backup, while a history entry keeps its own.
  EXPECT_EQ(f.items[0], (BackupItem{"v1", "a", item::Kind::Login,
                                    {{"password", {SecureString("pw"), FieldKind::Secret}},
                                     {"title", {SecureString("T"), FieldKind::Text}}},
                                    {{"password", SecureString("old"), Stamp{5, 1, "dev"}}}}));
  EXPECT_EQ(f.items[1].id, "b");
  EXPECT_EQ(f.items[1].kind, item::Kind::Note);
  EXPECT_EQ(f.items[2].vault, "v2");
  EXPECT_EQ(f.items[2].fields.at("apiKey").v.view(), "sk");
}

}  // namespace backup_test
