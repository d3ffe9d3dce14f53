/*
 * Tests field keys and backup file names against fixed patterns, and gathers texts from loosely
 * shaped JSON lists into sorted sets. Nothing here reports an error: a name that does not fit
 * gives false, and a list or element of the wrong shape adds nothing.
 */
#include "vault/records/common.hpp"

#include <array>

#include "vault_core/text_case.hpp"
#include "vault_core/utf8.hpp"

namespace vault::records {

bool is_card_field_key(std::string_view key) {
  static constexpr std::array<std::string_view, 7> kKeys{"name", "number", "month", "year", "year4", "expiry", "cvv"};
  for (auto k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

bool is_identity_field_key(std::string_view key) {
  static constexpr std::array<std::string_view, 13> kKeys{
      "fullName", "givenName", "familyName", "email",  "phone",      "company", "address1",
      "address2", "address3",  "city",       "region", "postalCode", "country"};
  for (auto k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

bool is_auto_backup_name(std::string_view path) {
  // The last component, ignoring trailing separators and "." components.
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path == ".") return false;
    // A cut can bare another separator, so the loop starts over: "a//." becomes "a/", then "a".
    if (path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return false;
  // The prefix takes 13 bytes and the ending 10. They cannot overlap, so the shortest name that
  // passes is "Telvar Vault (auto).age" with 23 bytes.
  return vault_core::utf8::valid(name) && name.size() >= 13 && name.starts_with("Telvar Vault ") && name.ends_with("(auto).age");
}

std::set<std::string> collect_device_id_set(const vault_core::json::Value& list) {
  std::set<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    auto it = e.find("deviceId");
    // An id listed twice is kept once.
    if (it != e.end() && it->is_string()) out.insert(it->get<std::string>());
  }
  return out;
}

std::set<std::pair<std::string, std::string>> collect_vault_account_pairs(const vault_core::json::Value& list) {
  std::set<std::pair<std::string, std::string>> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    auto v = e.find("vault");
    auto a = e.find("account");
    // Both texts must be present; half a pair is dropped.
    if (v != e.end() && v->is_string() && a != e.end() && a->is_string()) {
      out.emplace(v->get<std::string>(), a->get<std::string>());
    }
  }
  return out;
}

}  // namespace vault::records
