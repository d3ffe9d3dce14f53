/*
 * Turns the stored text of a payment card into the single value a form field wants. It looks the
 * card up in the session, reads one stored field and reshapes it where needed. An absent or empty
 * field ends in an error naming the key, and so does an unknown key.
 */
#include "vault/cards/card_fields.hpp"

#include <optional>

namespace vault::cards {

using vault_core::SecureString;

std::expected<SecureString, std::string> card_field_value(const vault_core::Session& session, std::string_view vault,
                                                          std::string_view item_id, std::string_view key) {
  auto card = session.item(vault, item_id);
  if (!card) return std::unexpected(std::string("That card is gone."));
  const auto& it = card->resolved.item;
  auto missing = [&] { return std::unexpected("That card has no " + std::string(key) + "."); };
  auto nonempty = [&](std::string_view name) -> std::optional<std::string_view> {
    auto v = it.get(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  if (key == "number") {
    auto v = nonempty("number");
    if (!v) return missing();
    SecureString out;
    // Separators go, so "4000 0000" becomes "40000000"; a value without digits counts as missing.
    for (char c : *v)
      if (c >= '0' && c <= '9') out.push_back(c);
    if (out.empty()) return missing();
    return out;
  }
  if (key == "name" || key == "cvv" || key == "expiry") {
    auto v = nonempty(key);
    if (!v) return missing();
    return SecureString(*v);
  }
  if (key == "month" || key == "year" || key == "year4") {
    auto v = nonempty("expiry");
    if (!v) return missing();
    SecureString digits;
    for (char c : *v)
      if (c >= '0' && c <= '9') digits.push_back(c);
    if (digits.size() < 4) return missing();
    const std::string_view d = digits.view();
    if (key == "month") return SecureString(d.substr(0, 2));
    SecureString out(key == "year4" ? "20" : "");
    // The last two digits are the year, so "08/27" and "08/2027" both give "27", or "2027" for
    // year4.
    out.append(d.substr(d.size() - 2));
    return out;
  }
  return missing();
}

}  // namespace vault::cards
