// Backups through their commands against a development agent: back up and
// restore into another account, manual backups, the schedule, pruning, the
// settings file, links planted at the backup path, and CSV imports; what a
// restore leaves out, backups of one minute, and paths that are not UTF-8.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "../../tests/dev_agent.hpp"
#include "../../tests/vault_fixture.hpp"
#include "commands/dispatch.hpp"
#include "vault/account/backups.hpp"
#include "vault/state/data_dirs.hpp"
#include "vault/state/desktop.hpp"
#include "vault/records/common.hpp"
#include "vault/records/files.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/sync/save.hpp"
#include "vault/state/state.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_core/b64.hpp"
#include "vault_core/backup.hpp"
#include "vault_core/json.hpp"

namespace backups_test {

namespace {

namespace fs = std::filesystem;
namespace json = vault_core::json;
using Result = std::pair<bool, std::string>;
using test_support::login;

// Exercises backups, restores, CSV imports and the backup settings through their commands, using a
// temporary home folder and a development agent. A typical test unlocks an account with some
// logins, points the settings at a folder in that home, runs commands and compares the titles in
// vault a1, the files on disk and the stored settings. Many then reset the global vault state and
// unlock another account, to show that a backup file and its passphrase are enough to bring items
// back. The helpers below read and write files byte for byte, so that damaged and encrypted
// content passes through unchanged.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent folders first and replaces a file that exists already.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Returns bare file names as a set, so comparisons do not depend on the order in which the folder
// is listed.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class BackupTest : public ::testing::Test {
 protected:
  // The vault state is global to the process, so it is reset before each test as well as after it.
  void SetUp() override {
    ASSERT_TRUE(agent.ready());
    vault::state::reset_vault_state_for_tests();
  }
  void TearDown() override {
    // One test registers the automatic backup as a step after unlocking. Left in place, it would
    // write backups during the unlocks of later tests.
    vault::state::register_after_install(vault::state::AfterInstall::AutoBackup, nullptr);
    vault::state::reset_vault_state_for_tests();
  }

  // Installs an unlocked account; with titles, a personal vault holding one login each.
  void unlock_with(const std::vector<std::string>& titles, const std::string& account = "acct-1",
                   const std::string& device = "de-1", bool with_vault = true) {
    // The account is completed as a local value and installed last, so a step that runs on
    // installing already finds the logins saved.
    auto v = test_support::make_vault("local", account, device);
    if (with_vault) {
      test_support::add_vault(v, "a1", "Personal", std::vector<std::string>{"local"});
      std::vector<vault::sync::ItemChange> changes;
      for (const auto& t : titles) changes.push_back(login("a1", t, "ann", "pw-" + t));
      // With no titles there is nothing to save, and the vault stays empty.
      if (!changes.empty()) {
        ASSERT_TRUE(vault::sync::save_items(v, std::move(changes)));
      }
    }
    vault::state::install_unlocked_vault(std::move(v));
  }
  // Collects the titles of the items in a1 that are not deleted. Equal titles collapse in the set,
  // so it shows what is present, not how often.
  std::set<std::string> titles() {
    std::set<std::string> out;
    auto r = vault::state::with_unlocked(vault::state::Activity::Unchanged, [&](vault::state::UnlockedVault& v) -> std::expected<void, std::string> {
      for (const auto& e : v.session().items("a1")) {
        if (!e.resolved.deleted) out.insert(std::string(e.resolved.item.fields.at("title").v.view()));
      }
      return {};
    });
    EXPECT_TRUE(r);
    return out;
  }
  // Runs a command that is expected to succeed. A failure is reported with the command's text and
  // yields a null value, and the test goes on.
  json::Value ok(const char* command, const json::Value& args) {
    auto [good, text] = app::invoke_value(command, args);
    EXPECT_TRUE(good) << command << ": " << text;
    return good ? *json::parse(text) : json::Value();
  }
  fs::path backups() const { return home.dir() / "backups"; }
  // Sets the folder through the command, which also writes the settings file. It does not create
  // the folder itself.
  void use_backups_dir() { ok("vault_backup_settings", {{"update", {{"dir", backups().string()}}}}); }
  fs::path settings_file() const { return *vault::state::device_dir() / "backup.json"; }
  // Reads the settings from disk and not through a command, so tests see what was really saved.
  // Unreadable content fails the test and gives default settings.
  vault::records::BackupSettings stored() {
    auto s = vault::records::backup_settings_from_json(read_text(settings_file()));
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : vault::records::BackupSettings{};
  }

  // Declared before the agent, so the temporary home is made first and removed last.
  test_support::TempHome home;
  test_support::DevAgent agent;
};

TEST_F(BackupTest, BackUpNowThenRestoreIntoAnotherAccount) {
  unlock_with({"Bank", "Mail"});
  use_backups_dir();
  // Taken before the backup, as the lower bound for the recorded lastAt.
  const auto before = vault::state::now_ms();
  auto made = ok("vault_backup_now", json::Value::object());
  const fs::path path = made["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), backups());
  EXPECT_TRUE(path.filename().string().starts_with("Telvar Vault ")) << path;
  EXPECT_TRUE(path.filename().string().ends_with(" (auto).age")) << path;
  // Without a passphrase the run is recorded like a scheduled one.
  auto s = stored();
  ASSERT_TRUE(s.lastAt);
  EXPECT_GE(*s.lastAt, before);
  EXPECT_EQ(s.lastPath, path.string());
  EXPECT_EQ(s.lastError, std::nullopt);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file. The mask drops the file-type bits that st_mode also
  // carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Fetched while the first account is unlocked; after the reset below, the command would speak
  // for the second account.
  const auto passphrase = ok("vault_backup_passphrase", json::Value::object()).get<std::string>();
  EXPECT_EQ(passphrase.size(), 39u);
  // The added newline checks that a restore accepts base64 text ending in a line break.
  const std::string data = vault_core::b64::encode(vault_core::as_bytes(read_text(path))) + "\n";

  // Another account, whose own automatic passphrase does not open the file.
  vault::state::reset_vault_state_for_tests();
  unlock_with({"Other"}, "acct-2", "de-2");
  auto first = ok("vault_restore", {{"data", data}, {"passphrase", passphrase}});
  // Both logins are new to this account: 2 imported and 0 skipped. The second restore finds both
  // already there, and the numbers swap.
  EXPECT_EQ(first, (json::Value{{"imported", 2}, {"skipped", 0}}));
  EXPECT_EQ(titles(), (std::set<std::string>{"Bank", "Mail", "Other"}));
  auto again = ok("vault_restore", {{"data", data}, {"passphrase", passphrase}});
  EXPECT_EQ(again, (json::Value{{"imported", 0}, {"skipped", 2}}));

  const Result wrong(false, "Backup: wrong passphrase, or not a passphrase-encrypted backup");
  EXPECT_EQ(app::invoke_value("vault_restore", {{"data", data}, {"passphrase", ""}}), wrong);
  // The data is decoded before a passphrase is tried, so bad base64 is the error reported.
  EXPECT_EQ(app::invoke_value("vault_restore", {{"data", "not base64!"}}), Result(false, "Invalid vault data: bad base64"));
  // Neither failed restore added anything to the three titles from before.
  EXPECT_EQ(titles().size(), 3u);
}

TEST_F(BackupTest, ManualBackupsLeaveTheSettingsAlone) {
  unlock_with({"Bank"});
  use_backups_dir();
  // Kept as raw text, so the later comparison catches any change to the file, even in layout.
  const auto settings_before = read_text(settings_file());
  EXPECT_EQ(app::invoke_value("vault_backup_now", {{"passphrase", "short"}}),
            Result(false, "Backup: the backup passphrase must be at least 10 characters"));
  // The passphrase is checked before anything is written, so "short", with 5 of the 10 characters
  // needed, does not even create the folder.
  EXPECT_FALSE(fs::exists(backups()));

  auto made = ok("vault_backup_now", {{"passphrase", "correct horse battery"}});
  const fs::path path = made["path"].get<std::string>();
  EXPECT_TRUE(path.filename().string().ends_with(" (manual).age")) << path;
  EXPECT_EQ(read_text(settings_file()), settings_before);
  // The typed passphrase opens it; an absent one means the automatic one.
  const std::string data = vault_core::b64::encode(vault_core::as_bytes(read_text(path)));
  // Restoring into the same account finds Bank already there, which counts as 1 skipped and shows
  // that the file opened.
  EXPECT_EQ(ok("vault_restore", {{"data", data}, {"passphrase", "correct horse battery"}}),
            (json::Value{{"imported", 0}, {"skipped", 1}}));
  // Without a passphrase the automatic one is tried, and it does not open a file made with a typed
  // one.
  EXPECT_FALSE(app::invoke_value("vault_restore", {{"data", data}}).first);
}

TEST_F(BackupTest, BodiesAnswerLockedWhileLocked) {
  // The arguments are well formed, so the failure comes from the lock and not from argument
  // checks.
  for (const auto& [command, args] : std::vector<std::pair<const char*, json::Value>>{
           {"vault_backup_now", json::Value::object()},
           {"vault_backup_passphrase", json::Value::object()},
           {"vault_restore", {{"data", "AAAA"}}},
           {"vault_import_csv", {{"text", "password\np\n"}}}}) {
    EXPECT_EQ(app::invoke_value(command, args), Result(false, "The vault is locked.")) << command;
  }
}

TEST_F(BackupTest, CsvImportCountsReaderAndDuplicateSkips) {
  unlock_with({});
  // Two usable rows and one without username and password, which the reader leaves out.
  const std::string csv =
      "name,url,username,password\n"
      "Bank,https://bank.test,ann,pw1\n"
      "Mail,,bob,pw2\n"
      "Site,https://site.test,,\n";
  // Bank and Mail are imported and Site is the one skipped. On the second import the two are
  // duplicates as well, so 2 + 1 gives 3 skipped.
  EXPECT_EQ(ok("vault_import_csv", {{"text", csv}}), (json::Value{{"imported", 2}, {"skipped", 1}, {"source", "CSV"}}));
  EXPECT_EQ(titles(), (std::set<std::string>{"Bank", "Mail"}));
  EXPECT_EQ(ok("vault_import_csv", {{"text", csv}}), (json::Value{{"imported", 0}, {"skipped", 3}, {"source", "CSV"}}));
  // The bytes ff and fe never occur in UTF-8, so the text is refused as a whole and not row by
  // row.
  EXPECT_EQ(app::invoke_value("vault_import_csv", {{"text", "password\n\xff\xfe\n"}}),
            Result(false, "Import: the file is not UTF-8 text"));
}

TEST_F(BackupTest, DueAtTheIntervalBoundary) {
  // A fixed clock value, so that the cases do not depend on when the test runs.
  const std::uint64_t now = 1'800'000'000'000;
  struct Case {
    std::uint32_t days;
    std::optional<std::uint64_t> lastAt;
    std::uint64_t now;
    bool due;
  };
  // Seven days are 604,800,000 ms. A last run exactly that long ago is due, and one a millisecond
  // younger is not. No last run at all makes it due, unless the interval is 0.
  for (const auto& c : std::vector<Case>{
           {7, std::nullopt, now, true},
           {7, now - 604'800'000, now, true},
           {7, now - 604'799'999, now, false},
           {7, now + 5, now, false},        // last run in the future
           {0, std::nullopt, now, false},   // automatic backups off
           {1, 0, 0, false},                // clock before the epoch
       }) {
    vault::records::BackupSettings s;
    s.intervalDays = c.days;
    s.lastAt = c.lastAt;
    // The message lists the inputs, since the cases share one line; a last run that is not set
    // prints as 0.
    EXPECT_EQ(vault::account::auto_backup_due(s, c.now), c.due) << c.days << " " << c.lastAt.value_or(0) << " " << c.now;
  }
}

TEST_F(BackupTest, ScheduledRunWritesOnlyWhenDueAndRecordsFailures) {
  // Locked, or unlocked without a vault: nothing is written.
  ASSERT_TRUE(vault::account::run_due_auto_backup());
  // This account has no vault at all, which is a different case from an empty vault.
  unlock_with({}, "acct-1", "de-1", false);
  ASSERT_TRUE(vault::account::run_due_auto_backup());
  // These runs leave no trace: not even an error is recorded in the settings.
  EXPECT_FALSE(fs::exists(settings_file()));
  vault::state::reset_vault_state_for_tests();

  vault::records::BackupSettings s = vault::account::load_backup_settings();
  // The folder is stored before unlocking, because the backup runs during the unlock and must
  // already find it.
  s.dir = backups().string();
  ASSERT_TRUE(vault::account::save_backup_settings(s));
  // The unlock runs the registered step: the first backup is due at once.
  vault::account::register_auto_backup();
  unlock_with({"Bank"});
  // Read directly after the unlock, so the registered step has to be finished when installing
  // returns.
  auto after_unlock = stored();
  ASSERT_TRUE(after_unlock.lastAt);
  ASSERT_TRUE(after_unlock.lastPath);
  EXPECT_TRUE(fs::exists(*after_unlock.lastPath));
  ASSERT_TRUE(vault::account::run_due_auto_backup());
  EXPECT_EQ(stored(), after_unlock);  // not due again

  // A folder that cannot be made: the error is kept, lastAt is not moved.
  write_text(home.dir() / "plain-file", "x");
  auto broken = after_unlock;
  // The parent is a plain file, so no folder can be created below it.
  broken.dir = (home.dir() / "plain-file" / "backups").string();
  // Moves the last run back by the full default interval of 7 days, which makes the next run due
  // again.
  broken.lastAt = *after_unlock.lastAt - 7 * vault::account::kDayMs;
  ASSERT_TRUE(vault::account::save_backup_settings(broken));
  // The run itself reports success although no backup was written; the error is found in the
  // settings file.
  ASSERT_TRUE(vault::account::run_due_auto_backup());
  auto failed = stored();
  // Since lastAt keeps its old value, the backup stays due, and lastPath still names the last file
  // that was written.
  EXPECT_EQ(failed.lastAt, broken.lastAt);
  EXPECT_EQ(failed.lastPath, after_unlock.lastPath);
  EXPECT_EQ(failed.lastError, "Could not create " + broken.dir + ": Not a directory");
}

TEST_F(BackupTest, PruningRemovesOnlyTheOldestAutomaticBackups) {
  const fs::path dir = home.dir() / "prune";
  std::vector<std::string> autos;
  // Twelve names, for the days 10 to 21. Two-digit days make the order of the names the order of
  // the dates.
  for (int day = 10; day < 22; ++day) autos.push_back("Telvar Vault 2026-01-" + std::to_string(day) + " 0800Z (auto).age");
  // The manual files are older than the automatic ones, so pruning by age alone would remove them
  // first.
  const std::vector<std::string> others = {"Telvar Vault 2026-01-01 0800Z (manual).age",
                                           "Telvar Vault 2026-01-02 0800Z (manual).age",
                                           "Telvar Vault 2026-01-03 0800Z (manual).age", "Telvar Vault notes.txt"};
  for (const auto& n : autos) write_text(dir / n, "a");
  for (const auto& n : others) write_text(dir / n, "m");

  vault::account::prune_auto_backups(dir, 10);
  std::set<std::string> expected(others.begin(), others.end());
  // Keeping 10 of 12 drops the two oldest, days 10 and 11, hence the start at begin() + 2.
  expected.insert(autos.begin() + 2, autos.end());
  EXPECT_EQ(names_in(dir), expected);

  // A keep of 0 counts as 1.
  vault::account::prune_auto_backups(dir, 0);
  expected = {others.begin(), others.end()};
  // Only day 21, the newest, is left of the automatic backups.
  expected.insert(autos.back());
  EXPECT_EQ(names_in(dir), expected);
  vault::account::prune_auto_backups(home.dir() / "missing", 1);  // no folder: nothing happens
}

TEST_F(BackupTest, LinksPlantedAtTheBackupPathAreNotFollowed) {
  unlock_with({"Bank"});
  use_backups_dir();
  fs::create_directories(backups());
  const fs::path victim = home.dir() / "victim";
  write_text(victim, "keep me");
  // The file name carries the minute of writing: cover this one and the next.
  const auto now = vault::state::now_ms();
  std::vector<fs::path> targets;
  // The clock may pass into the next minute between this line and the write, so both possible
  // names are planted.
  for (auto t : {now, now + 60'000}) targets.push_back(backups() / vault::account::backup_file_name(t, true));
  for (const auto& t : targets) fs::create_symlink(victim, t);

  auto made = ok("vault_backup_now", json::Value::object());
  const fs::path path = made["path"].get<std::string>();
  EXPECT_EQ(read_text(victim), "keep me");
  // symlink_status looks at the path itself. A plain status would follow a link and report the
  // victim's type.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));

  // A link at the temporary sibling makes the write fail instead.
  for (const auto& t : targets) {
    // The link at the final name goes away and one at the temporary name takes its place, so now
    // the first write is what would meet it.
    fs::remove(t);
    fs::create_symlink(victim, vault::state::temp_sibling(t));
  }
  auto [good, text] = app::invoke_value("vault_backup_now", {{"passphrase", "correct horse battery"}});
  EXPECT_TRUE(good) << text;  // a manual backup has its own name
  // Cleared because the loop below plants some of the same names again, and create_symlink throws
  // if the path exists.
  for (const auto& t : targets) fs::remove(vault::state::temp_sibling(t));
  // The next automatic name: the plain one, or numbered above the backup of this minute.
  for (auto t : {now, now + 60'000}) {
    const std::string name = vault::account::backup_file_name(t, true);
    // Cuts the name before " (auto)" and inserts the number: "Telvar Vault 2026-01-10 0800Z
    // (auto).age" becomes "Telvar Vault 2026-01-10 0800Z 3 (auto).age".
    const std::string numbered = name.substr(0, name.rfind(" (")) + " 3 (auto).age";
    for (const auto& n : {name, numbered}) fs::create_symlink(victim, vault::state::temp_sibling(backups() / n));
  }
  // Without a passphrase the automatic name is used, and its temporary file is blocked by one of
  // the links. The command must fail and leave the victim unchanged.
  auto failed = app::invoke_value("vault_backup_now", json::Value::object());
  EXPECT_FALSE(failed.first);
  EXPECT_TRUE(failed.second.starts_with("Could not write ")) << failed.second;
  EXPECT_EQ(read_text(victim), "keep me");
}

TEST_F(BackupTest, SettingsUpdatesAreCheckedAndClamped) {
  // No update: the defaults, and no file written.
  write_text(home.dir() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  // The default folder comes from the documents folder set in user-dirs.dirs, with $HOME replaced
  // by the home path.
  auto shown = ok("vault_backup_settings", json::Value::object());
  EXPECT_EQ(shown, (json::Value{{"dir", (home.dir() / "Papers" / "Telvar Vault backups").string()},
                                {"intervalDays", 7},
                                {"keep", 10},
                                {"lastAt", nullptr},
                                {"lastError", nullptr},
                                {"lastPath", nullptr}}));
  // Asking for the settings does not store the defaults.
  EXPECT_FALSE(fs::exists(settings_file()));

  // The spaces and the tab around the folder are trimmed, 1000 days come down to 365 and a keep of
  // 0 goes up to 1.
  auto set = ok("vault_backup_settings", {{"update", {{"dir", "  /data/backups \t"}, {"intervalDays", 1000}, {"keep", 0}}}});
  EXPECT_EQ(set["dir"], "/data/backups");
  EXPECT_EQ(set["intervalDays"], 365);
  EXPECT_EQ(set["keep"], 1);
  EXPECT_EQ(stored().dir, "/data/backups");

  // A blank folder keeps the earlier one. An interval of 0 is stored as it is, since it turns
  // automatic backups off, and a keep of 500 comes down to 100.
  set = ok("vault_backup_settings", {{"update", {{"dir", "   "}, {"intervalDays", 0}, {"keep", 500}}}});
  EXPECT_EQ(set["dir"], "/data/backups");
  EXPECT_EQ(set["intervalDays"], 0);
  EXPECT_EQ(set["keep"], 100);

  EXPECT_EQ(app::invoke_value("vault_backup_settings", {{"update", {{"dir", "backups"}, {"keep", 5}}}}),
            Result(false, "Choose a full folder path, starting with /."));
  // An update is taken whole or not at all: the bad folder also kept the valid keep of 5 from
  // being stored.
  EXPECT_EQ(stored().keep, 100u);

  // A damaged file reads as the defaults.
  write_text(settings_file(), R"({"dir":"/x","intervalDays":7.5,"keep":2})");
  // One bad value discards the whole file: because 7.5 is no valid interval, keep shows the
  // default 10 and not the 2 in the file.
  EXPECT_EQ(ok("vault_backup_settings", json::Value::object())["keep"], 10);
}

TEST_F(BackupTest, RevealCreatesTheFolderAndOpensIt) {
  use_backups_dir();
  std::vector<std::string> launched;
  // Records the program call in place of starting one. The lambda refers to a local variable, so
  // the old launcher is put back before the test ends.
  auto old = vault::state::set_launcher([&](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
    launched = argv;
    return {};
  });
  EXPECT_EQ(app::invoke("vault_reveal_backups", "{}"), Result(true, "null"));
  vault::state::set_launcher(std::move(old));
  // Setting the folder did not create it, so its presence here is the command's work.
  EXPECT_TRUE(fs::is_directory(backups() ));
  EXPECT_EQ(launched, (std::vector<std::string>{"/usr/bin/xdg-open", backups().string()}));
}

}  // namespace

namespace {

using vault_core::item::Kind;

// The live settings items of vault a1.
std::size_t settings_items() {
  std::size_t n = 0;
  auto r = vault::state::with_unlocked(vault::state::Activity::Unchanged, [&](vault::state::UnlockedVault& v) -> std::expected<void, std::string> {
    // Adds 1 for each item that is of the settings kind and not deleted.
    for (const auto& e : v.session().items("a1")) n += e.resolved.item.kind == Kind::Prefs && !e.resolved.deleted;
    return {};
  });
  EXPECT_TRUE(r);
  return n;
}

void set_default_username(const std::string& name) {
  auto r = vault::state::with_unlocked(vault::state::Activity::Unchanged, [&](vault::state::UnlockedVault& v) {
    // Loads the settings, changes one field and saves them all, so the other fields keep their
    // values.
    vault::records::Prefs prefs = vault::sync::load_prefs(v);
    prefs.defaultUsername = name;
    return vault::sync::save_prefs(v, prefs);
  });
  ASSERT_TRUE(r) << r.error();
}

TEST_F(BackupTest, RestoreLeavesOutAuditRecordsAndTheSettingsItem) {
  // An account that copied a password in a shared vault and keeps settings.
  unlock_with({"Bank", "Mail"});
  std::string team_item;
  auto shared = vault::state::with_unlocked(vault::state::Activity::Unchanged,
                                            [&](vault::state::UnlockedVault& v) -> std::expected<void, std::string> {
                                              test_support::add_vault(v, "c2", "Team", std::vector<std::string>{"local"});
                                              // Audit records are kept for shared vaults only, so
                                              // c2 has to be shared before the copy below can
                                              // leave one.
                                              if (!test_support::share_owned_alone(v, "c2")) return std::unexpected(std::string("not shared"));
                                              auto ids = vault::sync::save_items(v, {login("c2", "Team login", "ann", "pw-t")});
                                              if (!ids) return std::unexpected(ids.error());
                                              // The id is handed out when saving, and the audit
                                              // call needs it to name the copied item.
                                              team_item = ids->front();
                                              return {};
                                            });
  ASSERT_TRUE(shared) << shared.error();
  set_default_username("ann@one.test");
  ok("vault_audit", {{"vault", "c2"}, {"item", team_item}, {"action", "copy"}, {"field", "password"}});
  use_backups_dir();
  const fs::path path = ok("vault_backup_now", json::Value::object())["path"].get<std::string>();
  const auto passphrase = ok("vault_backup_passphrase", json::Value::object()).get<std::string>();
  // Opens the file directly, without a restore, to see what it really contains.
  auto opened = vault_core::backup::decrypt(vault_core::as_bytes(read_text(path)), passphrase);
  ASSERT_TRUE(opened) << opened.error().text();
  auto count = [&](Kind kind) {
    return std::count_if(opened->items.begin(), opened->items.end(), [&](const auto& i) { return i.kind == kind; });
  };
  // The backup does hold the audit record and the settings item. Without this check, their absence
  // after the restore would prove nothing about the restore.
  ASSERT_EQ(count(Kind::Audit), 1);
  ASSERT_EQ(count(Kind::Prefs), 1);
  const std::string data = vault_core::b64::encode(vault_core::as_bytes(read_text(path)));

  // Another account with settings of its own.
  vault::state::reset_vault_state_for_tests();
  unlock_with({"Other"}, "acct-2", "de-2");
  set_default_username("bob@two.test");
  const auto settings_before = ok("vault_prefs", json::Value::object());
  // Bank, Mail and Team login make 3. The two items left out are not counted as skipped.
  EXPECT_EQ(ok("vault_restore", {{"data", data}, {"passphrase", passphrase}}),
            (json::Value{{"imported", 3}, {"skipped", 0}}));
  // Beside this account's own settings item, which stays the only one.
  EXPECT_EQ(titles(), (std::set<std::string>{"Bank", "Mail", "Other", "Team login", "Telvar Vault settings"}));
  EXPECT_EQ(ok("vault_prefs", json::Value::object()), settings_before);
  EXPECT_EQ(settings_items(), 1u);
}

TEST_F(BackupTest, RestoreSkipsItemsOfAnUnknownKind) {
  unlock_with({"Other"});
  vault_core::backup::BackupFile file;
  file.accountId = "acct-9";
  auto item = [](Kind kind, const std::string& title) {
    vault_core::backup::BackupItem i;
    i.vault = "v9";
    // The title doubles as the id, which keeps the ids distinct within the file.
    i.id = title;
    i.kind = kind;
    i.fields.emplace("title", vault_core::backup::BackupField{vault_core::SecureString(title), vault_core::item::FieldKind::Text});
    return i;
  };
  file.items = {item(Kind::Unknown, "From a newer version"), item(Kind::Note, "Plain note")};
  auto sealed = vault_core::backup::encrypt_with_work_factor(file, "a typed passphrase", 10);
  ASSERT_TRUE(sealed) << sealed.error().text();
  // The item of unknown kind appears in neither number: 1 imported, 0 skipped.
  EXPECT_EQ(ok("vault_restore", {{"data", vault_core::b64::encode(*sealed)}, {"passphrase", "a typed passphrase"}}),
            (json::Value{{"imported", 1}, {"skipped", 0}}));
  EXPECT_EQ(titles(), (std::set<std::string>{"Other", "Plain note"}));
}

// What a backup from elsewhere holds passes the checks a save makes: an
// environment variable that is not a reference, or a card look that does not
// read, keeps its item out; the rest is restored.
TEST_F(BackupTest, RestoreAppliesTheSaveChecks) {
  unlock_with({"Other"});
  vault_core::backup::BackupFile file;
  file.accountId = "acct-9";
  // Builds an item with a title and extra text fields. The title is also the id, so other items
  // can refer to it by title.
  auto item = [](Kind kind, const std::string& title, std::vector<std::pair<std::string, std::string>> more) {
    vault_core::backup::BackupItem i;
    i.vault = "v9";
    i.id = title;
    i.kind = kind;
    i.fields.emplace("title", vault_core::backup::BackupField{vault_core::SecureString(title), vault_core::item::FieldKind::Text});
    for (auto& [name, value] : more) {
      i.fields.emplace(name, vault_core::backup::BackupField{vault_core::SecureString(value), vault_core::item::FieldKind::Text});
    }
    return i;
  };
  // A well-formed reference, naming the "Plain note" item in the list below through its id.
  const std::string ref = R"({"vault":"v9","item":"Plain note","field":"title"})";
  // Good env holds one reference and passes. Number env has the same valid variable plus one that
  // is just 1, and a single bad variable keeps the whole item out.
  file.items = {item(Kind::Env, "Good env", {{"env:A", ref}}),
                item(Kind::Env, "Number env", {{"env:A", ref}, {"env:B", "1"}}),
                item(Kind::Env, "Null env", {{"env:C", "null"}}),
                item(Kind::Env, "List env", {{"env:D", "[]"}}),
                item(Kind::Env, "Object env", {{"env:E", "{}"}}),
                item(Kind::Env, "Bad name env", {{"env:lower", ref}}),
                item(Kind::Card, "Odd card", {{"look", R"({"color": 5})"}}),
                item(Kind::Note, "Plain note", {})};
  auto sealed = vault_core::backup::encrypt_with_work_factor(file, "a typed passphrase", 10);
  ASSERT_TRUE(sealed) << sealed.error().text();
  // Eight items in all: Good env and Plain note are imported, and the four envs with a wrong
  // value, the one with a lower-case name and the card are the 6 refused.
  EXPECT_EQ(ok("vault_restore", {{"data", vault_core::b64::encode(*sealed)}, {"passphrase", "a typed passphrase"}}),
            (json::Value{{"imported", 2}, {"skipped", 0}, {"refused", 6}}));
  EXPECT_EQ(titles(), (std::set<std::string>{"Other", "Good env", "Plain note"}));
}

TEST_F(BackupTest, TwoDeletesInOneMinuteKeepTwoBackups) {
  auto v = test_support::make_vault("local");
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{{"a1", "Personal"}, {"b2", "Work"}, {"c3", "Home"}}) {
    test_support::add_vault(v, id, name, std::vector<std::string>{"local"});
  }
  // Each vault to be deleted gets a login of its own, so a title tells which vault a backup
  // contained.
  ASSERT_TRUE(vault::sync::save_items(v, {login("b2", "Work login", "ann", "pw-w"), login("c3", "Home login", "ann", "pw-h")}));
  vault::state::install_unlocked_vault(std::move(v));
  use_backups_dir();
  // Fetched now, because the account is gone from memory by the time the files are restored.
  const auto passphrase = ok("vault_backup_passphrase", json::Value::object()).get<std::string>();
  // Backups already named for this minute and the next are not replaced.
  const auto now = vault::state::now_ms();
  std::vector<fs::path> earlier;
  // Covers this minute and the next, as the clock may move on before the deletes run.
  for (auto t : {now, now + 60'000}) earlier.push_back(backups() / vault::account::backup_file_name(t, true));
  for (const auto& p : earlier) write_text(p, "an earlier backup");

  // Deleting a vault writes a backup first and answers with its path.
  const fs::path first = ok("vault_vault_delete", {{"vault", "b2"}, {"typedName", "Work"}})["backup"].get<std::string>();
  const fs::path second = ok("vault_vault_delete", {{"vault", "c3"}, {"typedName", "Home"}})["backup"].get<std::string>();
  EXPECT_NE(first, second);
  // Recognisable content shows at once if a new backup had overwritten the file already there.
  for (const auto& p : earlier) EXPECT_TRUE(read_text(p) == "an earlier backup") << p;
  for (const auto& p : {first, second}) {
    EXPECT_TRUE(vault::records::is_auto_backup_name(p.string())) << p;
    EXPECT_EQ(p.parent_path(), backups());
  }

  // Each file brings back the vault deleted after it was written.
  for (const auto& [path, title] : std::vector<std::pair<fs::path, std::string>>{{first, "Work login"}, {second, "Home login"}}) {
    // Each file is restored into a newly unlocked, empty account, so the title can come from that
    // file only.
    vault::state::reset_vault_state_for_tests();
    unlock_with({}, "acct-2", "de-2");
    const std::string data = vault_core::b64::encode(vault_core::as_bytes(read_text(path)));
    ok("vault_restore", {{"data", data}, {"passphrase", passphrase}});
    EXPECT_TRUE(titles().contains(title)) << path;
  }
}

TEST_F(BackupTest, EveryBackupAnsweredInOneMinuteExists) {
  unlock_with({"Bank"});
  ok("vault_backup_settings", {{"update", {{"dir", backups().string()}, {"keep", 2}}}});
  std::vector<fs::path> answered;
  // Five backups in quick succession, with only 2 to keep, so both naming and pruning are put to
  // work.
  for (int i = 0; i < 5; ++i) answered.push_back(ok("vault_backup_now", json::Value::object())["path"].get<std::string>());
  // No name is given twice; the two written last are the two kept.
  EXPECT_EQ(std::set<fs::path>(answered.begin(), answered.end()).size(), answered.size());
  // Pruning must treat the numbered names in the order of writing: the fourth and fifth backups
  // remain, at indexes 3 and 4.
  EXPECT_EQ(names_in(backups()), (std::set<std::string>{answered[3].filename().string(), answered[4].filename().string()}));
  EXPECT_EQ(stored().lastPath, answered.back().string());
}

TEST_F(BackupTest, TheBackupBeforeAVaultDeleteIsNeverPruned) {
  auto v = test_support::make_vault("local");
  const std::vector<std::pair<std::string, std::string>> vaults = {
      {"a1", "Personal"}, {"b2", "Work"}, {"c3", "Home"}, {"d4", "Three"}};
  for (const auto& [id, name] : vaults) test_support::add_vault(v, id, name, std::vector<std::string>{"local"});
  ASSERT_TRUE(vault::sync::save_items(v, {login("b2", "Work login", "ann", "pw-w"), login("c3", "Home login", "ann", "pw-h"),
                                    login("d4", "Three login", "ann", "pw-t")}));
  vault::state::install_unlocked_vault(std::move(v));
  // With a keep of 1, ordinary pruning would leave a single file, the hardest setting for the
  // backups made by the deletes.
  ok("vault_backup_settings", {{"update", {{"dir", backups().string()}, {"keep", 1}}}});
  std::vector<fs::path> answered;
  // Starts at 1 so that Personal stays; the other three vaults are deleted one by one, each
  // leaving a backup.
  for (std::size_t i = 1; i < vaults.size(); ++i) {
    answered.push_back(
        ok("vault_vault_delete", {{"vault", vaults[i].first}, {"typedName", vaults[i].second}})["backup"].get<std::string>());
  }
  const fs::path now = ok("vault_backup_now", json::Value::object())["path"].get<std::string>();
  const fs::path later = ok("vault_backup_now", json::Value::object())["path"].get<std::string>();
  // The second ordinary backup pushes out the first. The backups from the deletes take up no place
  // in the keep of 1, or the later one could not remain beside them.
  EXPECT_FALSE(fs::exists(now));
  EXPECT_TRUE(fs::exists(later));
  const auto passphrase = ok("vault_backup_passphrase", json::Value::object()).get<std::string>();
  for (std::size_t i = 0; i < answered.size(); ++i) {
    ASSERT_TRUE(fs::exists(answered[i])) << answered[i];
    // They still carry a name that counts as automatic, so the name pattern alone does not say
    // whether a file may be pruned.
    EXPECT_TRUE(vault::records::is_auto_backup_name(answered[i].string())) << answered[i];
  }
  // Each brings back the vault deleted after it was written.
  for (std::size_t i = 0; i < answered.size(); ++i) {
    vault::state::reset_vault_state_for_tests();
    unlock_with({}, "acct-2", "de-2");
    const std::string data = vault_core::b64::encode(vault_core::as_bytes(read_text(answered[i])));
    ok("vault_restore", {{"data", data}, {"passphrase", passphrase}});
    // The index is shifted by one because Personal was not deleted: answered[0] belongs to
    // vaults[1], whose login is "Work login".
    EXPECT_TRUE(titles().contains(vaults[i + 1].second + " login")) << answered[i];
  }
}

TEST_F(BackupTest, BackUpNowRecordsAPathThatIsNotUtf8AsText) {
  // A home folder whose name is not UTF-8: the default backups folder is
  // named after it as text.
  const fs::path odd = home.dir() / "h\xff";
  // The folder has to exist before HOME points to it.
  fs::create_directories(odd);
  ::setenv("HOME", odd.c_str(), 1);
  unlock_with({"Bank"});
  auto [good, text] = app::invoke_value("vault_backup_now", json::Value::object());
  // Read while HOME still has the value the command ran with.
  const auto recorded = stored();
  ::setenv("HOME", home.dir().c_str(), 1);
  // Checked only after HOME is set back, so that a failure leaving the test here does not pass the
  // odd home on to later tests.
  ASSERT_TRUE(good) << text;
  const std::string shown = json::parse(text)->at("path").get<std::string>();
  // The bytes EF BF BD are the UTF-8 form of the replacement character U+FFFD, which stands in for
  // the invalid byte ff.
  const std::string folder = (home.dir() / "h\xEF\xBF\xBD" / "Documents" / "Telvar Vault backups").string();
  EXPECT_TRUE(shown.starts_with(folder + "/Telvar Vault ")) << shown;
  EXPECT_EQ(recorded.dir, folder);
  EXPECT_EQ(recorded.lastPath, shown);
  // The path shown to the user is the real one: the file lies in the folder with the replaced
  // name, so the recorded text can be used to open it.
  EXPECT_TRUE(fs::is_regular_file(shown));
}

}  // namespace

}  // namespace backups_test
