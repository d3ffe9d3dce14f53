// Owner unlock through telvar-invoke on a computer with a software TPM but no
// key service (owner checks, were any asked, answered by the stand-in
// program), and on one without a TPM: the recovery-phrase texts. Each run is
// a new process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../src/tests/dev_agent.hpp"
#include "../../../vault-native/tests/swtpm.hpp"
#include "../../../vault-native/tests/test_session.hpp"
#include "invoke_process.hpp"
#include "vault_core/b64.hpp"
#include "vault_native/backends.hpp"

namespace invoke_owner_unlock_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kNeedsKeyService =
    "Owner unlock needs Telvar Vault's key service and a TPM 2.0, and this computer has no such service. Unlock "
    "with your recovery phrase; once the key service is installed (scripts/install-deps.sh) on a computer with a "
    "TPM, the recovery phrase turns owner unlock on again.";
constexpr std::string_view kNoKeyService =
    "Owner unlock needs Telvar Vault's key service, which is not installed on this computer yet. Install it with "
    "scripts/install-key-service.sh (after building the app), then turn owner unlock on; until then, unlock with "
    "your recovery phrase.";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class InvokeOwnerUnlockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session = vault_native::test_support::TestSession::start(error);
    if (session) tpm = vault_native::test_support::Swtpm::start(error);
  }
  static void TearDownTestSuite() {
    tpm.reset();
    session.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(session && tpm) << error;
    ASSERT_TRUE(agent.ready());
    char tmpl[] = "/tmp/invoke-owner-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir / "run");
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<json> run(const std::string& tcti, const std::vector<json>& lines) {
    return test_support::run_invoke(
        dir, dir / "home", "", lines,
        {"--tcti", tcti, "--pkcheck", std::string(VAULT_SOURCE_DIR) + "/tools/ui-host/owner-check.sh"});
  }
  // The stand-in pkcheck ends with this status from now on (0: confirmed).
  void owner_answers(int status) { std::ofstream(dir / "run" / "owner-answer") << status << "\n"; }
  int owner_checks() const {
    const std::string text = read_text(dir / "run" / "owner-checks");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  fs::path device_folder() const { return dir / "home" / ".local" / "share" / "Telvar" / "vault" / "mac"; }
  std::size_t tpm_key_files() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(device_folder())) n += e.path().extension() == ".tpmkey";
    return n;
  }

  static json cmd(const std::string& name, const json& args = json::object()) {
    return {{"cmd", name}, {"args", args}};
  }
  static json login(const std::string& title) {
    return cmd("vault_save", {{"args", {{"kind", "login"}, {"fields", {{{"name", "title"}, {"value", title}}}}}}});
  }
  static std::set<std::string> titles(const json& list) {
    std::set<std::string> out;
    for (const auto& row : list["ok"]["items"]) out.insert(row.value("title", ""));
    return out;
  }

  static inline std::unique_ptr<vault_native::test_support::TestSession> session;
  static inline std::unique_ptr<vault_native::test_support::Swtpm> tpm;
  static inline std::string error;
  test_support::DevAgent agent;
  fs::path dir;
};

}  // namespace

// A TPM alone is no owner unlock: without the key service any process of the
// user could use a key kept there, so none is made, nothing asks the person,
// and the recovery words open the vault, also after the TPM is cleared.
TEST_F(InvokeOwnerUnlockTest, WithATpmButNoKeyServiceOwnerUnlockIsNotOffered) {
  const std::string tcti = tpm->tcti();
  auto made = run(tcti, {cmd("vault_status"), cmd("vault_setup"), login("Bank"), cmd("vault_status"),
                         cmd("vault_switch_to_owner"), cmd("vault_touchid_set", {{"enabled", true}}),
                         cmd("vault_lock")});
  ASSERT_EQ(made.size(), 7u);
  EXPECT_EQ(made[0]["ok"]["touchIdAvailable"], false) << made[0];
  EXPECT_EQ(made[0]["ok"]["secureEnclave"], false);
  ASSERT_TRUE(made[1].contains("ok")) << made[1];
  EXPECT_EQ(made[1]["ok"]["touchId"], false);
  EXPECT_EQ(made[1]["ok"]["touchIdError"], kNoKeyService);
  const std::string phrase = made[1]["ok"]["recoveryPhrase"];
  EXPECT_TRUE(made[2].contains("ok")) << made[2];
  EXPECT_EQ(made[3]["ok"]["unlockMode"], "password");
  EXPECT_EQ(made[3]["ok"]["deviceKey"], "software");
  EXPECT_EQ(made[4], (json{{"error", kNoKeyService}}));
  EXPECT_EQ(made[5], (json{{"error", kNoKeyService}}));
  EXPECT_EQ(tpm_key_files(), 0u);
  const json before = json::parse(read_text(device_folder() / "device.json"));

  // The TPM is cleared (as "Clear TPM" in the firmware does), with stock tools.
  const std::string clear = "tpm2_clear -T " + tcti + " -c p >/dev/null 2>&1";
  ASSERT_EQ(std::system(clear.c_str()), 0);

  auto later = run(tcti, {cmd("vault_unlock_touchid"), cmd("vault_unlock", {{"password", phrase}}),
                          cmd("vault_list"), login("Mail"), cmd("vault_status")});
  ASSERT_EQ(later.size(), 5u);
  EXPECT_EQ(later[0], (json{{"error", "Touch ID is not turned on for this Mac."}}));
  EXPECT_EQ(later[1], (json{{"ok", {{"canSwitchToOwner", false}, {"repairedOwnerUnlock", false}}}}));
  EXPECT_EQ(titles(later[2]), (std::set<std::string>{"Bank"}));
  EXPECT_TRUE(later[3].contains("ok")) << later[3];
  EXPECT_EQ(later[4]["ok"]["unlockMode"], "password");
  // The same device and its sealed key.
  const json after = json::parse(read_text(device_folder() / "device.json"));
  EXPECT_EQ(after["deviceId"], before["deviceId"]);
  EXPECT_EQ(after["key"], before["key"]);
  EXPECT_EQ(owner_checks(), 0);
}

// An earlier version kept the owner key in the TPM with an empty
// authorization. Without the key service that key is no way in: it is
// removed, the locked screen offers the recovery words, and they open the
// vault (owner unlock stays chosen in device.json for when the service is
// there).
TEST_F(InvokeOwnerUnlockTest, AnOlderOwnerKeyInTheTpmNoLongerUnlocks) {
  const std::string tcti = tpm->tcti();
  auto made = run(tcti, {cmd("vault_setup"), login("Bank"), cmd("vault_lock")});
  ASSERT_EQ(made.size(), 3u);
  ASSERT_TRUE(made[0].contains("ok")) << made[0];
  const std::string phrase = made[0]["ok"]["recoveryPhrase"];

  // As the earlier version left it: the owner key in the TPM, owner unlock on.
  json device = json::parse(read_text(device_folder() / "device.json"));
  const std::string owner_name = "com.telvar.vault." + device["deviceId"].get<std::string>() + ".owner";
  auto older = vault_native::backends::tpm_key_store(
      tcti, device_folder(), [](const fs::path& path, vault_core::ByteView bytes) -> vault_native::Result<void> {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return {};
      });
  auto key = older->generate(owner_name, vault_native::EnclaveAccess::UserPresence, true);
  ASSERT_TRUE(key) << key.error().text();
  ASSERT_TRUE(older->adopt(**key, owner_name));
  const vault_core::Bytes wrapped(32, 7);
  auto sealed = (*key)->encrypt(wrapped);
  ASSERT_TRUE(sealed);
  device["touchId"] = vault_core::b64::encode(*sealed);
  device["unlock"] = "owner";
  std::ofstream(device_folder() / "device.json") << device.dump();
  ASSERT_EQ(tpm_key_files(), 1u);

  auto after = run(tcti, {cmd("vault_status"), cmd("vault_unlock_touchid"),
                          cmd("vault_unlock", {{"password", phrase}}), cmd("vault_list")});
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0]["ok"]["unlockMode"], "password") << after[0];
  EXPECT_EQ(after[0]["ok"]["touchIdAvailable"], false);
  EXPECT_EQ(after[0]["ok"]["touchIdOn"], false);
  EXPECT_EQ(after[1], (json{{"error", kNeedsKeyService}}));
  EXPECT_EQ(after[2], (json{{"ok", {{"canSwitchToOwner", false}, {"repairedOwnerUnlock", false}}}}));
  EXPECT_EQ(titles(after[3]), (std::set<std::string>{"Bank"}));
  EXPECT_EQ(tpm_key_files(), 0u);
  EXPECT_EQ(owner_checks(), 0);
  EXPECT_EQ(json::parse(read_text(device_folder() / "device.json"))["unlock"], "owner");
}

TEST_F(InvokeOwnerUnlockTest, WithoutATpmTheRecoveryPhraseUnlocks) {
  const std::string absent = "device:/nonexistent/tpmrm0";
  auto made = run(absent, {cmd("vault_status"), cmd("vault_setup"), cmd("vault_status"),
                           cmd("vault_switch_to_owner"), cmd("vault_touchid_set", {{"enabled", true}})});
  ASSERT_EQ(made.size(), 5u);
  EXPECT_EQ(made[0]["ok"]["touchIdAvailable"], false) << made[0];
  EXPECT_EQ(made[0]["ok"]["secureEnclave"], false);
  ASSERT_TRUE(made[1].contains("ok")) << made[1];
  EXPECT_EQ(made[1]["ok"]["touchId"], false);
  EXPECT_EQ(made[1]["ok"]["touchIdError"], kNoKeyService);
  const std::string phrase = made[1]["ok"]["recoveryPhrase"];
  EXPECT_EQ(made[2]["ok"]["unlockMode"], "password");
  EXPECT_EQ(made[2]["ok"]["deviceKey"], "software");
  EXPECT_EQ(made[3], (json{{"error", kNoKeyService}}));
  EXPECT_EQ(made[4], (json{{"error", kNoKeyService}}));
  EXPECT_EQ(tpm_key_files(), 0u);

  auto later = run(absent, {cmd("vault_unlock_touchid"), cmd("vault_unlock", {{"password", phrase}})});
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0], (json{{"error", "Touch ID is not turned on for this Mac."}}));
  EXPECT_EQ(later[1], (json{{"ok", {{"canSwitchToOwner", false}, {"repairedOwnerUnlock", false}}}}));
  EXPECT_EQ(owner_checks(), 0);
}

}  // namespace invoke_owner_unlock_test
