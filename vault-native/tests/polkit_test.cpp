// Owner verification through polkit's pkcheck: the real program with no
// authority to ask, and stand-in programs for each of its answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_session.hpp"
#include "vault_core/random.hpp"
#include "vault_native/auth.hpp"
#include "vault_native/backends.hpp"

namespace polkit_test {

using namespace vault_native;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto suffix = vault_core::random::bytes(6);
    ASSERT_TRUE(suffix);
    dir = fs::temp_directory_path() / ("vault-native-polkit-" + vault_core::to_hex(suffix->view()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    if (old) set_owner_verifier(old);
    fs::remove_all(dir);
  }
  // A stand-in pkcheck that writes its arguments and ends as told.
  void use_fake(const std::string& ending) {
    const fs::path script = dir / "pkcheck";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                 (dir / "args").string() + "'\n" + ending + "\n";
    fs::permissions(script, fs::perms::owner_all);
    old = set_owner_verifier(backends::program_verifier(script.string()));
  }
  fs::path dir;
  std::shared_ptr<OwnerVerifier> old;
};

}  // namespace

TEST_F(PolkitTest, AnswersOfPkcheck) {
  use_fake("exit 0");
  auto ok = macos::verify_owner("unlock your vault");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->authenticated());

  const std::string args = read_file(dir / "args");
  const std::string process = args.substr(args.find("--process\n") + 10, args.find("\n--allow") - args.find("--process\n") - 10);
  EXPECT_EQ(process.substr(0, process.find(',')), std::to_string(getpid()));
  EXPECT_EQ(process.substr(process.rfind(',') + 1), std::to_string(getuid()));
  EXPECT_NE(process.substr(process.find(',') + 1, process.rfind(',') - process.find(',') - 1), "0");
  EXPECT_EQ(args, "--action-id\ncom.telvar.vault.verify-owner\n--process\n" + process +
                      "\n--allow-user-interaction\n--detail\nreason\nunlock your vault\n");

  const std::pair<const char*, const char*> cases[] = {
      {"exit 1", "macOS could not confirm it is you (LocalAuthentication error -1)"},
      {"exit 2", "macOS could not confirm it is you (LocalAuthentication error -1004)"},
      {"exit 3", "Touch ID was cancelled or failed."},
      {"exit 127", "macOS did not answer the Touch ID request"},
      {"kill -9 $$", "macOS did not answer the Touch ID request"},
  };
  for (const auto& [ending, text] : cases) {
    set_owner_verifier(old);
    use_fake(ending);
    auto r = macos::verify_owner("x");
    ASSERT_FALSE(r) << ending;
    EXPECT_EQ(r.error().text(), text) << ending;
  }
}

TEST_F(PolkitTest, MissingPkcheck) {
  old = set_owner_verifier(backends::program_verifier((dir / "absent").string()));
  auto r = macos::verify_owner("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "LocalAuthentication is not available");
}

TEST_F(PolkitTest, NoAuthorityFailsClosed) {
  // A bus with no polkit authority on it, then no bus at all.
  std::string error;
  auto session = test_support::TestSession::start(error);
  ASSERT_TRUE(session) << error;
  old = set_owner_verifier(backends::program_verifier("/usr/bin/pkcheck"));
  for (const std::string& bus : {session->bus(), std::string("unix:path=/nonexistent/vault-native-bus")}) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
    auto r = macos::verify_owner("unlock your vault");
    ASSERT_FALSE(r) << bus;
    EXPECT_EQ(r.error().text(), "macOS did not answer the Touch ID request");
  }
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(PolkitAction, AsksThePersonEveryTime) {
  const std::string policy = read_file(fs::path(VAULT_SOURCE_DIR) / "vault-native/data/com.telvar.vault.policy");
  EXPECT_NE(policy.find("<action id=\"" + std::string(backends::kOwnerAction) + "\">"), std::string::npos);
  for (const char* tag : {"allow_any", "allow_inactive", "allow_active"}) {
    EXPECT_NE(policy.find(std::string("<") + tag + ">auth_self</" + tag + ">"), std::string::npos) << tag;
  }
  EXPECT_NE(policy.find("$(reason)"), std::string::npos);
}

}  // namespace polkit_test
