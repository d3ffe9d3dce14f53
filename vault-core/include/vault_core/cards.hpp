#pragma once
// Card brands from the leading digits of a card number, the last digits for
// lists, and the checked appearance of a card.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault_core/error.hpp"
#include "vault_core/json.hpp"

namespace vault_core::cards {

enum class CardBrand : std::uint8_t {
  Visa = 0,
  Mastercard = 1,
  Amex = 2,
  Discover = 3,
  Diners = 4,
  Jcb = 5,
  Unionpay = 6,
  Maestro = 7,
  Unknown = 8,
};

// The lower-case word of a brand ("visa", ..., "unknown").
std::string_view brand_text(CardBrand brand);

struct BrandInfo {
  CardBrand brand = CardBrand::Unknown;
  std::string name;
  std::vector<std::uint64_t> groups;
  std::string codeName;
  std::uint64_t codeLength = 3;

  bool operator==(const BrandInfo&) const = default;
};

// The brand by the number's leading ASCII digits (other characters skipped).
BrandInfo brand_of(std::string_view number);
// The last four digits, or all of them when there are fewer.
std::string last4(std::string_view number);

// A card's appearance.
struct Look {
  std::optional<std::string> preset;
  std::optional<std::string> pattern;
  std::optional<std::string> finish;
  std::optional<std::string> color;
  std::optional<std::string> color2;
  std::optional<json::Value> logo;

  bool operator==(const Look&) const = default;

  // Reads the JSON text of a "look" field and checks its colours and logo.
  static Result<Look> parse(std::string_view text);
};

// Reads a Look with the common record rules; the reader's error text on failure.
json::Expected<Look> look_from_json(std::string_view text);

}  // namespace vault_core::cards
