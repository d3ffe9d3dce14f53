// Codes beside the error texts the window acts on: each of those texts gets
// its code, any other text none, and the text itself is answered unchanged.
#include "commands/error_codes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vault/account/unlock.hpp"
#include "vault/sync/server_account.hpp"
#include "vault_core/json.hpp"
#include "vault_native/error.hpp"

namespace error_codes_test {

namespace json = vault_core::json;
using app::commands::error_answer;
using app::commands::error_code;

TEST(ErrorCodes, TheTextsTheWindowActsOnCarryACode) {
  const std::string cancelled = vault_native::Error::cancelled().text();
  const struct {
    std::string text;
    std::string code;
  } cases[] = {
      {std::string(vault::kDifferentAccount), "different-account"},
      {std::string(vault::kEmbeddedUnavailable), "embedded-unavailable"},
      {cancelled, "cancelled"},
      // Other texts, even ones that mention the same words, have none.
      {"The vault is locked.", ""},
      {"Not saved: " + std::string(vault::kDifferentAccount), ""},
      {"The request was cancelled by the server.", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_code(c.text), c.code) << c.text;
    auto answer = json::parse(error_answer(c.text));
    ASSERT_TRUE(answer) << c.text;
    const auto& obj = answer->get_ref<const json::Object&>();
    EXPECT_EQ(obj.at("error").get<std::string>(), c.text);
    if (c.code.empty()) {
      EXPECT_FALSE(obj.contains("code")) << c.text;
    } else {
      EXPECT_EQ(obj.at("code").get<std::string>(), c.code);
    }
  }
}

TEST(ErrorCodes, TextsWithQuotesAndControlCharactersStayWholeJson) {
  const std::string text = "quote \" back\\slash \n new line \xe2\x80\x94";
  auto answer = json::parse(error_answer(text));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->get_ref<const json::Object&>().at("error").get<std::string>(), text);
}

}  // namespace error_codes_test
