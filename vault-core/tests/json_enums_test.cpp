/*
 * Checks that the enum converters in json_enums turn item, URL, card and generator enums into
 * fixed texts and read them back. A unit variant may come as a plain string or as a one-key map
 * holding null. Bad input is checked through exact error messages, so rewording one in the library
 * fails here.
 */
#include "vault_core/json_enums.hpp"

#include <gtest/gtest.h>

namespace json_enums_test {

namespace {
using namespace vault_core;
using json::Value;

// Dereferences the parse result without a check, so the text passed in must be valid JSON.
Value parsed(const char* text) { return *json::parse(text); }

template <class T>
std::string err(const json::Expected<T>& r) {
  return r ? "ok" : r.error();
}

TEST(JsonEnums, TextsBothWays) {
  EXPECT_EQ(json::kind_to_value(item::Kind::RecoveryCodes), "recoveryCodes");
  EXPECT_EQ(json::kind_to_value(item::Kind::Unknown), "unknown");
  EXPECT_EQ(json::field_kind_to_value(item::FieldKind::Notes), "notes");
  EXPECT_EQ(json::site_relation_to_value(urls::SiteRelation::Lookalike), "lookalike");
  EXPECT_EQ(json::card_brand_to_value(cards::CardBrand::Unionpay), "unionpay");
  EXPECT_EQ(json::kind_from_value(Value("bankAccount")).value(), item::Kind::BankAccount);
  EXPECT_EQ(json::kind_from_entry(parsed(R"({"login":null})")).value(), item::Kind::Login);
  EXPECT_EQ(json::match_from_value(Value("regex")).value(), urls::Match::Regex);
  EXPECT_EQ(json::gen_kind_from_value(parsed(R"({"username":null})")).value(), generator::GenKind::Username);
  EXPECT_EQ(json::user_kind_from_value(Value("catchall")).value(), generator::UserKind::Catchall);
}

TEST(JsonEnums, UnrecognisedAndMalformed) {
  // Unknown kind texts, case included, read as unknown.
  for (const char* t : {"folder", "unknown", "Login", "vault"}) {
    // Item kinds fall back to Unknown, whereas the field kinds and match rules below refuse text
    // they do not list.
    EXPECT_EQ(json::kind_from_value(Value(t)).value(), item::Kind::Unknown) << t;
  }
  EXPECT_EQ(err(json::kind_from_value(Value(nullptr))), "invalid type: null, expected string or map");
  EXPECT_EQ(err(json::kind_from_value(parsed(R"({"login":1})"))), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(err(json::kind_from_value(parsed(R"({"login":null,"note":null})"))),
            "invalid value: map, expected map with a single key");
  // Null is a valid absent field kind and gives an empty optional, not an error.
  EXPECT_FALSE(json::field_kind_from_value(Value(nullptr)).value());
  EXPECT_EQ(err(json::field_kind_from_value(Value("Text"))),
            "unknown variant `Text`, expected one of `text`, `secret`, `url`, `totp`, `notes`");
  EXPECT_EQ(err(json::match_from_value(Value("startsWith"))),
            "unknown variant `startsWith`, expected one of `domain`, `host`, `starts`, `exact`, `wildcard`, `regex`");
  EXPECT_EQ(err(json::gen_kind_from_value(Value(nullptr))), "invalid type: null, expected string or map");
  EXPECT_EQ(err(json::user_kind_from_value(Value("x"))), "unknown variant `x`, expected one of `word`, `plus`, `catchall`");
  // Column 13 is the last byte of the first null; the comma after it is not counted.
  EXPECT_EQ(err(json::from_text<item::Kind>(R"({"login":null,"note":null})")), "expected value at line 1 column 13");
}
}  // namespace

}  // namespace json_enums_test
