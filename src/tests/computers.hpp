#pragma once
// Flows between computers against the development agent: each computer its
// own HOME and its own agent on one shared world, and a suite fixture with a
// private Secret Service, the vault state reset around every test. Include it
// in exactly one source file of a test program (it names LeakSanitizer's
// suppressions).
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "../../vault-native/tests/test_session.hpp"
#include "dev_agent.hpp"
#include "vault/state/device_key.hpp"
#include "vault/state/log.hpp"
#include "vault/state/state.hpp"
#include "vault_native/backends.hpp"
#include "vault_native/keychain.hpp"

namespace test_support {

inline std::filesystem::path temp_dir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// One computer: its own HOME and its own agent. An empty `world_db` starts a
// new world; `agent_args` are more options of the agent.
struct Computer {
  std::filesystem::path home = temp_dir("vault-computer-home");
  std::unique_ptr<DevAgent> agent;

  explicit Computer(const std::string& world_db = {}, std::vector<std::string> agent_args = {}) {
    if (!world_db.empty()) agent_args.insert(agent_args.end(), {"--db", world_db});
    agent = std::make_unique<DevAgent>(agent_args);
    use();
  }
  ~Computer() {
    agent.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;

  // Makes this computer the one the process acts as.
  void use() const {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("AGENT_SOCKET", agent->socket().c_str(), 1);
  }
};

// A private Secret Service for the suite, the keychain on it, and the vault
// state, owner-unlock capabilities and log sink reset around each test. The
// log lines of a test are kept in `logs`.
class ComputersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session = vault_native::test_support::TestSession::start(error); }
  static void TearDownTestSuite() { session.reset(); }
  void SetUp() override {
    ASSERT_TRUE(session) << error;
    old_keychain = vault_native::set_keychain_backend(vault_native::backends::secret_service_keychain());
    vault::state::reset_vault_state_for_tests();
    vault::state::reset_enclave_capabilities();
    old_sink = vault::state::set_log_sink([this](std::string_view l) { logs.emplace_back(l); });
  }
  void TearDown() override {
    vault::state::reset_vault_state_for_tests();
    vault::state::set_log_sink(std::move(old_sink));
    vault_native::set_keychain_backend(old_keychain);
  }

  static inline std::unique_ptr<vault_native::test_support::TestSession> session;
  static inline std::string error;
  std::shared_ptr<vault_native::KeychainBackend> old_keychain;
  vault::state::LogSink old_sink;
  std::vector<std::string> logs;
};

}  // namespace test_support
