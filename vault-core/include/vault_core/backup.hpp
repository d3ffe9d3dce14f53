#pragma once
// Encrypted backups: every readable item as a BackupFile, written as pretty
// JSON and encrypted in the age v1 format to one scrypt passphrase recipient.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault_core/account.hpp"
#include "vault_core/bytes.hpp"
#include "vault_core/error.hpp"
#include "vault_core/item.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::session {
struct Session;
}  // namespace vault_core::session

namespace vault_core::backup {

inline constexpr std::string_view kFormat = "telvar-vault-backup";
inline constexpr std::uint32_t kVersion = 1;
// The scrypt work factor (log2 N) the app writes, and the largest one read:
// above it a file costs gigabytes and many seconds before the passphrase is
// known to be wrong, so it is refused with its own text first.
inline constexpr unsigned kWorkFactor = 18;
inline constexpr unsigned kMaxWorkFactor = 20;
// Shortest passphrase, in Unicode scalar values.
inline constexpr std::size_t kMinPassphraseChars = 10;

// One field of a backed-up item: value and kind, no stamp.
struct BackupField {
  SecureString v;
  item::FieldKind k = item::FieldKind::Text;

  bool operator==(const BackupField&) const = default;
};

struct BackupItem {
  std::string vault;
  std::string id;
  item::Kind kind = item::Kind::Login;
  std::map<std::string, BackupField> fields;
  std::vector<item::HistoryEntry> history;

  bool operator==(const BackupItem&) const = default;
};

// The plaintext of a backup.
struct BackupFile {
  std::string format{kFormat};
  std::uint32_t v = kVersion;
  std::string accountId;
  std::uint64_t exportedAt = 0;
  std::vector<BackupItem> items;

  bool operator==(const BackupFile&) const = default;
};

// Every live item of the vaults the session holds keys for, by ascending
// vault id, each vault's items in the session's order.
BackupFile snapshot(const session::Session& session, std::uint64_t now_ms);

// Reads a whole backup document; the JSON reader's error text on failure.
std::expected<BackupFile, std::string> backup_file_from_json(ByteView json);
// Appends the pretty JSON of a backup (two-space indent, no final line feed).
void write_backup_file(SecureString& out, const BackupFile& file);

// Encrypts a backup to a passphrase of at least 10 characters; `work_factor`
// must lie in 1..63 (anything else aborts). Errors are Backup.
Result<Bytes> encrypt_with_work_factor(const BackupFile& file, std::string_view passphrase, unsigned work_factor);

// Reads an encrypted backup. Backup "not an age file: {}", "wrong passphrase,
// or not a passphrase-encrypted backup", the payload's reading error, "not a
// Telvar vault backup" or "unsupported backup format", checked in that order.
Result<BackupFile> decrypt(ByteView bytes, std::string_view passphrase);

// The automatic passphrase from the account's backup seed: 8 groups of 4
// base32 characters joined by "-". The app passes the account id as the salt.
SecureString auto_passphrase(const account::Keyset& keyset, ByteView salt);

// The age v1 file format with scrypt recipients, over a whole file in memory.
namespace age {

inline constexpr std::string_view kIntro = "age-encryption.org/v1";
inline constexpr std::size_t kFileKeyLen = 16;
inline constexpr std::size_t kNonceLen = 16;
inline constexpr std::size_t kChunkLen = 64 * 1024;

struct Stanza {
  std::vector<std::string> args;  // args[0] is the stanza type
  Bytes body;
};

struct Header {
  std::vector<Stanza> stanzas;
  Bytes mac;
  // Bytes of the file covered by the MAC (through the "---" of the last line).
  std::size_t mac_covered = 0;
  // Where the payload (nonce, then chunks) begins.
  std::size_t payload_at = 0;
};

// The header and the presence of the payload nonce; age's text on failure.
std::expected<Header, std::string> parse_header(ByteView file);
// The file key from the one scrypt stanza, or none (wrong passphrase, other
// recipients, a malformed stanza or a work factor above `max_work_factor`).
std::optional<SecureBytes> unwrap_scrypt(const Header& header, std::string_view passphrase,
                                         unsigned max_work_factor);
bool mac_matches(ByteView file, const Header& header, ByteView file_key);
// The whole payload, authenticated chunk by chunk; the reading error's text.
std::expected<SecureBytes, std::string> decrypt_payload(ByteView file, const Header& header, ByteView file_key);
// A whole age file for one scrypt recipient; the text of a failure.
std::expected<Bytes, std::string> encrypt(ByteView plaintext, std::string_view passphrase, unsigned work_factor);

}  // namespace age

}  // namespace vault_core::backup

namespace vault_core {
using backup::BackupField;
using backup::BackupFile;
using backup::BackupItem;
}  // namespace vault_core
