// Backup files, their schedule and backup.json.
#include "vault/account/backups.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "vault/state/data_dirs.hpp"
#include "vault/records/common.hpp"
#include "vault_core/utf8.hpp"
#include "vault_core/backup.hpp"
#include "vault_core/session.hpp"

namespace vault::account {

namespace fs = std::filesystem;

// Writes encrypted backups of an unlocked vault, keeps their settings in backup.json and thins out
// old automatic ones. write_backup_file picks the passphrase and name, write_sealed_backup
// encrypts and stores the file, and only then are older automatic backups pruned. The scheduled
// run takes the same path when auto_backup_due says so, and records the outcome. Loading and
// saving settings do not lock this mutex themselves: whoever changes settings holds it from load
// to save, and takes it after the vault lock when both are needed.
std::mutex& backup_settings_mutex() {
  static std::mutex m;
  return m;
}

namespace {

// An empty file gives an empty string, not nullopt: copying nothing sets a fail flag on the output
// stream only, which is not checked.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// XDG_DOCUMENTS_DIR of user-dirs.dirs: "$HOME/..." or an absolute path.
std::optional<std::string> xdg_documents_dir(const std::string& home) {
  fs::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and ~/.config is
  // used.
  if (xdg && xdg[0] == '/') {
    config = xdg;
  } else {
    config = fs::path(home) / ".config";
  }
  auto text = read_small_file(config / "user-dirs.dirs");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  std::optional<std::string> found;
  while (std::getline(lines, line)) {
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=\"";
    if (!line.starts_with(key)) continue;
    auto end = line.rfind('"');
    // With no closing quote, rfind finds the opening one at index 18, below the key's length of
    // 19, and the line is passed over; without this check the length below would wrap around.
    if (end < key.size()) continue;
    std::string value = line.substr(key.size(), end - key.size());
    if (value.starts_with("$HOME/")) {
      // Drops the five characters of "$HOME" and keeps the slash, so "$HOME/Docs" becomes the home
      // path followed by "/Docs".
      value = home + value.substr(5);
    } else if (value == "$HOME") {
      value = home;
    }
    // The folder equal to HOME means "not set" for user-dirs.
    if (!value.starts_with("/") || fs::path(value).lexically_normal() == fs::path(home).lexically_normal()) {
      // An unusable value also cancels one found earlier, so the last properly quoted line
      // decides.
      found.reset();
      continue;
    }
    found = value;
  }
  return found;
}

// Seconds are dropped, so 0 and 59999 both give "1970-01-01 0000Z". Backups of the same minute
// therefore share a name, which free_backup_path tells apart.
std::string utc_stamp(std::uint64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  return buf;
}

// The number a name of the folder carries before its `tail` after `stem`: 1
// for the name itself, n for "stem n tail"; 0 for a name of another stem.
unsigned backup_number(std::string_view name, std::string_view stem, std::string_view tail) {
  // The length check keeps stem and tail from overlapping in a short name, which would make the
  // middle's length wrap around.
  if (!name.starts_with(stem) || !name.ends_with(tail) || name.size() < stem.size() + tail.size()) return 0;
  std::string_view middle = name.substr(stem.size(), name.size() - stem.size() - tail.size());
  if (middle.empty()) return 1;
  // One space and at most nine digits, so the number stays within 999999999 and cannot overflow.
  if (!middle.starts_with(' ') || middle.size() > 10) return 0;
  unsigned n = 0;
  for (char c : middle.substr(1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// The folder's path for a new backup: the name itself, or when the folder
// holds it or a numbered one of the same minute and kind, the name with a
// number above all of them before its " (kind).age". Since pruning never
// removes the newest backup, a name once answered is never given again.
fs::path free_backup_path(const fs::path& dir, const std::string& file_name) {
  const std::size_t kind = file_name.rfind(" (");
  // The split is at the last " (", so "X (a) (auto).age" has the stem "X (a)" and the tail "
  // (auto).age". Names of different kinds are numbered apart.
  const std::string stem = kind == std::string::npos ? file_name : file_name.substr(0, kind);
  const std::string tail = kind == std::string::npos ? std::string() : file_name.substr(kind);
  unsigned top = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    top = std::max(top, backup_number(it->path().filename().string(), stem, tail));
  }
  // Counts on from the highest number, not from the first gap: an empty folder gives the plain
  // name, while the plain name and number 3 give 4, even though 2 is free.
  for (unsigned n = top + 1;; ++n) {
    fs::path path = n == 1 ? dir / file_name : dir / (stem + " " + std::to_string(n) + tail);
    // Looks at the entry itself without following links, so a dangling symlink also counts as
    // taken.
    if (!fs::exists(fs::symlink_status(path, ec))) return path;
  }
}

}  // namespace

std::string default_backup_dir() {
  // Kept as text: bytes of HOME that are not UTF-8 become U+FFFD.
  const char* home = std::getenv("HOME");
  if (!home) return vault_core::utf8::lossy(records::default_backup_settings().dir);
  if (auto docs = xdg_documents_dir(home)) return vault_core::utf8::lossy((fs::path(*docs) / "Telvar Vault backups").string());
  return vault_core::utf8::lossy(records::default_backup_settings().dir);
}

// Does not report failure: a missing, unreadable or unparsable backup.json gives the defaults,
// with the folder worked out for this user.
records::BackupSettings load_backup_settings() {
  records::BackupSettings defaults = records::default_backup_settings();
  defaults.dir = default_backup_dir();
  auto dir = state::device_dir();
  if (!dir) return defaults;
  auto text = read_small_file(*dir / "backup.json");
  if (!text) return defaults;
  auto parsed = records::backup_settings_from_json(*text);
  if (!parsed) return defaults;
  return std::move(*parsed);
}

std::expected<void, std::string> save_backup_settings(const records::BackupSettings& settings) {
  auto dir = state::device_dir();
  if (!dir) return std::unexpected(dir.error());
  return state::write_file_atomic(*dir / "backup.json", records::write_backup_settings_json(settings));
}

// The bracketed kind must stay last before the extension, since free_backup_path puts its number
// in front of it.
std::string backup_file_name(std::uint64_t ms, bool automatic) {
  return "Telvar Vault " + utc_stamp(ms) + (automatic ? " (auto).age" : " (manual).age");
}

// The kBeforeDelete mark in the name is what makes prune_auto_backups pass this file over.
std::string delete_backup_file_name(std::uint64_t ms) {
  return "Telvar Vault " + utc_stamp(ms) + std::string(kBeforeDelete) + " (auto).age";
}

std::string joining_backup_file_name(std::uint64_t ms) {
  return "Telvar Vault " + utc_stamp(ms) + " (before joining main vault).age";
}

std::expected<std::string, std::string> write_sealed_backup(const state::UnlockedVault& v, std::string_view secret,
                                                             const fs::path& dir, const std::string& file_name) {
  // Snapshot and encryption come before any disk work, so a failure there leaves neither folder
  // nor file behind.
  const auto snapshot = vault_core::backup::snapshot(v.session(), state::now_ms());
  auto sealed = vault_core::backup::encrypt_with_work_factor(snapshot, secret, vault_core::backup::kWorkFactor);
  if (!sealed) return std::unexpected(sealed.error().text());

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Could not create " + dir.string() + ": " + ec.message());

  const fs::path target = free_backup_path(dir, file_name);
  if (auto written = state::write_file_atomic(target, vault_core::as_text(*sealed)); !written) {
    return std::unexpected(written.error());
  }
  // The name can differ from file_name by an added number, so callers must use this path.
  return target.string();
}

std::expected<std::string, std::string> write_backup_file(const state::UnlockedVault& v,
                                                           const records::BackupSettings& settings,
                                                           const vault_core::SecureString* passphrase,
                                                           bool before_delete) {
  // A null passphrase alone makes the backup automatic; with a passphrase, before_delete has no
  // effect and nothing is pruned.
  const bool automatic = passphrase == nullptr;
  // Declared out here because secret is only a view into it and must stay valid through the
  // encryption.
  vault_core::SecureString derived;
  if (automatic) {
    derived = vault_core::backup::auto_passphrase(v.session().account_keyset(),
                                                  vault_core::as_bytes(v.session().account_public().accountId));
  }
  const std::string_view secret = automatic ? derived.view() : passphrase->view();
  const fs::path dir(settings.dir);
  const std::string name =
      automatic && before_delete ? delete_backup_file_name(state::now_ms()) : backup_file_name(state::now_ms(), automatic);
  auto path = write_sealed_backup(v, secret, dir, name);
  // Pruning waits for a successful write, so a failed backup does not cost an older one.
  if (path && automatic) prune_auto_backups(dir, settings.keep, fs::path(*path).filename().string());
  return path;
}

// Removes the oldest automatic backups until keep are left. With keep at 3 and five files, the two
// oldest go; if just_written is among those two, it is passed over and the next oldest goes
// instead.
void prune_auto_backups(const fs::path& dir, std::uint32_t keep, std::string_view just_written) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // (time written, name) of the automatic backups that count.
  std::vector<std::pair<fs::file_time_type, std::string>> backups;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (!records::is_auto_backup_name(name)) continue;
    // The backup written before a vault delete is that vault's only copy.
    if (name.find(kBeforeDelete) != std::string::npos) continue;
    // Has its own error code, so one file whose time cannot be read does not end the listing.
    std::error_code time_ec;
    // Anything but a regular file, symlinks included, gets the earliest time and so is first in
    // line for removal.
    const auto written = fs::symlink_status(it->path(), time_ec).type() == fs::file_type::regular
                             ? fs::last_write_time(it->path(), time_ec)
                             : fs::file_time_type::min();
    backups.emplace_back(time_ec ? fs::file_time_type::min() : written, std::move(name));
  }
  std::sort(backups.begin(), backups.end());
  const std::size_t floor = std::max<std::uint32_t>(keep, 1);
  std::size_t left = backups.size();
  for (const auto& [written, name] : backups) {
    if (left <= floor) break;
    // The new backup can sort as old when the clock was set back, so it is kept by name rather
    // than by time.
    if (name == just_written) continue;
    std::error_code ignored;
    fs::remove(dir / name, ignored);
    // Drops even when the removal failed, so a file that cannot be deleted does not cost a newer
    // one its place.
    --left;
  }
}

bool auto_backup_due(const records::BackupSettings& settings, std::uint64_t now) {
  if (settings.intervalDays == 0) return false;
  // No automatic backup recorded yet means one is due at once.
  if (!settings.lastAt) return true;
  if (now == 0) return false;
  // A last backup dated in the future counts as 0 elapsed; plain unsigned subtraction would wrap
  // to a huge value and make a backup due.
  const std::uint64_t elapsed = now > *settings.lastAt ? now - *settings.lastAt : 0;
  return elapsed >= std::uint64_t{settings.intervalDays} * kDayMs;
}

std::expected<void, std::string> run_due_auto_backup() {
  // The guard is held to the end because v refers into the state it protects.
  auto guard = state::lock_vault_state();
  if (!guard->unlocked) return {};
  std::lock_guard settings_lock(backup_settings_mutex());
  auto settings = load_backup_settings();
  if (!auto_backup_due(settings, state::now_ms())) return {};
  const state::UnlockedVault& v = *guard->unlocked;
  // With no vaults in the session nothing is written and lastAt stays, so the backup remains due.
  if (vault_core::session::session_vault_ids(v.session()).empty()) return {};
  auto path = write_backup_file(v, settings, nullptr);
  if (path) {
    settings.lastAt = state::now_ms();
    settings.lastPath = vault_core::utf8::lossy(*path);
    settings.lastError.reset();
  } else {
    // lastAt is left as it was, so the next run tries again. The failure is kept in the settings,
    // while the return value tells only whether those were saved.
    settings.lastError = vault_core::utf8::lossy(path.error());
  }
  return save_backup_settings(settings);
}

void register_auto_backup() {
  // The result can be dropped because a failed backup is noted in lastError.
  state::register_after_install(state::AfterInstall::AutoBackup, [] { (void)run_due_auto_backup(); });
}

}  // namespace vault::account
