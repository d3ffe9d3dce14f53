// Secret arguments leave no copy in memory given back to the allocator:
// neither the argument text, nor the parsed payload, nor the decoded value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "../../../vault-core/tests/freed_scan.hpp"
#include "commands/dispatch.hpp"
#include "tests/vault_fixture.hpp"
#include "vault/state/state.hpp"
#include "vault_core/secure.hpp"

namespace {

constexpr std::string_view kMarker = "PWMARKER";

TEST(DispatchWipe, SecretArgumentsAreWipedOnEveryPath) {
  const test_support::TempHome home;
  // Payloads are built in wiping buffers, so no stale copy of the marker is
  // left in memory that a later allocation could reuse.
  using vault_core::SecureString;
  const SecureString long_secret("PWMARKER-correct-horse-battery-staple-PWMARKER-0123456789");
  auto cat = [](std::initializer_list<std::string_view> parts) {
    SecureString s;
    for (auto p : parts) s.append(p.data(), p.size());
    return s;
  };
  const std::string_view sec = long_secret.view();
  struct Case {
    const char* command;
    SecureString payload;
  };
  const Case cases[] = {
      {"vault_join", cat({R"({"password":")", sec, R"(","secretKey":")", sec, R"("})"})},
      {"vault_unlock", cat({R"({"secretKey":")", sec, R"(","password":")", sec, R"("})"})},
      // the second argument fails after the first was decoded
      {"vault_unlock", cat({R"({"password":")", sec, R"(","secretKey":7})"})},
      {"vault_restore", cat({R"({"data":")", sec, R"(","passphrase":")", sec, R"("})"})},
      {"vault_import_csv", cat({R"({"text":"name,password\n)", sec, R"("})"})},
      {"vault_backup_now", cat({R"({"passphrase":")", sec, R"(","other":[")", sec, R"("]})"})},
      // not JSON: a bytes payload
      {"vault_unlock", cat({"password=", sec})},
      // unknown command
      {"vault_unlock_all", cat({R"({"password":")", sec, R"("})"})},
  };
  for (const auto& c : cases) {
    std::string payload(c.payload.view());  // wiped by the dispatcher
    freed_scan::Scan scan{kMarker};
    auto [ok, text] = app::invoke(c.command, std::move(payload));
    const int hits = scan.hits();
    EXPECT_EQ(text.find(kMarker), std::string::npos) << text;
    EXPECT_EQ(hits, 0) << c.command << " " << c.payload.view();
  }
}

TEST(DispatchWipe, OpenedDraftsLeaveNoCopy) {
  const test_support::TempHome home;
  test_support::install_test_vault({{"a1", "Personal"}});
  using vault_core::SecureString;
  SecureString payload(R"({"key":"item/a1:new_1","data":"{\"password\":\"PWMARKER-in-an-unsaved-edit-0123456789\"}"})");
  auto [put, put_text] = app::invoke("vault_draft_put", std::string(payload.view()));
  ASSERT_TRUE(put) << put_text;
  std::string text;
  int hits = 0;
  {
    freed_scan::Scan scan{kMarker};
    bool ok = false;
    std::tie(ok, text) = app::invoke("vault_drafts", "null");
    hits = scan.hits();
    EXPECT_TRUE(ok) << text;
  }
  EXPECT_NE(text.find(kMarker), std::string::npos) << text;
  EXPECT_EQ(hits, 0);
  vault_core::wipe(text.data(), text.size());
  vault::state::reset_vault_state_for_tests();
}

}  // namespace
