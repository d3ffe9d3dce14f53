#pragma once
// Small shared helpers of the record code: field-key tests, the automatic
// backup name test, the member lookup and sorted-set collections.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault_core/json.hpp"

namespace vault::records {

// "name", "number", "month", "year", "year4", "expiry", "cvv".
bool is_card_field_key(std::string_view key);
// "fullName", "givenName", "familyName", "email", "phone", "company",
// "address1", "address2", "address3", "city", "region", "postalCode", "country".
bool is_identity_field_key(std::string_view key);
// The path's last component is an ordinary UTF-8 name of at least 13 bytes that
// begins "Telvar Vault " and ends "(auto).age".
bool is_auto_backup_name(std::string_view path);

// From `pos` onwards, the first member whose `account` equals `account` byte
// for byte; `pos` moves past it, or to the end when there is none.
template <class M>
M* find_member_by_account(std::span<M> members, std::size_t& pos, std::string_view account) {
  for (; pos < members.size(); ++pos) {
    if (members[pos].account == account) return &members[pos++];
  }
  return nullptr;
}

// The "deviceId" texts of a list of objects (other elements skipped).
std::set<std::string> collect_device_id_set(const vault_core::json::Value& list);
// The ("vault", "account") text pairs of a list of objects, by vault then account.
std::set<std::pair<std::string, std::string>> collect_vault_account_pairs(const vault_core::json::Value& list);

template <class T>
std::set<std::string> collect_key_set(const std::map<std::string, T>& map) {
  std::set<std::string> out;
  for (const auto& [k, v] : map) out.insert(k);
  return out;
}
template <class T>
std::set<std::string> collect_texts_and_keys(std::span<const std::string> texts, const std::map<std::string, T>& map) {
  std::set<std::string> out(texts.begin(), texts.end());
  for (const auto& [k, v] : map) out.insert(k);
  return out;
}

}  // namespace vault::records
