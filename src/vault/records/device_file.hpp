#pragma once
// device.json: this Mac's enrolment in an account, with its byte-exact pretty
// writer, and the order of the vault list.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vault/records/sync.hpp"
#include "vault_core/json.hpp"

namespace vault::records {

namespace json = vault_core::json;

// How Touch ID unlock works on this Mac.
enum class UnlockMode : std::uint8_t { Password = 0, Owner = 1 };
const json::Enum<UnlockMode>& json_enum(std::type_identity<UnlockMode>);

// Where this Mac's device signing key lives, tagged by "kind".
struct KeyForm {
  enum class Kind : std::uint8_t { Enclave = 0, Software = 1 };
  Kind kind = Kind::Enclave;
  std::string sealed;  // Software: base64 of nonce ‖ encrypted scalar ‖ tag
  bool operator==(const KeyForm&) const = default;
};

// The owner and the highest version of a vault's member list this Mac has
// verified; later lists must keep the owner and may not go back.
struct ListSeen {
  std::string owner;
  std::uint64_t version = 0;
  bool operator==(const ListSeen&) const = default;
};
const json::Record<ListSeen>& json_record(std::type_identity<ListSeen>);

struct DeviceFile {
  std::uint32_t v = 1;
  UnlockMode unlock = UnlockMode::Password;
  vault_core::account::AccountPublic account;
  std::string deviceId;
  DeviceRecord record;
  std::vector<vault_core::vault_key::VaultKeyGrant> grants;
  KeyForm key;
  std::optional<std::string> touchId;  // base64 of the sealed unlock key
  std::map<std::string, std::uint64_t> counters;  // vault id → highest counter used
  std::map<std::string, VaultMeta> metas;         // vault id → vault record
  std::optional<std::string> homeServer;
  std::map<std::string, ListSeen> lists;  // vault id → member list seen
  // Records of this computer's earlier device keys (a key its key store lost
  // and replaced), kept so what they signed still verifies.
  std::vector<DeviceRecord> formerRecords;
  // Place server id → vault id → the highest counter of this computer's
  // revisions that place confirmed taking (a failed push counts in `counters`
  // only), so a place that later holds less is noticed.
  std::map<std::string, std::map<std::string, std::uint64_t>> taken;
  bool operator==(const DeviceFile&) const = default;
};
const json::Record<DeviceFile>& json_record(std::type_identity<DeviceFile>);

// The whole text of device.json.
json::Expected<DeviceFile> device_file_from_json(std::string_view text);
json::Expected<DeviceFile> device_file_from_json(vault_core::ByteView bytes);
// device.json's bytes: pretty, two-space indent, no line end at the end.
std::string write_device_file_json(const DeviceFile& f);

}  // namespace vault::records

namespace vault_core::json {
// Object {"kind": ..., "sealed": ...} with "kind" anywhere, or ["kind", sealed].
template <>
struct Codec<vault::records::KeyForm> {
  static std::string expected() { return "internally tagged enum KeyForm"; }
  static Expected<void> from_value(Value&& v, vault::records::KeyForm& out);
  static Expected<void> from_text(TextReader& r, vault::records::KeyForm& out);
  static void write(Writer& w, const vault::records::KeyForm& v);
  static Value to_value(const vault::records::KeyForm& v);
  static bool empty(const vault::records::KeyForm&) { return false; }
};
}  // namespace vault_core::json
