#pragma once
// An account of 10,000 items, one revision each, written by 3 devices: the
// agent's state reply and the opened account, kept in two files so that a
// run can start from the reply text without building the world. Shared by
// the unlock-to-list benchmark and its peak-memory program.
#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_login.hpp"
#include "vault/items/item_rows.hpp"
#include "vault/records/sync.hpp"
#include "vault_core/json_enums.hpp"
#include "vault_core/revision.hpp"
#include "vault_core/session.hpp"
#include "vault_core/vault_key.hpp"

namespace unlock_bench {

using namespace vault_core;
namespace json = vault_core::json;

inline constexpr std::size_t kItems = 10000;
inline constexpr std::string_view kVault = "0a0a";
inline constexpr std::uint64_t kStart = 1765000000000;

inline std::filesystem::path reply_path(const std::filesystem::path& dir) {
  return dir / fmt::format("unlock-{}-reply.json", kItems);
}
inline std::filesystem::path account_path(const std::filesystem::path& dir) {
  return dir / fmt::format("unlock-{}-account.json", kItems);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::string text(std::filesystem::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  const auto part = path.string() + ".part";
  std::ofstream(part, std::ios::binary) << text;
  std::filesystem::rename(part, path);
}

// Writes both files unless they are there already.
inline void make_world(const std::filesystem::path& dir) {
  if (std::filesystem::exists(reply_path(dir)) && std::filesystem::exists(account_path(dir))) return;
  const Keyset keyset = *Keyset::generate();
  const std::string account = "acc1";
  std::vector<SoftwareDeviceKey> keys;
  json::Value devices = json::Value::array();
  for (const char* id : {"d1", "d2", "d3"}) {
    keys.push_back(*SoftwareDeviceKey::generate(id));
    devices.push_back(vault::records::device_record_to_value(
        *DeviceRecord::certify(keyset, id, account, keys.back().public_key(), "Mac", "macos", 1)));
  }
  const SecureBytes vault_key = *vault_key::new_vault_key();
  json::Value grants = json::Value::array();
  grants.push_back(vault::records::vault_key_grant_to_value(
      *vault_key::grant(vault_key.view(), std::string(kVault), 1, account, keyset.kem_pub(), account, keyset)));
  json::Value revisions = json::Value::array();
  std::vector<std::uint64_t> counters(keys.size(), 0);
  for (std::size_t i = 0; i < kItems; ++i) {
    const std::size_t d = i % keys.size();
    const Stamp stamp{kStart + i, 0, keys[d].device_id()};
    Item it;
    bench_support::set_login_fields(it, i, std::to_string(i), "Kept for the benchmark.\nSecond line.", stamp);
    if (i % 10 == 0) it.set("totp", "JBSWY3DPEHPK3PXP", std::nullopt, stamp);
    const Payload p{1, {}, stamp, false, std::move(it)};
    const SecureBytes item_key = *revision::new_item_key();
    const std::string item_id = fmt::format("{:08x}-0000-4000-8000-000000000000", i);
    const Envelope e =
        *revision::seal({kVault, item_id, vault_key.view(), item_key.view(), p, 1, ++counters[d]}, keys[d]);
    json::Value entry = json::Value::object();
    entry["env"] = vault::records::envelope_to_value(e);
    entry["seq"] = i + 1;
    revisions.push_back(std::move(entry));
  }
  json::Value reply = json::Value::object();
  reply["devices"] = std::move(devices);
  reply["grants"] = std::move(grants);
  reply["revisions"] = std::move(revisions);
  reply["seq"] = kItems;
  write_file(reply_path(dir), json::dump(reply));

  json::Value opened = json::Value::object();
  opened["accountId"] = account;
  opened["sign"] = to_hex(keyset.sign_seed());
  opened["kem"] = to_hex(keyset.kem_seed());
  opened["backup"] = to_hex(keyset.backup_seed());
  write_file(account_path(dir), json::dump(opened));
}

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// An empty session of the opened account: what unlocking holds once the
// password hashing is done.
inline Session opened_session(const std::filesystem::path& dir) {
  const json::Value v = *json::parse(read_file(account_path(dir)));
  const Bytes sign = from_hex(v.at("sign").get<std::string>());
  const Bytes kem = from_hex(v.at("kem").get<std::string>());
  const Bytes backup = from_hex(v.at("backup").get<std::string>());
  Keyset keyset = Keyset::from_seeds(sign, kem, backup);
  AccountPublic pub;
  pub.accountId = v.at("accountId").get<std::string>();
  pub.signPub = keyset.sign_pub();
  pub.kemPub = keyset.kem_pub();
  return Session(std::move(pub), std::move(keyset));
}

// Phase times of one run, in ms.
struct Times {
  double parse = 0, ingest = 0, list = 0;
};

// Called after each stage of a run with the stage's name.
using StageHook = std::function<void(const char*)>;

// From the reply text to the list answer: read the reply, fill the session,
// take the revisions in, then write the item list; `rows` gets the number of
// rows. Items are merged and their rows written in one pass.
inline std::string unlock_to_list(Session& s, std::string reply_text, std::size_t& rows, Times* times = nullptr,
                                  const StageHook& stage = {}) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  const auto at = [&](const char* name) {
    if (stage) stage(name);
  };
  const auto t0 = Clock::now();
  std::vector<DeviceRecord> devices;
  std::vector<vault_key::VaultKeyGrant> grants;
  std::vector<Envelope> envelopes;
  {
    auto reply = *vault::records::read_state_reply(reply_text, vault::records::ListMode::Envelopes, s.ingest_config().max);
    at("parsed");
    std::string().swap(reply_text);  // a move from an empty text would keep the buffer
    at("text freed");
    envelopes = std::move(reply.revisions);
    devices = vault::records::list_skipping<DeviceRecord>(reply.rest, "devices");
    grants = vault::records::list_skipping<vault_key::VaultKeyGrant>(reply.rest, "grants");
  }
  const auto t1 = Clock::now();
  s.set_devices(std::move(devices));
  s.add_grants(grants);
  s.ingest(std::move(envelopes));
  at("ingested");
  ::malloc_trim(0);  // as opening does once the reply is taken in
  at("trimmed");
  const auto t2 = Clock::now();
  std::string list = vault::items::item_list_text(s, &rows);
  const auto t3 = Clock::now();
  at("list written");
  if (times) *times = Times{ms(t0, t1), ms(t1, t2), ms(t2, t3)};
  return list;
}

}  // namespace unlock_bench
