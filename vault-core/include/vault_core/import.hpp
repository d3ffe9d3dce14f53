#pragma once
// Items to be created from outside data: CSV exports of other password
// managers, and decrypted backups of this vault.
#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault_core/backup.hpp"
#include "vault_core/error.hpp"
#include "vault_core/item.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::import {

// One item to be created.
struct Draft {
  item::Kind kind = item::Kind::Login;
  std::map<std::string, std::pair<SecureString, item::FieldKind>> fields;
  std::vector<item::HistoryEntry> history;

  bool operator==(const Draft&) const = default;
};

struct ImportResult {
  // "Bitwarden", "Apple Passwords", "CSV" or "Telvar backup".
  std::string source;
  std::vector<Draft> drafts;
  // CSV rows left out for want of a username, password or notes.
  std::size_t skipped = 0;
};

// Reads an exported CSV file's text; Import with the reader's text, or when
// no password-like column is found.
Result<ImportResult> csv(std::string_view text);
// One draft per backed-up item; never fails.
ImportResult from_backup(const backup::BackupFile& file);

// RFC 4180 records (comma, double quotes, CR / LF / CR LF line ends; blank
// lines skipped); the reader's text for input that is not UTF-8 or ends
// inside a quoted cell.
using CsvRecord = std::vector<SecureString>;
std::expected<std::vector<CsvRecord>, std::string> read_csv(std::string_view text);

}  // namespace vault_core::import
