// Owner unlock through telvar-invoke with device keys in a software TPM and
// the owner check answered by the stand-in pkcheck; and a computer without a
// TPM, which keeps the recovery-phrase texts. Each run is a new process.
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
#include "vault_core/kdf.hpp"

namespace invoke_owner_unlock_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kOwnerKeyGone =
    "This Mac's unlock key is gone from the Secure Enclave. Unlock with your recovery phrase to make a new one.";
constexpr std::string_view kNeedsSignedBuild =
    "Touch ID needs a signed build of Telvar Vault that may keep Secure Enclave keys. Until then, unlock with "
    "your recovery code.";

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

TEST_F(InvokeOwnerUnlockTest, DailyUnlockWithoutTheWords) {
  const std::string tcti = tpm->tcti();
  auto made = run(tcti, {cmd("vault_status"), cmd("vault_setup"), login("Bank"), cmd("vault_status")});
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(made[0]["ok"]["touchIdAvailable"], true) << made[0];
  EXPECT_EQ(made[0]["ok"]["secureEnclave"], true);
  ASSERT_TRUE(made[1].contains("ok")) << made[1];
  EXPECT_EQ(made[1]["ok"]["touchId"], true);
  EXPECT_TRUE(made[1]["ok"]["touchIdError"].is_null());
  const std::string phrase = made[1]["ok"]["recoveryPhrase"];
  EXPECT_TRUE(made[2].contains("ok")) << made[2];
  EXPECT_EQ(made[3]["ok"]["unlockMode"], "owner");
  EXPECT_EQ(made[3]["ok"]["deviceKey"], "software");
  EXPECT_EQ(tpm_key_files(), 1u);  // the owner key; the device key is sealed in device.json
  EXPECT_EQ(owner_checks(), 0);

  // A new start is locked; the owner check alone opens it.
  auto daily = run(tcti, {cmd("vault_refresh"), cmd("vault_unlock_touchid"), cmd("vault_list"), login("Mail"),
                          cmd("vault_lock")});
  ASSERT_EQ(daily.size(), 5u);
  EXPECT_EQ(daily[0], (json{{"ok", {{"locked", true}}}}));
  EXPECT_EQ(daily[1], (json{{"ok", nullptr}}));
  EXPECT_EQ(titles(daily[2]), (std::set<std::string>{"Bank"}));
  EXPECT_TRUE(daily[3].contains("ok")) << daily[3];
  EXPECT_EQ(read_text(dir / "run" / "owner-checks"), "unlock your vault\n");

  // The person declines or dismisses the check: the vault stays locked.
  owner_answers(1);
  auto declined = run(tcti, {cmd("vault_unlock_touchid"), cmd("vault_refresh")});
  ASSERT_EQ(declined.size(), 2u);
  EXPECT_EQ(declined[0], (json{{"error", "macOS could not confirm it is you (LocalAuthentication error -1)"}}));
  EXPECT_EQ(declined[1], (json{{"ok", {{"locked", true}}}}));
  owner_answers(3);
  auto dismissed = run(tcti, {cmd("vault_unlock_touchid")});
  ASSERT_EQ(dismissed.size(), 1u);
  EXPECT_EQ(dismissed[0], (json{{"error", "Touch ID was cancelled or failed."}}));
  owner_answers(0);

  // Off, then on again by switching from the recovery phrase.
  auto modes = run(tcti, {cmd("vault_unlock_touchid"), cmd("vault_touchid_set", {{"enabled", false}}),
                          cmd("vault_lock"), cmd("vault_unlock_touchid"),
                          cmd("vault_unlock", {{"password", phrase}}), cmd("vault_switch_to_owner"),
                          cmd("vault_lock"), cmd("vault_unlock_touchid"), cmd("vault_list")});
  ASSERT_EQ(modes.size(), 9u);
  EXPECT_EQ(modes[0], (json{{"ok", nullptr}}));
  EXPECT_EQ(modes[1], (json{{"ok", nullptr}}));
  EXPECT_EQ(modes[3], (json{{"error", "Touch ID is not turned on for this Mac."}}));
  EXPECT_EQ(modes[4], (json{{"ok", {{"canSwitchToOwner", true}, {"repairedOwnerUnlock", false}}}}));
  EXPECT_EQ(modes[5], (json{{"ok", nullptr}}));
  EXPECT_EQ(modes[7], (json{{"ok", nullptr}}));
  EXPECT_EQ(titles(modes[8]), (std::set<std::string>{"Bank", "Mail"}));
  EXPECT_EQ(tpm_key_files(), 1u);

  // The owner key is lost: the recovery phrase makes it anew.
  const json device = json::parse(read_text(device_folder() / "device.json"));
  const std::string owner_name = "com.telvar.vault." + device["deviceId"].get<std::string>() + ".owner";
  ASSERT_TRUE(fs::remove(device_folder() /
                         (vault_core::to_hex(vault_core::kdf::sha256(vault_core::as_bytes(owner_name))) + ".tpmkey")));
  auto repaired = run(tcti, {cmd("vault_unlock_touchid"), cmd("vault_unlock", {{"password", phrase}}),
                             cmd("vault_lock"), cmd("vault_unlock_touchid")});
  ASSERT_EQ(repaired.size(), 4u);
  EXPECT_EQ(repaired[0], (json{{"error", kOwnerKeyGone}}));
  EXPECT_EQ(repaired[1], (json{{"ok", {{"canSwitchToOwner", false}, {"repairedOwnerUnlock", true}}}}));
  EXPECT_EQ(repaired[3], (json{{"ok", nullptr}}));

  // A TPM that stops answering is reported as such, never as a lost key.
  auto silent = run("device:/nonexistent/tpmrm0", {cmd("vault_unlock_touchid"), cmd("vault_status")});
  ASSERT_EQ(silent.size(), 2u);
  EXPECT_TRUE(silent[0].value("error", "").starts_with(
      "This Mac's Secure Enclave is not available to Telvar: looking up the key: the TPM did not answer"))
      << silent[0];
  EXPECT_EQ(silent[1]["ok"]["touchIdAvailable"], false);

  // Another TPM cannot use these keys: the owner key counts as gone there.
  std::string other_error;
  auto other = vault_native::test_support::Swtpm::start(other_error);
  ASSERT_TRUE(other) << other_error;
  auto elsewhere = run(other->tcti(), {cmd("vault_unlock_touchid")});
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0], (json{{"error", kOwnerKeyGone}}));
}

TEST_F(InvokeOwnerUnlockTest, ClearedTpmCostsOnlyOwnerUnlock) {
  const std::string tcti = tpm->tcti();
  auto made = run(tcti, {cmd("vault_setup"), login("Bank"), cmd("vault_lock")});
  ASSERT_EQ(made.size(), 3u);
  ASSERT_TRUE(made[0].contains("ok")) << made[0];
  EXPECT_EQ(made[0]["ok"]["touchId"], true);
  const std::string phrase = made[0]["ok"]["recoveryPhrase"];
  const std::string before = read_text(device_folder() / "device.json");

  // The TPM is cleared (as "Clear TPM" in the firmware does), with stock tools.
  const std::string clear = "tpm2_clear -T " + tcti + " -c p >/dev/null 2>&1";
  ASSERT_EQ(std::system(clear.c_str()), 0);

  auto after = run(tcti, {cmd("vault_unlock_touchid"), cmd("vault_status")});
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], (json{{"error", kOwnerKeyGone}}));
  EXPECT_EQ(read_text(device_folder() / "device.json"), before);

  // The words open the vault and make owner unlock anew.
  auto words = run(tcti, {cmd("vault_unlock", {{"password", phrase}}), cmd("vault_list"), login("Mail"),
                          cmd("vault_lock"), cmd("vault_unlock_touchid"), cmd("vault_list")});
  ASSERT_EQ(words.size(), 6u);
  EXPECT_EQ(words[0], (json{{"ok", {{"canSwitchToOwner", false}, {"repairedOwnerUnlock", true}}}}));
  EXPECT_EQ(titles(words[1]), (std::set<std::string>{"Bank"}));
  EXPECT_TRUE(words[2].contains("ok")) << words[2];
  EXPECT_EQ(words[4], (json{{"ok", nullptr}}));
  EXPECT_EQ(titles(words[5]), (std::set<std::string>{"Bank", "Mail"}));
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
  EXPECT_EQ(made[1]["ok"]["touchIdError"], kNeedsSignedBuild);
  const std::string phrase = made[1]["ok"]["recoveryPhrase"];
  EXPECT_EQ(made[2]["ok"]["unlockMode"], "password");
  EXPECT_EQ(made[2]["ok"]["deviceKey"], "software");
  EXPECT_EQ(made[3], (json{{"error", kNeedsSignedBuild}}));
  EXPECT_EQ(made[4], (json{{"error", kNeedsSignedBuild}}));
  EXPECT_EQ(tpm_key_files(), 0u);

  auto later = run(absent, {cmd("vault_unlock_touchid"), cmd("vault_unlock", {{"password", phrase}})});
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0], (json{{"error", "Touch ID is not turned on for this Mac."}}));
  EXPECT_EQ(later[1], (json{{"ok", {{"canSwitchToOwner", false}, {"repairedOwnerUnlock", false}}}}));
  EXPECT_EQ(owner_checks(), 0);
}

}  // namespace invoke_owner_unlock_test
