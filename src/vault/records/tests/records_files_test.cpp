/*
 * Checks the JSON readers and writers for backup settings and for the drafts file. Settings are
 * held against golden files, read from partial objects and arrays, and checked for exact error
 * text with its position. Drafts are built at known ages, written, and loaded with a given current
 * time, which decides which of them remain. The default settings depend on the HOME variable, so
 * that case changes the process environment and puts it back.
 */
#include "vault/records/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace records_files_test {

namespace {
using namespace vault::records;

std::string fixture(const char* name) {
  std::ifstream in(std::string(VAULT_SOURCE_DIR) + "/src/tests/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RecordsFiles, BackupSettingsGoldenFiles) {
  // Sets just the directory, so the golden text also fixes the default interval, the default count
  // and the three nulls.
  BackupSettings d;
  d.dir = "/Users/ann/Documents/Telvar Vault backups";
  EXPECT_EQ(write_backup_settings_json(d), fixture("backup_defaults.json"));

  // Puts text that needs escaping in several members: quotes and a backslash in the directory, a
  // newline, a tab and a control byte in the last error.
  BackupSettings f{"/Volumes/Back Up/\xc3\xa9t\xc3\xa9 \"q\"\\x", 3, 2, 1765900000000ull,
                   "/Volumes/Back Up/Telvar Vault 2025-12-16 1546Z (auto).age", "line\nbreak\ttab\x01"};
  EXPECT_EQ(write_backup_settings_json(f), fixture("backup_full.json"));
  EXPECT_EQ(*backup_settings_from_json(fixture("backup_full.json")), f);
}

TEST(RecordsFiles, BackupSettingsReading) {
  auto s = backup_settings_from_json(R"({"dir": "/x", "intervalDays": 3, "keep": 2})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->lastAt || s->lastPath || s->lastError);
  // The optional members may be left out when reading but are written as null, in the struct's own
  // order.
  EXPECT_EQ(write_backup_settings_json(*s),
            "{\n  \"dir\": \"/x\",\n  \"intervalDays\": 3,\n  \"keep\": 2,\n  \"lastAt\": null,\n"
            "  \"lastPath\": null,\n  \"lastError\": null\n}");
  EXPECT_EQ(*backup_settings_from_json(R"(["/x", 3, 2])"), *s);

  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and name the last byte read. In the first case 7.5 fills columns 28 to
  // 30, so the error is at 30. An absent member is noticed at the closing brace, column 29 in the
  // second case.
  for (const auto& c : std::vector<Case>{
           {R"({"dir":"/x","intervalDays":7.5,"keep":1})",
            "invalid type: floating point `7.5`, expected u32 at line 1 column 30"},
           {R"({"dir":"/x","intervalDays":7})", "missing field `keep` at line 1 column 29"},
           {R"({"dir":"/x","dir":"/y"})", "duplicate field `dir` at line 1 column 17"},
           {R"(["/x",3])", "invalid length 2, expected struct BackupSettings with 6 elements at line 1 column 8"},
           {R"("x")", "invalid type: string \"x\", expected struct BackupSettings at line 1 column 3"},
       }) {
    auto r = backup_settings_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(RecordsFiles, BackupSettingsValueAndDefaults) {
  BackupSettings s{"/x", 1, 2, std::nullopt, "p", std::nullopt};
  // The value form comes out with sorted keys, so lastError stands before lastPath, the reverse of
  // the file's order.
  EXPECT_EQ(json::dump(backup_settings_to_value(s)),
            R"({"dir":"/x","intervalDays":1,"keep":2,"lastAt":null,"lastError":null,"lastPath":"p"})");

  const char* old = std::getenv("HOME");
  // Copied before setenv, because the pointer from getenv may no longer be valid once the
  // environment changes.
  const std::string saved = old ? old : "";
  setenv("HOME", "/home/ann", 1);
  // Expectations that go on after a failure are used here, so the line that restores HOME is still
  // reached.
  EXPECT_EQ(default_backup_settings(), (BackupSettings{"/home/ann/Documents/Telvar Vault backups", 7, 10, {}, {}, {}}));
  unsetenv("HOME");
  EXPECT_EQ(default_backup_settings().dir, "Documents/Telvar Vault backups");
  if (old) setenv("HOME", saved.c_str(), 1);
}

TEST(RecordsFiles, DraftFiles) {
  constexpr std::uint64_t day = 86'400'000;
  const std::uint64_t now = 30 * day;
  DraftFile f;
  // With now at day 30 these are written on day 22 and day 23: 22 * 86,400,000 is the 1900800000
  // in the text. The map writes them by key, not in the order they were added.
  f.drafts["b/new"] = {now - 8 * day, {1, 2}};
  f.drafts["a:1"] = {now - 7 * day, {3}};
  const auto text = write_draft_file_json(f);
  EXPECT_EQ(text, R"({"v":1,"drafts":{"a:1":{"at":1987200000,"sealed":"Aw=="},"b/new":{"at":1900800000,"sealed":"AQI="}}})");
  EXPECT_EQ(sealed_draft_to_json(f.drafts["a:1"]), R"({"at":1987200000,"sealed":"Aw=="})");

  const auto loaded = load_draft_file(text, now);
  EXPECT_EQ(loaded.v, 1u);
  ASSERT_EQ(loaded.drafts.size(), 1u);  // the 8-day-old draft is gone, the 7-day-old one stays
  EXPECT_TRUE(loaded.drafts.contains("a:1"));
  // Here now is day 3, before either draft was written. Both stay, so an age worked out as a
  // wrapped unsigned difference would be caught.
  EXPECT_EQ(load_draft_file(text, 3 * day).drafts.size(), 2u);

  EXPECT_EQ(load_draft_file(R"({"v":2,"drafts":{}})", now).v, 2u);
  // Loading never reports an error: text that does not read gives version 0 and no drafts. The
  // reader below gives the reason for the same text.
  const auto damaged = load_draft_file(R"({"v":1})", now);
  EXPECT_EQ(damaged.v, 0u);
  EXPECT_TRUE(damaged.drafts.empty());
  EXPECT_EQ(draft_file_from_json(R"({"v":1})").error(), "missing field `drafts` at line 1 column 7");
  EXPECT_EQ(draft_file_from_json(R"([1])").error(), "invalid length 1, expected struct DraftFile with 2 elements at line 1 column 3");
  EXPECT_EQ(draft_file_from_json(R"({"v":1,"drafts":{"k":{"at":1}}})").error(),
            "missing field `sealed` at line 1 column 29");
  // A key given twice keeps the later value.
  EXPECT_EQ(draft_file_from_json(R"({"v":1,"drafts":{"k":[1,""],"k":[2,""]}})")->drafts.at("k").at, 2u);
}

}  // namespace

}  // namespace records_files_test
