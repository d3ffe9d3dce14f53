#include "vault/items/item_rows.hpp"

#include "vault_core/cards.hpp"
#include "vault_core/json_enums.hpp"
#include "vault_core/report.hpp"

namespace vault {
namespace {

using vault_core::item::Item;
using vault_core::item::Kind;

Json text_or_null(std::optional<std::string_view> v) { return v ? Json(std::string(*v)) : Json(nullptr); }

constexpr std::string_view kDots = "\xE2\x80\xA2\xE2\x80\xA2";  // ••

Json subtitle_of(const Item& item) {
  switch (item.kind) {
    case Kind::Card: {
      auto number = item.get("number");
      if (!number) return nullptr;
      auto brand = vault_core::cards::brand_of(*number);
      return brand.name + " " + std::string(kDots) + " " + vault_core::cards::last4(*number);
    }
    case Kind::BankAccount: {
      std::optional<std::string> last4;
      if (auto account = item.get("accountNumber")) {
        std::string l = vault_core::cards::last4(*account);
        if (!l.empty()) last4 = std::move(l);
      }
      if (auto bank = item.get("bank")) {
        if (last4) return std::string(*bank) + " " + std::string(kDots) + " " + *last4;
        return std::string(*bank);
      }
      if (last4) return std::string(kDots) + " " + *last4;
      return nullptr;
    }
    case Kind::SshKey:
      return text_or_null(item.get("fingerprint"));
    case Kind::Identity: {
      auto line = vault_core::item::identity_line(item);
      return line ? Json(*line) : Json(nullptr);
    }
    case Kind::Env: {
      std::size_t n = 0;
      for (const auto& [name, field] : item.fields) {
        if (name.starts_with("env:")) ++n;
      }
      return std::to_string(n) + (n == 1 ? " variable" : " variables");
    }
    default:
      return nullptr;
  }
}

}  // namespace

Json item_row(const vault_core::session::CurrentItem& entry) {
  const Item& item = entry.resolved.item;
  const bool card = item.kind == Kind::Card;
  auto urls = item.urls();
  Json brand = nullptr;
  if (card) {
    if (auto number = item.get("number")) {
      brand = vault_core::json::card_brand_to_value(vault_core::cards::brand_of(*number).brand);
    }
  }
  return Json{
      {"id", entry.id},
      {"vault", entry.vault},
      {"kind", vault_core::json::kind_to_value(item.kind)},
      {"title", std::string(item.title())},
      {"username", text_or_null(item.get("username"))},
      {"url", urls.empty() ? Json(nullptr) : Json(urls.front())},
      {"subtitle", subtitle_of(item)},
      {"holder", card ? text_or_null(item.get("name")) : Json(nullptr)},
      {"brand", brand},
      {"look", card ? text_or_null(item.get("look")) : Json(nullptr)},
      {"keys", vault_core::report::sections_of(item).size()},
      {"updated", entry.stamp.ms},
      {"conflict", item.conflict.has_value()},
      {"deleted", entry.resolved.deleted},
      {"hasTotp", item.fields.contains("totp")},
  };
}

}  // namespace vault
