/*
 * Checks how CSV text and backups turn into drafts, which carry the kind, fields and history of an
 * item to import. The CSV tests pass fixture files or inline text to import::csv and compare the
 * claimed source, the count of skipped rows and the drafts in row order. Drafts are compared as
 * maps of names to values, which leave out field kinds, so those are checked separately. Unusable
 * input must come back as an error with an exact text.
 */
#include "vault_core/import.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace import_test {

using namespace vault_core;
using import::Draft;

namespace {

// Binary mode keeps \r\n inside quoted cells as it is on every platform. A file that can't be
// opened gives an empty string rather than an error, so the first test checks for that before it
// parses.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VAULT_SOURCE_DIR) + "/vault-core/tests/fixtures/import/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The draft's fields as name → value, and name → kind text.
std::map<std::string, std::string> values(const Draft& d) {
  std::map<std::string, std::string> out;
  // The pair holds the value and then its kind, which is dropped here. Comparing whole maps makes
  // an unexpected extra field fail just as a missing one does.
  for (const auto& [k, v] : d.fields) out[k] = std::string(v.first.view());
  return out;
}

constexpr std::string_view kNoColumn =
    "Import: this CSV has no password column. Export from Apple Passwords, Chrome, Bitwarden or 1Password as CSV";

}  // namespace

TEST(ImportCsv, ExportFormats) {
  struct Case {
    std::string file;
    std::string source;
    std::size_t skipped;
    std::vector<std::pair<item::Kind, std::map<std::string, std::string>>> drafts;
  };
  // Notes keep the line breaks they came with, \r\n in some and \n in others. A field without a
  // value is absent from the map rather than present as empty text: the second apple.csv draft has
  // no password entry, and its title is taken from its address.
  const std::vector<Case> cases = {
      {"bitwarden.csv", "Bitwarden", 1,
       {{item::Kind::Login,
         {{"title", "Example Bank"},
          {"urls", "https://bank.example.com/login"},
          {"username", "alice"},
          {"password", "S3cure!Pass"},
          {"notes", "Branch: Main St\r\nPIN hint: \"usual\", see safe"},
          {"totp", "otpauth://totp/Bank:alice?secret=JBFHX9CSUMMI2IFV&issuer=Bank"}}},
        {item::Kind::Note, {{"title", "Wi-Fi"}, {"notes", "SSID: home\r\nKey in drawer"}}},
        {item::Kind::Login,
         {{"title", "https://mail.example.org"},
          {"urls", "https://mail.example.org"},
          {"username", "bob@example.org"},
          {"password", "hunter2hunter2"}}}}},
      // A browser export's columns are those of any plain CSV: no source is claimed.
      {"chrome.csv", "CSV", 0,
       {{item::Kind::Login,
         {{"title", "accounts.example.com"},
          {"urls", "https://accounts.example.com/signin"},
          {"username", "carol"},
          {"password", "pa55word"},
          {"notes", "first line\nsecond line, with comma"}}},
        {item::Kind::Login,
         {{"title", "shop.example"},
          {"urls", "https://shop.example/"},
          {"username", "dave@example.com"},
          {"password", "quoted \"pass\", really"}}}}},
      {"apple.csv", "Apple Passwords", 0,
       {{item::Kind::Login,
         {{"title", "Example Forum (erin)"},
          {"urls", "https://forum.example.net/"},
          {"username", "erin"},
          {"password", "f0rum-Pass"},
          {"notes", "Security question:\r\nfirst pet = \"Rex\""},
          {"totp", "otpauth://totp/Forum:erin?secret=GEZDGNBVGY3TQOJQ"}}},
        {item::Kind::Login,
         {{"title", "https://blank-title.example/"}, {"urls", "https://blank-title.example/"}, {"username", "frank"}}}}},
      // 1Password's export has an OTPAuth column, which reads as the Apple layout.
      {"onepassword.csv", "Apple Passwords", 1,
       {{item::Kind::Login,
         {{"title", "Cloud Console"},
          {"urls", "https://console.example.io"},
          {"username", "grace"},
          {"password", "Cl0ud#Console"},
          {"notes", "Recovery codes stored\nin the other vault."},
          {"totp", "otpauth://totp/Console:grace?secret=MFRGGZDFMZTWQ2LK"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = fixture(c.file);
    // An unreadable fixture stops here, before it could show up as a misleading error about a
    // missing password column.
    ASSERT_FALSE(text.empty());
    const auto r = import::csv(text);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->source, c.source);
    EXPECT_EQ(r->skipped, c.skipped);
    ASSERT_EQ(r->drafts.size(), c.drafts.size());
    for (std::size_t i = 0; i < c.drafts.size(); ++i) {
      EXPECT_EQ(r->drafts[i].kind, c.drafts[i].first) << i;
      EXPECT_EQ(values(r->drafts[i]), c.drafts[i].second) << i;
      EXPECT_TRUE(r->drafts[i].history.empty());
    }
  }
  // Field kinds follow the field names.
  const auto r = import::csv(fixture("apple.csv"));
  ASSERT_TRUE(r.has_value());
  // This refers into r, which lives to the end of the test. The first draft has all six fields, so
  // none of the at calls throws.
  const auto& f = r->drafts[0].fields;
  EXPECT_EQ(f.at("title").second, FieldKind::Text);
  EXPECT_EQ(f.at("urls").second, FieldKind::Url);
  EXPECT_EQ(f.at("username").second, FieldKind::Text);
  EXPECT_EQ(f.at("password").second, FieldKind::Secret);
  EXPECT_EQ(f.at("notes").second, FieldKind::Notes);
  EXPECT_EQ(f.at("totp").second, FieldKind::Totp);
}

TEST(ImportCsv, ColumnsRowsAndTitles) {
  struct Case {
    std::string name;
    std::string text;
    std::string source;
    std::size_t skipped;
    std::vector<std::pair<item::Kind, std::map<std::string, std::string>>> drafts;
  };
  // A title falls back to the address, then to "Imported item". Header names ignore case and outer
  // spaces, and the leftmost of two matching columns wins, so password,Password over first,second
  // gives first. Values are trimmed of U+00A0 and U+3000 too. A row with nothing but title and
  // address counts as skipped, while a user name alone keeps it. Cells missing from a short row
  // read as empty. The type cell must match note exactly, so " note" gives a login. A blank line
  // is neither a draft nor a skipped row.
  const std::vector<Case> cases = {
      {"bom", "\xEF\xBB\xBF\xEF\xBB\xBFpassword\npw1\n", "CSV", 0,
       {{item::Kind::Login, {{"title", "Imported item"}, {"password", "pw1"}}}}},
      {"headers only", "Password\r\n", "CSV", 0, {}},
      {"case and spaces in headers", " USERNAME ,  PassWord\t\nu,p\n", "CSV", 0,
       {{item::Kind::Login, {{"title", "Imported item"}, {"username", "u"}, {"password", "p"}}}}},
      {"leftmost of two columns", "password,Password,url,website\nfirst,second,a.test,b.test\n", "CSV", 0,
       {{item::Kind::Login, {{"title", "a.test"}, {"urls", "a.test"}, {"password", "first"}}}}},
      {"values trimmed", "title,url,password\n   ,  https://x.test/  , \u00a0pw\u3000\n", "CSV", 0,
       {{item::Kind::Login, {{"title", "https://x.test/"}, {"urls", "https://x.test/"}, {"password", "pw"}}}}},
      {"title and url only are skipped", "title,url,username,password\nSite,https://s.test,,\n,,only-user,\n", "CSV", 1,
       {{item::Kind::Login, {{"title", "Imported item"}, {"username", "only-user"}}}}},
      {"name and note without a password column", "name,url,username,note\nA,https://a.test,ann,hello\n", "CSV", 0,
       {{item::Kind::Login, {{"title", "A"}, {"urls", "https://a.test"}, {"username", "ann"}, {"notes", "hello"}}}}},
      {"short rows", "name,url,username,password,note\nN\nM,,u\n", "CSV", 1,
       {{item::Kind::Login, {{"title", "M"}, {"username", "u"}}}}},
      {"type must be exactly note", "type,name,notes,login_password\nnote,A,n,\nNote,B,n,\n note,C,n,\n", "Bitwarden", 0,
       {{item::Kind::Note, {{"title", "A"}, {"notes", "n"}}},
        {item::Kind::Login, {{"title", "B"}, {"notes", "n"}}},
        {item::Kind::Login, {{"title", "C"}, {"notes", "n"}}}}},
      {"chrome needs both name and note", "name,password\nX,p\n", "CSV", 0,
       {{item::Kind::Login, {{"title", "X"}, {"password", "p"}}}}},
      {"one-time password column", "password,one-time password\np,otpauth://totp/x?secret=AA\n", "CSV", 0,
       {{item::Kind::Login, {{"title", "Imported item"}, {"password", "p"}, {"totp", "otpauth://totp/x?secret=AA"}}}}},
      {"blank lines are no rows", "password\n\np\r\n\r\n", "CSV", 0,
       {{item::Kind::Login, {{"title", "Imported item"}, {"password", "p"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = import::csv(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->source, c.source);
    EXPECT_EQ(r->skipped, c.skipped);
    ASSERT_EQ(r->drafts.size(), c.drafts.size());
    for (std::size_t i = 0; i < c.drafts.size(); ++i) {
      EXPECT_EQ(r->drafts[i].kind, c.drafts[i].first) << i;
      EXPECT_EQ(values(r->drafts[i]), c.drafts[i].second) << i;
    }
  }
}

TEST(ImportCsv, Failures) {
  // Empty text and a lone byte order mark fail like wrong headers do. passwd isn't taken for
  // password, and title,url,username is refused although name,url,username,note passes in the
  // table above.
  for (const std::string_view text : {"", "\xEF\xBB\xBF", "title,url,username\na,b,c\n", "passwd\nx\n"}) {
    const auto r = import::csv(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text(), kNoColumn);
  }
  const auto open = import::csv("password,notes\np,\"never\nclosed\n");
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().kind(), error::Kind::Import);
  EXPECT_EQ(open.error().text(), "Import: a quoted cell opened on line 2 is never closed");
  // The header is valid here, so only the row can cause the failure; the bytes 0xff and 0xfe never
  // occur in UTF-8.
  const auto bad = import::csv("password\n\xff\xfe\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "Import: the file is not UTF-8 text");
}

TEST(ImportBackup, DraftsKeepKindsFieldsAndHistory) {
  BackupFile f;
  f.accountId = "acc";
  f.exportedAt = 5;
  f.items.push_back({"v1", "i1", item::Kind::Login, {{"password", {SecureString("pw"), FieldKind::Secret}}},
                     {{"password", SecureString("old"), Stamp{1, 2, "d"}}}});
  f.items.push_back({"v1", "i2", item::Kind::Note, {{"notes", {SecureString("n"), FieldKind::Notes}}}, {}});
  // An item of unknown kind without fields still becomes a draft, unlike a CSV row with nothing
  // but a title, which is skipped.
  f.items.push_back({"v2", "i3", item::Kind::Unknown, {}, {}});
  const auto r = import::from_backup(f);
  EXPECT_EQ(r.source, "Telvar backup");
  EXPECT_EQ(r.skipped, 0u);
  ASSERT_EQ(r.drafts.size(), 3u);
  EXPECT_EQ(r.drafts[0].kind, item::Kind::Login);
  EXPECT_EQ(r.drafts[0].fields.at("password").first.view(), "pw");
  EXPECT_EQ(r.drafts[0].fields.at("password").second, FieldKind::Secret);
  ASSERT_EQ(r.drafts[0].history.size(), 1u);
  EXPECT_EQ(r.drafts[0].history[0].v.view(), "old");
  EXPECT_EQ(r.drafts[1].kind, item::Kind::Note);
  EXPECT_EQ(r.drafts[2].kind, item::Kind::Unknown);
  EXPECT_TRUE(r.drafts[2].fields.empty());
}

}  // namespace import_test
