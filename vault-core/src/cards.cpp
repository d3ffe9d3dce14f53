/*
 * Recognises a card's brand from its leading digits and checks the stored look of a card. For
 * brands, the number is stripped to its digits, matched against a table of ranges, and the brand
 * found is turned into its display details. For looks, JSON is decoded into a Look first, and the
 * colours and logo are then checked by value, so a Look returned by parse has passed both steps.
 */
#include "vault_core/cards.hpp"

#include <cctype>

namespace vault_core::cards {

namespace {

// One inclusive range of leading digits. Both bounds must have as many digits as the row compares,
// since brand_of tests them against a number built from exactly that many.
struct Row {
  std::uint32_t low;
  std::uint32_t high;
  std::size_t digits;  // how many leading digits the range compares
  CardBrand brand;
};

// Checked from the top; the first row whose range holds the leading digits decides.
constexpr Row kRows[] = {
    {34, 34, 2, CardBrand::Amex},
    {37, 37, 2, CardBrand::Amex},
    {300, 305, 3, CardBrand::Diners},
    {36, 36, 2, CardBrand::Diners},
    {38, 39, 2, CardBrand::Diners},
    {3528, 3589, 4, CardBrand::Jcb},
    {4, 4, 1, CardBrand::Visa},
    {51, 55, 2, CardBrand::Mastercard},
    {2221, 2720, 4, CardBrand::Mastercard},
    {6011, 6011, 4, CardBrand::Discover},
    {644, 649, 3, CardBrand::Discover},
    {65, 65, 2, CardBrand::Discover},
    {50, 50, 2, CardBrand::Maestro},
    {56, 58, 2, CardBrand::Maestro},
    {67, 67, 2, CardBrand::Maestro},
    {62, 62, 2, CardBrand::Unionpay},
    {6304, 6304, 4, CardBrand::Maestro},
};

// Largest accepted logo data URL is one byte less.
constexpr std::size_t kLogoUrlLimit = 409665;

// Accepts "#" and six hex digits in either case, such as "#1a2B3c"; short forms like "#fff" fail
// on length.
bool is_colour(const std::string& c) {
  if (c.size() != 7 || c[0] != '#') return false;
  // The cast matters because isxdigit is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  for (std::size_t i = 1; i < 7; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(c[i]))) return false;
  return true;
}

// Only a logo object whose kind is "image" is restricted. Other values pass as they are, while an
// image without a string dataUrl is refused.
bool logo_ok(const json::Value& logo) {
  if (!logo.is_object()) return true;
  const auto kind = logo.find("kind");
  if (kind == logo.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "image") return true;
  const auto url = logo.find("dataUrl");
  if (url == logo.end() || !url->is_string()) return false;
  const std::string& u = url->get_ref<const std::string&>();
  // The shortest prefixes below, PNG and GIF, have 22 characters, so 21 or fewer cannot match. At
  // the top, 307200 bytes of image become 409600 base64 characters, which leaves 64 for the
  // prefix.
  if (u.size() <= 21 || u.size() >= kLogoUrlLimit) return false;
  for (const std::string_view prefix : {"data:image/png;base64,", "data:image/gif;base64,",
                                        "data:image/jpeg;base64,", "data:image/webp;base64,"})
    if (u.starts_with(prefix)) return true;
  return false;
}

std::string digits_of(std::string_view number) {
  std::string out;
  for (const char c : number)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

// The group sizes add up to the printed number's length: 4 + 6 + 5 = 15 for American Express, 14
// for Diners Club and 16 for the others. The return after the switch serves Unknown and keeps a
// generic layout available.
BrandInfo info(CardBrand brand) {
  switch (brand) {
    case CardBrand::Amex: return {brand, "American Express", {4, 6, 5}, "CID", 4};
    case CardBrand::Diners: return {brand, "Diners Club", {4, 6, 4}, "CVV", 3};
    case CardBrand::Jcb: return {brand, "JCB", {4, 4, 4, 4}, "CAV", 3};
    case CardBrand::Visa: return {brand, "Visa", {4, 4, 4, 4}, "CVV", 3};
    case CardBrand::Mastercard: return {brand, "Mastercard", {4, 4, 4, 4}, "CVC", 3};
    case CardBrand::Discover: return {brand, "Discover", {4, 4, 4, 4}, "CID", 3};
    case CardBrand::Maestro: return {brand, "Maestro", {4, 4, 4, 4}, "CVC", 3};
    case CardBrand::Unionpay: return {brand, "UnionPay", {4, 4, 4, 4}, "CVN", 3};
    case CardBrand::Unknown: break;
  }
  return {CardBrand::Unknown, "Card", {4, 4, 4, 4}, "CVC", 3};
}

}  // namespace

std::string_view brand_text(CardBrand brand) {
  switch (brand) {
    case CardBrand::Visa: return "visa";
    case CardBrand::Mastercard: return "mastercard";
    case CardBrand::Amex: return "amex";
    case CardBrand::Discover: return "discover";
    case CardBrand::Diners: return "diners";
    case CardBrand::Jcb: return "jcb";
    case CardBrand::Unionpay: return "unionpay";
    case CardBrand::Maestro: return "maestro";
    case CardBrand::Unknown: break;
  }
  return "unknown";
}

// Spaces and dashes are ignored. "3530 1" fails the two-digit rows with 35 and the 300 to 305 row
// with 353, then matches 3528 to 3589 with 3530 and gives Jcb.
BrandInfo brand_of(std::string_view number) {
  const std::string digits = digits_of(number);
  for (const Row& row : kRows) {
    // A partly typed number skips rows it is too short for: "4" is already Visa, but "63" stays
    // Unknown until "6304" is complete.
    if (digits.size() < row.digits) continue;
    std::uint32_t lead = 0;
    for (std::size_t i = 0; i < row.digits; ++i) lead = lead * 10 + static_cast<std::uint32_t>(digits[i] - '0');
    if (lead >= row.low && lead <= row.high) return info(row.brand);
  }
  return info(CardBrand::Unknown);
}

// With four digits or fewer the result is whatever digits there are, possibly none; the size test
// also keeps the subtraction from wrapping.
std::string last4(std::string_view number) {
  const std::string digits = digits_of(number);
  return digits.size() <= 4 ? digits : digits.substr(digits.size() - 4);
}

// The static table is built on the first call and shared by later ones. Each key is optional, so a
// look may set just some of them.
inline const json::Record<Look>& json_record(std::type_identity<Look>) {
  static const json::Record<Look> r{"Look", {
      json::optional("preset", &Look::preset),
      json::optional("color", &Look::color),
      json::optional("color2", &Look::color2),
      json::optional("finish", &Look::finish),
      json::optional("pattern", &Look::pattern),
      json::optional("logo", &Look::logo),
  }};
  return r;
}

json::Expected<Look> look_from_json(std::string_view text) { return json::from_text<Look>(text); }

Result<Look> Look::parse(std::string_view text) {
  auto look = look_from_json(text);
  if (!look) return error::fail(Error::invalid("card look: " + look.error()));
  // Absent colours are skipped; the double dereference goes from the pointer to the optional and
  // then to its string.
  for (const auto* colour : {&look->color, &look->color2})
    if (*colour && !is_colour(**colour)) return error::fail(Error::invalid("card look: a colour must be #rrggbb"));
  if (look->logo && !logo_ok(*look->logo))
    return error::fail(Error::invalid("card look: the logo must be a PNG, JPEG, GIF or WebP under 300 KB"));
  return std::move(*look);
}

}  // namespace vault_core::cards
