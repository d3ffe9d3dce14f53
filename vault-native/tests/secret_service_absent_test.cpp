// The keychain when no Secret Service can be reached (a program of its own, so
// no earlier bus connection is cached).
#include <gtest/gtest.h>

#include <cstdlib>

#include "vault_native/backends.hpp"
#include "vault_native/keychain.hpp"

namespace secret_service_absent_test {

using namespace vault_native;
using vault_core::as_bytes;

namespace {
constexpr const char* kService = "com.telvar.vault.secret-key";
}  // namespace

TEST(SecretServiceAbsent, ReadsNothingAndRefusesToStore) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vault-native-bus", 1);
  auto old = set_keychain_backend(backends::secret_service_keychain());
  auto got = platform::secret_get(kService, "acct");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(*got);
  EXPECT_EQ(secret_exists(kService, "acct", true), false);
  auto put = platform::secret_put(kService, "acct", as_bytes("KM1"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().text().rfind("Keychain: the Secret Service is not available (", 0), 0u) << put.error().text();
  EXPECT_FALSE(platform::secret_delete(kService, "acct"));
  set_keychain_backend(old);
}

}  // namespace secret_service_absent_test
