// The commands that work on the runtime task itself and need no open vault:
// one-time codes, quick passwords and printing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <string>

#include "commands/dispatch.hpp"
#include "vault_core/json.hpp"
#include "vault_core/totp.hpp"

namespace direct_commands_test {

namespace {

namespace json = vault_core::json;
using Result = std::pair<bool, std::string>;

// A failed command is recorded as a test failure and answered with a null value, so the calling
// test goes on. A successful answer must be JSON, because the parse result is dereferenced
// unchecked.
json::Value answer_of(const char* command, const char* payload) {
  auto [ok, text] = app::invoke(command, payload);
  EXPECT_TRUE(ok) << command << " " << payload << ": " << text;
  return ok ? *json::parse(text) : json::Value();
}

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(Totp, BareSecretAnswersCodePeriodAndRemaining) {
  const char* secret = "JBFHX9CSUMMI2IFV";
  auto totp = vault_core::Totp::parse(secret);
  ASSERT_TRUE(totp);
  // The code is computed on both sides of the call because a 30-second step may end in between. A
  // call begun at second 29 and answered at second 30 may give either code.
  const auto before = totp->code_at(now_seconds()).first;
  auto v = answer_of("vault_totp", R"({"secret":"JBSWY3DPEHPK3PXP"})");
  const auto after = totp->code_at(now_seconds()).first;
  ASSERT_TRUE(v.is_object());
  // Exactly three keys are allowed: code, period and remaining.
  EXPECT_EQ(v.size(), 3u);
  const auto code = v["code"].get<std::string>();
  EXPECT_TRUE(code == before || code == after) << code;
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(v["period"], 30);
  // The remaining time counts from 30 at the start of a step down to 1, and never shows 0.
  EXPECT_GE(v["remaining"].get<std::uint64_t>(), 1u);
  EXPECT_LE(v["remaining"].get<std::uint64_t>(), 30u);

  // The link's own settings replace the 6 digits and 30 seconds used for a bare secret.
  auto link = answer_of("vault_totp", R"({"secret":"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=8&period=60"})");
  EXPECT_EQ(link["code"].get<std::string>().size(), 8u);
  EXPECT_EQ(link["period"], 60);
}

TEST(Totp, ParseFailuresAnswerTheInvalidDataText) {
  EXPECT_EQ(app::invoke("vault_totp", R"({"secret":""})"), Result(false, "Invalid vault data: empty TOTP secret"));
  auto [ok, text] = app::invoke("vault_totp", R"({"secret":"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=9"})");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(text.starts_with("Invalid vault data: ")) << text;
}

// The cast to unsigned char matters: the cctype functions are undefined for negative values other
// than EOF.
bool has(const std::string& s, int (*cls)(int)) {
  return std::any_of(s.begin(), s.end(), [&](unsigned char c) { return cls(c) != 0; });
}
int is_symbol(int c) { return std::isalnum(c) ? 0 : 1; }

TEST(Generate, DefaultsAndSwitches) {
  auto pw = answer_of("vault_generate", "{}").get<std::string>();
  EXPECT_EQ(pw.size(), 24u);
  // This holds on every run only if the generator itself places a digit and a symbol, rather than
  // leaving them to chance.
  EXPECT_TRUE(has(pw, std::isdigit));
  EXPECT_TRUE(has(pw, is_symbol));

  auto letters = answer_of("vault_generate", R"({"digits":false,"symbols":false})").get<std::string>();
  EXPECT_EQ(letters.size(), 24u);
  EXPECT_TRUE(std::all_of(letters.begin(), letters.end(), [](unsigned char c) { return std::isalpha(c); })) << letters;

  // An explicit null counts as a missing key, so the defaults apply.
  auto nulls = answer_of("vault_generate", R"({"digits":null,"symbols":null,"length":null})").get<std::string>();
  EXPECT_EQ(nulls.size(), 24u);
  EXPECT_TRUE(has(nulls, std::isdigit));

  // Both limits, 8 and 128, are themselves allowed.
  EXPECT_EQ(answer_of("vault_generate", R"({"length":8})").get<std::string>().size(), 8u);
  EXPECT_EQ(answer_of("vault_generate", R"({"length":128})").get<std::string>().size(), 128u);
}

TEST(Generate, LengthOutOfRange) {
  // 2^32 + 8 must not wrap to 8 anywhere on its way to the generator.
  for (const char* payload : {R"({"length":7})", R"({"length":129})", R"({"length":0})", R"({"length":4294967304})",
                              R"({"length":18446744073709551615})"}) {
    // The last payload is the largest 64-bit unsigned value: it still decodes, so the range check
    // answers and not the argument decoder.
    EXPECT_EQ(app::invoke("vault_generate", payload), Result(false, "Invalid vault data: password length must be 8-128"))
        << payload;
  }
}

struct FakeWindow : app::CallingWindow {
  std::atomic<int> prints{0};
  bool refuse = false;
  std::expected<void, std::string> run_on_main(std::move_only_function<void(vault_native::NativeView*)>) override {
    return std::unexpected(std::string("not used"));
  }
  std::expected<void, std::string> print() override {
    // A refusal returns before the count is raised, so prints counts only accepted calls.
    if (refuse) return std::unexpected(std::string("the event loop is gone"));
    ++prints;
    return {};
  }
};

TEST(Print, QueuesThePrintAndAnswersNull) {
  auto window = std::make_shared<FakeWindow>();
  // The calling window is shared by the whole process, so the test clears it at the end, or later
  // tests would see this one.
  app::set_calling_window(window);
  EXPECT_EQ(app::invoke("vault_print", "{}"), Result(true, "null"));
  EXPECT_EQ(window->prints.load(), 1);
  window->refuse = true;
  // The window's own error text reaches the caller unchanged.
  EXPECT_EQ(app::invoke("vault_print", "{}"), Result(false, "the event loop is gone"));
  app::set_calling_window(nullptr);
  EXPECT_EQ(app::invoke("vault_print", "{}"), Result(false, "current webview is not a WebviewWindow"));
}

}  // namespace

}  // namespace direct_commands_test
