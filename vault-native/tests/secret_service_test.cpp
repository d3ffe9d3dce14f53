// The keychain through a real Secret Service: gnome-keyring in a private
// session bus started for this test process.
#include <gtest/gtest.h>

#include <cstdio>

#include "test_session.hpp"
#include "vault_native/backends.hpp"
#include "vault_native/keychain.hpp"

namespace secret_service_test {

using namespace vault_native;
using vault_core::as_bytes;
using vault_core::as_text;

namespace {

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. The exit status is dropped, so callers must judge by the text.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[256];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

class SecretServiceTest : public ::testing::Test {
 protected:
  // One session serves the whole suite, so stored items outlast a test unless it deletes them. The
  // backend, in contrast, is swapped in and restored around each test.
  static void SetUpTestSuite() { session = test_support::TestSession::start(error); }
  static void TearDownTestSuite() { session.reset(); }
  void SetUp() override {
    ASSERT_TRUE(session) << error;
    old = set_keychain_backend(backends::secret_service_keychain());
  }
  void TearDown() override { set_keychain_backend(old); }

  static inline std::unique_ptr<test_support::TestSession> session;
  static inline std::string error;
  std::shared_ptr<KeychainBackend> old;
};

constexpr const char* kService = "com.telvar.vault.secret-key";

}  // namespace

TEST_F(SecretServiceTest, StoresReplacesReadsAndDeletes) {
  const std::string account = "3f1c0a52-acct";
  // A missing item is a successful read that holds no value, not an error; hence the two separate
  // checks.
  auto none = platform::secret_get(kService, account);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  EXPECT_EQ(secret_exists(kService, account, true), false);

  ASSERT_TRUE(platform::secret_put(kService, account, as_bytes("KM1-AAAA-BBBB")));
  // The second store under the same service and account must replace the first value, not add
  // another item.
  ASSERT_TRUE(platform::secret_put(kService, account, as_bytes("KM1-CCCC-DDDD")));
  auto got = platform::secret_get(kService, account);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(as_text((*got)->view()), "KM1-CCCC-DDDD");
  EXPECT_EQ(secret_exists(kService, account, true), true);
  EXPECT_EQ(secret_exists(kService, account, false), false);  // no legacy keychain here

  // Another Secret Service client sees the same single item.
  EXPECT_EQ(run(std::string("secret-tool lookup service ") + kService + " account " + account), "KM1-CCCC-DDDD");
  // Counts the output lines that start with "[/", the heading of each item found. A count of 1
  // shows that the second store left no duplicate behind.
  EXPECT_EQ(run(std::string("secret-tool search --all service ") + kService + " account " + account +
                " 2>&1 | grep -c '^\\[/'"),
            "1\n");

  // Items are told apart by service and account.
  auto other = platform::secret_get(kService, account + "x");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  ASSERT_TRUE(platform::secret_delete(kService, account));
  auto deleted = platform::secret_get(kService, account);
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  // Deleting an item that is already gone counts as success.
  EXPECT_TRUE(platform::secret_delete(kService, account));
}

TEST_F(SecretServiceTest, BinaryDataRoundTrips) {
  // The length is given because the data starts with a zero byte, where a plain C string would
  // end. It counts three bytes, a space, six letters and the final zero: 11.
  const std::string data("\x00\xff\x01 binary\x00", 11);
  ASSERT_TRUE(platform::secret_put(kService, "binary", as_bytes(data)));
  auto got = platform::secret_get(kService, "binary");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(as_text((*got)->view()), data);
  // Removes the item from the keyring that the suite shares.
  EXPECT_TRUE(platform::secret_delete(kService, "binary"));
}

}  // namespace secret_service_test
