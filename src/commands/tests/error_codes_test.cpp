// Codes beside the error texts the window acts on: the code comes from the
// error's own code, made where the failure happened, never from its words,
// and the text itself is answered unchanged.
#include "commands/error_codes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vault/account/unlock.hpp"
#include "vault/state/app_error.hpp"
#include "vault/sync/server_account.hpp"
#include "vault_core/json.hpp"
#include "vault_native/error.hpp"

namespace error_codes_test {

namespace json = vault_core::json;
using app::commands::error_answer;
using app::commands::error_code;
using vault::state::AppError;
using vault::state::ErrorCode;

TEST(ErrorCodes, TheCodeComesFromTheErrorNotItsWords) {
  const std::string cancelled = vault_native::Error::cancelled().text();
  const std::string different(vault::sync::kDifferentAccount);
  const std::string embedded(vault::account::kEmbeddedUnavailable);
  const struct {
    AppError error;
    std::string code;
  } cases[] = {
      {{ErrorCode::DifferentAccount, different}, "different-account"},
      {{ErrorCode::EmbeddedUnavailable, embedded}, "embedded-unavailable"},
      {{ErrorCode::Cancelled, cancelled}, "cancelled"},
      // A platform failure is cancelled by its kind.
      {vault::state::native_failure(vault_native::Error::cancelled()), "cancelled"},
      // The code whatever the words.
      {{ErrorCode::DifferentAccount, "Not saved: " + different}, "different-account"},
      // The same words without the code have none.
      {{ErrorCode::Plain, different}, ""},
      {{ErrorCode::Plain, embedded}, ""},
      {different, ""},
      {vault::state::native_failure(vault_native::Error::failed(cancelled)), ""},
      // Codes the window has nothing particular to do with.
      {{ErrorCode::AgentTimeout, "The agent did not answer in time."}, ""},
      {{ErrorCode::ServerTurnedOff, "Vault is turned off for you on this server."}, ""},
      {{ErrorCode::OtherAccountPlace, different}, ""},
      {{ErrorCode::Plain, ""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_code(c.error.code), c.code) << c.error.text;
    auto answer = json::parse(error_answer(c.error.text, c.error.code));
    ASSERT_TRUE(answer) << c.error.text;
    const auto& obj = answer->get_ref<const json::Object&>();
    EXPECT_EQ(obj.at("error").get<std::string>(), c.error.text);
    if (c.code.empty()) {
      EXPECT_FALSE(obj.contains("code")) << c.error.text;
    } else {
      EXPECT_EQ(obj.at("code").get<std::string>(), c.code);
    }
  }
}

TEST(ErrorCodes, TextsWithQuotesAndControlCharactersStayWholeJson) {
  const std::string text = "quote \" back\\slash \n new line \xe2\x80\x94";
  auto answer = json::parse(error_answer(text, ErrorCode::Cancelled));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->get_ref<const json::Object&>().at("error").get<std::string>(), text);
}

}  // namespace error_codes_test
