// Owner unlock of the app through the key service, against the real parts:
// swtpm behind the service, the real polkitd on a private system bus that
// activates the service, and the app run as an ordinary user (polkit confirms
// root without asking) in a child process with its own agent and HOME.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "../../../../vault-native/tests/spawned.hpp"
#include "../../../../vault-native/tests/swtpm.hpp"
#include "dev_agent.hpp"
#include "vault/account/setup.hpp"
#include "vault/account/unlock.hpp"
#include "vault/state/device_key.hpp"
#include "vault/state/state.hpp"
#include "vault_native/auth.hpp"
#include "vault_native/backends.hpp"
#include "vault_native/keychain.hpp"

namespace vault_key_service_flow_test {

namespace {

namespace fs = std::filesystem;
namespace native = vault_native;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The keychain is not what is tried here: items kept in memory.
class MemoryKeychain final : public native::KeychainBackend {
 public:
  native::KeychainStatus add(bool, std::string_view service, std::string_view account,
                             vault_core::ByteView data) override {
    items_[key(service, account)] = vault_core::SecureBytes(data.begin(), data.end());
    return {};
  }
  native::KeychainStatus update(bool p, std::string_view service, std::string_view account,
                                vault_core::ByteView data) override {
    return add(p, service, account, data);
  }
  native::KeychainStatus copy_data(bool, std::string_view service, std::string_view account,
                                   vault_core::SecureBytes& out) override {
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return {native::keychain_status::kItemNotFound, {}};
    out = it->second;
    return {};
  }
  native::KeychainStatus find(bool, std::string_view service, std::string_view account) override {
    if (!items_.contains(key(service, account))) return {native::keychain_status::kItemNotFound, {}};
    return {};
  }
  native::KeychainStatus remove(bool, std::string_view service, std::string_view account) override {
    items_.erase(key(service, account));
    return {};
  }

 private:
  static std::string key(std::string_view service, std::string_view account) {
    return std::string(service) + "\n" + std::string(account);
  }
  std::map<std::string, vault_core::SecureBytes> items_;
};

// The app's side, as user nobody: set up with owner unlock, then unlock with
// the person's "yes" and with their "no"; the TPM is cleared (`clear`), and
// the recovery words open the vault and make owner unlock anew. One line per
// step on `out`.
std::string run_app(const std::string& bus, const fs::path& answer, const std::string& clear) {
  std::ostringstream out;
  test_support::DevAgent agent;
  char tmpl[] = "/tmp/vault-key-service-home-XXXXXX";
  ::setenv("HOME", ::mkdtemp(tmpl), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  native::set_keychain_backend(std::make_shared<MemoryKeychain>());
  native::set_owner_verifier(native::backends::polkit_bus_verifier(bus));
  native::set_enclave_backend(native::backends::key_service_store(bus));
  vault::state::reset_enclave_capabilities();
  auto made = vault::account::setup_account();
  out << "setup " << (made ? (*made)["touchId"].dump() : made.error()) << "\n";
  for (const char* said : {"yes", "no"}) {
    vault::state::lock_vault();
    std::ofstream(answer) << said << "\n";
    auto opened = vault::account::unlock_with_touch_id(false);
    out << said << " " << (opened ? "unlocked" : opened.error()) << " "
        << (vault::state::lock_vault_state()->unlocked ? "open" : "locked") << "\n";
  }
  vault::state::lock_vault();
  std::ofstream(answer) << "yes\n";
  out << "cleared " << std::system(clear.c_str()) << "\n";
  auto gone = vault::account::unlock_with_touch_id(false);
  out << "owner " << (gone ? "unlocked" : gone.error()) << "\n";
  auto words = vault::account::unlock_with_password(vault_core::SecureString((*made)["recoveryPhrase"].get<std::string>()),
                                                    std::nullopt);
  out << "words " << (words ? words->dump() : words.error()) << "\n";
  vault::state::lock_vault();
  auto again = vault::account::unlock_with_touch_id(false);
  out << "owner " << (again ? "unlocked" : again.error()) << "\n";
  vault::state::lock_vault();
  return out.str();
}

}  // namespace

TEST(KeyServiceFlowTest, OwnerUnlockNeedsThePersonAndAClearedTpmLeavesTheWords) {
  if (getuid() != 0) GTEST_SKIP() << "the private polkitd and the service need root";
  std::string error;
  auto tpm = native::test_support::Swtpm::start(error);
  ASSERT_TRUE(tpm) << error;
  auto polkit = native::test_support::Spawned::start(
      {"bash", std::string(VAULT_SOURCE_DIR) + "/vault-native/tests/polkit_bus.sh", KEY_SERVICE, tpm->tcti(),
       fs::read_symlink("/proc/self/exe").string()},
      error, false);
  ASSERT_TRUE(polkit && polkit->wait_for("READY")) << error << (polkit ? polkit->seen : "");
  const std::string bus = polkit->var("POLKIT_TEST_BUS");
  const fs::path dir = polkit->var("POLKIT_TEST_DIR");

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(3);
    }
    const std::string lines = run_app(bus, dir / "answer", "tpm2_clear -T " + tpm->tcti() + " -c p >/dev/null 2>&1");
    (void)!::write(pipe_fds[1], lines.data(), lines.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string lines;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) lines.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(lines,
            "setup true\n"
            "yes unlocked open\n"
            "no This computer's polkit rules do not let Telvar Vault confirm it is you, so nothing was done. Ask "
            "whoever looks after this computer to allow it. locked\n"
            "cleared 0\n"
            "owner This Mac's unlock key is gone from the Secure Enclave. Unlock with your recovery phrase to make a "
            "new one.\n"
            "words {\"canSwitchToOwner\":false,\"repairedOwnerUnlock\":true}\n"
            "owner unlocked\n");
  // One check per unlock, asked by the key service for the app's process.
  std::string three;
  for (int i = 0; i < 3; ++i) three += "com.telvar.vault.unlock nobody\n";
  EXPECT_EQ(read_file(dir / "asked"), three);
}

}  // namespace vault_key_service_flow_test
