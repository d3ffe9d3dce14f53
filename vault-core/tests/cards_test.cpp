/*
 * Checks how a card number is mapped to its brand and how the stored look of a card is validated.
 * Brand detection works on the leading digits alone, so it gives answers while a number is still
 * being typed, and it ignores separators. Look parsing first reads the JSON and then applies the
 * colour rule and the logo rule, with every failure prefixed by "card look: ".
 */
#include "vault_core/cards.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cards_test {

using namespace vault_core::cards;

// The payment networks' published test numbers.
TEST(Cards, NetworkTestNumbers) {
  const std::vector<std::pair<std::string, CardBrand>> cases = {
      {"4111111111111111", CardBrand::Visa},
      {"4012888888881881", CardBrand::Visa},
      {"4222222222222", CardBrand::Visa},
      {"5555555555554444", CardBrand::Mastercard},
      {"5105105105105100", CardBrand::Mastercard},
      {"2223003122003222", CardBrand::Mastercard},
      {"378282246310005", CardBrand::Amex},
      {"371449635398431", CardBrand::Amex},
      {"378734493671000", CardBrand::Amex},
      {"6011111111111117", CardBrand::Discover},
      {"6011000990139424", CardBrand::Discover},
      {"6445644564456445", CardBrand::Discover},
      {"30569309025904", CardBrand::Diners},
      {"38520000023237", CardBrand::Diners},
      {"36227206271667", CardBrand::Diners},
      {"3530111333300000", CardBrand::Jcb},
      {"3566002020360505", CardBrand::Jcb},
      {"6200000000000005", CardBrand::Unionpay},
      {"6759649826438453", CardBrand::Maestro},
      {"6304000000000000", CardBrand::Maestro},
      {"5018000000000009", CardBrand::Maestro},
  };
  for (const auto& [number, brand] : cases) EXPECT_EQ(brand_of(number).brand, brand) << number;
}

TEST(Cards, RangeBoundaries) {
  // Probes both ends of each range and the prefixes too short to decide. Mastercard's 2221 to 2720
  // needs four digits, so 222 is still Unknown; JCB runs from 3528 to 3589, so 35 and 352 are
  // Unknown as well. Elsewhere fewer digits are enough: 4 means Visa, 34 Amex and 300 Diners. No
  // check digit or full length is required.
  const std::vector<std::pair<std::string, CardBrand>> cases = {
      {"2221", CardBrand::Mastercard}, {"2720", CardBrand::Mastercard}, {"2220", CardBrand::Unknown},
      {"2721", CardBrand::Unknown},    {"222", CardBrand::Unknown},     {"3528", CardBrand::Jcb},
      {"3589", CardBrand::Jcb},        {"3590", CardBrand::Unknown},    {"352", CardBrand::Unknown},
      {"300", CardBrand::Diners},      {"305", CardBrand::Diners},      {"306", CardBrand::Unknown},
      {"35", CardBrand::Unknown},      {"3", CardBrand::Unknown},       {"34", CardBrand::Amex},
      {"6304", CardBrand::Maestro},    {"63", CardBrand::Unknown},      {"630", CardBrand::Unknown},
      {"62", CardBrand::Unionpay},     {"64", CardBrand::Unknown},      {"644", CardBrand::Discover},
      {"649", CardBrand::Discover},    {"65", CardBrand::Discover},     {"6011", CardBrand::Discover},
      {"601", CardBrand::Unknown},     {"50", CardBrand::Maestro},      {"58", CardBrand::Maestro},
      {"59", CardBrand::Unknown},      {"4", CardBrand::Visa},          {"", CardBrand::Unknown},
  };
  for (const auto& [number, brand] : cases) EXPECT_EQ(brand_of(number).brand, brand) << number;
}

TEST(Cards, InfoAndDigits) {
  const BrandInfo amex = brand_of("3782 822463 10005");
  // The list gives the digit groups for display: 4, 6 and 5 add up to Amex's 15 digits. The last
  // two members are the name and the length of the security code, which is four digits here and
  // three in the other full entries below.
  EXPECT_EQ(amex, (BrandInfo{CardBrand::Amex, "American Express", {4, 6, 5}, "CID", 4}));
  EXPECT_EQ(brand_of("3056-930902-5904"), (BrandInfo{CardBrand::Diners, "Diners Club", {4, 6, 4}, "CVV", 3}));
  EXPECT_EQ(brand_of("3530 1113 3330 0000").codeName, "CAV");
  EXPECT_EQ(brand_of("6200 0000").codeName, "CVN");
  // Unknown is a complete answer with usable defaults, so callers need no special case for an
  // empty number.
  EXPECT_EQ(brand_of(""), (BrandInfo{CardBrand::Unknown, "Card", {4, 4, 4, 4}, "CVC", 3}));
  // Other scripts' digits are not card digits.
  EXPECT_EQ(brand_of("\u0664111").brand, CardBrand::Unknown);
  // Whatever is not an ASCII digit is dropped before matching, which leaves 411 here. The
  // Arabic-Indic four above is dropped too, leaving 111; counted as a digit it would have made a
  // Visa number.
  EXPECT_EQ(brand_of("x4.1-1").brand, CardBrand::Visa);

  EXPECT_EQ(last4("4111 1111 1111 1111"), "1111");
  // Separators are removed before the last four are taken, so the same card gives the same result
  // however it is grouped. With fewer than four digits the result is whatever there is.
  EXPECT_EQ(last4("4111-1111-1111-1234"), last4("4111111111111234"));
  EXPECT_EQ(last4("123"), "123");
  EXPECT_EQ(last4("abc"), "");
  EXPECT_EQ(brand_text(CardBrand::Unionpay), "unionpay");
  EXPECT_EQ(brand_text(CardBrand::Unknown), "unknown");
}

namespace {
// Uses detail rather than text, so the expected strings leave out the "Invalid vault data: "
// prefix that text adds.
std::string why(const vault_core::Result<Look>& r) { return r ? std::string("ok") : r.error().detail(); }
}  // namespace

TEST(Cards, LookParse) {
  const std::string png = "data:image/png;base64,";
  auto with_url = [](const std::string& url) {
    return R"({"logo":{"kind":"image","dataUrl":")" + url + R"("}})";
  };
  struct Case {
    std::string text, want;
  };
  // A null member counts as absent. Colours need a hash and exactly six hex digits in either case.
  // The logo rule applies only to an object of kind image, and looks at the lower-case prefix and
  // the length of the data URL, not at the picture: a PNG prefix with no data passes. The limit
  // covers the whole URL, prefix included, so 409664 characters pass and 409665 do not.
  const std::vector<Case> cases = {
      {"{}", "ok"},
      {R"({"color":"#a1B2c3","color2":"#FFFFFF","preset":"x","pattern":"dots","finish":"matte"})", "ok"},
      {R"({"color":"a1b2c3"})", "card look: a colour must be #rrggbb"},
      {R"({"color":"#abc"})", "card look: a colour must be #rrggbb"},
      {R"({"color2":"#abcdeg"})", "card look: a colour must be #rrggbb"},
      {R"({"color":null,"logo":null})", "ok"},
      {with_url(png), "ok"},
      {with_url("data:image/jpeg;base64,AAAA"), "ok"},
      {with_url("data:image/webp;base64,AAAA"), "ok"},
      {with_url("data:image/gif;base64,AAAA"), "ok"},
      {with_url("data:image/svg+xml;base64,AAAA"), "card look: the logo must be a PNG, JPEG, GIF or WebP under 300 KB"},
      {with_url("DATA:image/png;base64,AAAA"), "card look: the logo must be a PNG, JPEG, GIF or WebP under 300 KB"},
      {with_url(png + std::string(409664 - png.size(), 'A')), "ok"},
      {with_url(png + std::string(409665 - png.size(), 'A')), "card look: the logo must be a PNG, JPEG, GIF or WebP under 300 KB"},
      {R"({"logo":{"kind":"image"}})", "card look: the logo must be a PNG, JPEG, GIF or WebP under 300 KB"},
      {R"({"logo":{"kind":"image","dataUrl":5}})", "card look: the logo must be a PNG, JPEG, GIF or WebP under 300 KB"},
      {R"({"logo":{"kind":"preset","dataUrl":"x"}})", "ok"},
      {R"({"logo":"x"})", "ok"},
      // The colour check comes first.
      {R"({"color":"red","logo":{"kind":"image"}})", "card look: a colour must be #rrggbb"},
  };
  // The message is cut to 80 characters because two of the cases are some 400 KB long.
  for (const auto& c : cases) EXPECT_EQ(why(Look::parse(c.text)), c.want) << c.text.substr(0, 80);

  // The unknown member x is ignored rather than refused, and members that were not given stay
  // empty. The logo is kept as JSON.
  const auto look = Look::parse(R"({"color":"#000000","logo":{"kind":"image","dataUrl":"data:image/png;base64,AA"},"x":1})");
  ASSERT_TRUE(look);
  EXPECT_EQ(look->color, "#000000");
  EXPECT_FALSE(look->preset);
  ASSERT_TRUE(look->logo);
  EXPECT_EQ((*look->logo)["dataUrl"], "data:image/png;base64,AA");

  // Reader failures carry the reader's text.
  const auto bad = Look::parse(R"({"color":5})");
  ASSERT_FALSE(bad);
  // Only the start is compared, since the reader's message goes on after this.
  EXPECT_TRUE(bad.error().detail().starts_with("card look: invalid type: integer `5`, expected a string"))
      << bad.error().detail();
  EXPECT_TRUE(bad.error().text().starts_with("Invalid vault data: card look: "));
  // An empty array is the array form with nothing given, which is valid because every member is
  // optional.
  EXPECT_TRUE(why(Look::parse("[]")) == "ok");

  // The array form follows the member order preset, color, color2, finish, pattern, logo.
  const auto arr = Look::parse(R"(["p","#111111","#222222","matte","dots"])");
  ASSERT_TRUE(arr) << why(arr);
  EXPECT_EQ(arr->preset, "p");
  EXPECT_EQ(arr->color, "#111111");
  EXPECT_EQ(arr->color2, "#222222");
  EXPECT_EQ(arr->finish, "matte");
  EXPECT_EQ(arr->pattern, "dots");
  EXPECT_TRUE(why(Look::parse("{} x")).starts_with("card look: trailing characters"));
}

}  // namespace cards_test
