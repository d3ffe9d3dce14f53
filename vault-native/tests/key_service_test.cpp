// The key service against the real parts: swtpm behind it, the real polkitd
// on a private system bus that activates it under the project's bus policy,
// and the app's key-service store run as ordinary users.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "spawned.hpp"
#include "swtpm.hpp"
#include "vault_core/bytes.hpp"

namespace key_service_test {

using vault_native::test_support::copy_for_others;
using vault_native::test_support::Spawned;
using vault_native::test_support::Swtpm;
namespace fs = std::filesystem;

namespace {

const std::string kSource = VAULT_SOURCE_DIR;
const std::string kSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::vector<std::string> as_user(int uid) {
  return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class KeyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "the private polkitd and the service need root";
    std::string error;
    tpm = Swtpm::start(error);
    ASSERT_TRUE(tpm) << error;
    // A persistent storage key, as a provisioned computer has one.
    const std::string tcti = tpm->tcti();
    const std::string srk = "cd " + fs::temp_directory_path().string() + " && tpm2_createprimary -T " + tcti +
                            " -C o -G ecc256:aes128cfb -c srk-" + std::to_string(getpid()) +
                            ".ctx >/dev/null && tpm2_evictcontrol -T " + tcti + " -C o -c srk-" +
                            std::to_string(getpid()) + ".ctx 0x81000001 >/dev/null && tpm2_flushcontext -T " + tcti + " -t && rm -f srk-" +
                            std::to_string(getpid()) + ".ctx";
    ASSERT_EQ(std::system(srk.c_str()), 0);
    polkit = Spawned::start({"bash", kSource + "/vault-native/tests/polkit_bus.sh", KEY_SERVICE, tcti}, error,
                            false);
    ASSERT_TRUE(polkit) << error;
    ASSERT_TRUE(polkit->wait_for("READY")) << polkit->seen;
    bus = polkit->var("POLKIT_TEST_BUS");
    dir = polkit->var("POLKIT_TEST_DIR");
    // The build folder and the checkout need not be open to the ordinary user.
    client = copy_for_others(OWNER_CHECK_CLIENT, dir, true);
    peer = copy_for_others(kSource + "/vault-native/tests/polkit_peer.py", dir, false);
  }

  void answer(const std::string& text) { std::ofstream(dir / "answer") << text << "\n"; }

  // keys-make as `uid`: the RESULT line.
  std::string make(int uid, const std::string& name) {
    std::string error;
    auto args = as_user(uid);
    args.insert(args.end(), {client.string(), "keys-make", bus, name, kSecret});
    auto run = Spawned::start(args, error);
    if (!run) return "not started: " + error;
    if (!run->wait_for("RESULT=", std::chrono::seconds(60))) return "no result: " + run->seen;
    return run->var("RESULT");
  }

  // keys-open as `uid`: the RESULT line.
  std::string open(int uid, const std::string& name, const std::string& sealed) {
    std::string error;
    auto args = as_user(uid);
    args.insert(args.end(), {client.string(), "keys-open", bus, name, sealed});
    auto run = Spawned::start(args, error);
    if (!run) return "not started: " + error;
    if (!run->wait_for("READY")) return "not ready: " + run->seen;
    run->write_line("go");
    if (!run->wait_for("RESULT=", std::chrono::seconds(60))) return "no result: " + run->seen;
    return run->var("RESULT");
  }

  std::unique_ptr<Swtpm> tpm;
  std::unique_ptr<Spawned> polkit;
  std::string bus;
  fs::path dir;
  fs::path client;
  fs::path peer;
};

constexpr int kUser = 65534;   // nobody
constexpr int kOther = 1;      // daemon: another ordinary user

}  // namespace

TEST_F(KeyServiceTest, EachUseNeedsThePersonAndOnlyTheOwnUser) {
  const std::string name = "com.telvar.vault.dev-1.owner";
  const std::string made = make(kUser, name);
  ASSERT_TRUE(made.starts_with("ok|")) << made;
  const std::string sealed = made.substr(3);
  // Making a key asks nobody.
  EXPECT_EQ(read_file(dir / "asked"), "");

  answer("yes");
  EXPECT_EQ(open(kUser, name, sealed), "ok|" + kSecret);
  EXPECT_EQ(read_file(dir / "asked"), "com.telvar.vault.unlock nobody\n");

  answer("no");
  EXPECT_EQ(open(kUser, name, sealed),
            "failed|This computer's polkit rules do not let Telvar Vault confirm it is you, so nothing was done. "
            "Ask whoever looks after this computer to allow it.");

  // Nobody to ask: refused, never passed.
  answer("default");
  EXPECT_EQ(open(kUser, name, sealed),
            "failed|Telvar Vault could not confirm it is you: no password prompt could be shown. Log in to a "
            "desktop session with a polkit authentication agent, then try again.");

  // Another user reaches none of this user's keys, even when polkit says yes.
  answer("yes");
  EXPECT_EQ(open(kOther, name, sealed), "none");
}

TEST_F(KeyServiceTest, TwoAppsAtOnceAndAServiceKilledMidRequest) {
  const std::string name = "com.telvar.vault.dev-1.owner";
  const std::string made = make(kUser, name);
  ASSERT_TRUE(made.starts_with("ok|")) << made;
  const std::string sealed = made.substr(3);
  answer("yes");
  {
    std::string error;
    std::vector<std::unique_ptr<Spawned>> runs;
    for (int i = 0; i < 2; ++i) {
      auto args = as_user(kUser);
      args.insert(args.end(), {client.string(), "keys-open", bus, name, sealed});
      runs.push_back(Spawned::start(args, error));
      ASSERT_TRUE(runs.back() && runs.back()->wait_for("READY")) << error;
    }
    for (auto& run : runs) run->write_line("go");
    for (auto& run : runs) {
      ASSERT_TRUE(run->wait_for("RESULT=")) << run->seen;
      EXPECT_EQ(run->var("RESULT"), "ok|" + kSecret);
    }
  }

  // The person is being asked (an agent that never answers) when the service dies.
  answer("default");
  std::string error;
  auto args = as_user(kUser);
  args.insert(args.end(), {client.string(), "keys-open", bus, name, sealed});
  auto run = Spawned::start(args, error);
  ASSERT_TRUE(run && run->wait_for("READY")) << error;
  auto agent_args = as_user(kUser);
  agent_args.insert(agent_args.end(), {"/usr/bin/python3", peer.string(), "agent", bus,
                                       run->var("PID"), "silent", (dir / "agent.log").string()});
  auto agent = Spawned::start(agent_args, error);
  ASSERT_TRUE(agent && agent->wait_for("READY")) << error;
  run->write_line("go");
  for (int i = 0; i < 200 && read_file(dir / "agent.log").empty(); ++i) usleep(25000);
  ASSERT_NE(read_file(dir / "agent.log"), "");
  const std::string kill = "kill -9 $(gdbus call --address " + bus +
                           " --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
                           "org.freedesktop.DBus.GetConnectionUnixProcessID com.telvar.vault.Keys | sed 's/[^0-9]*uint32 \\([0-9]*\\).*/\\1/')";
  ASSERT_EQ(std::system(kill.c_str()), 0);
  ASSERT_TRUE(run->wait_for("RESULT=", std::chrono::seconds(20))) << run->seen;
  const std::string result = run->var("RESULT");
  EXPECT_TRUE(result.starts_with("failed|Owner unlock needs Telvar Vault's key service, which did not answer"))
      << result;
  EXPECT_NE(result.find("unlock with your recovery phrase"), std::string::npos) << result;
  // The next request starts the service again, and the key is still there.
  agent.reset();
  answer("yes");
  EXPECT_EQ(open(kUser, name, sealed), "ok|" + kSecret);
}

TEST_F(KeyServiceTest, SameUserWithStockToolsCannotUseTheKey) {
  const std::string name = "com.telvar.vault.dev-1.owner";
  const std::string made = make(kUser, name);
  ASSERT_TRUE(made.starts_with("ok|")) << made;

  // The user cannot read what the service keeps.
  const fs::path keys = dir / "keys";
  struct stat st {};
  ASSERT_EQ(stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string list = "setpriv --reuid=65534 --regid=65534 --clear-groups ls " + keys.string() +
                           " >/dev/null 2>&1";
  EXPECT_NE(std::system(list.c_str()), 0);

  // Even with the key's blob in hand (taken here as root), the TPM refuses
  // the key to anyone without its authorization value.
  fs::path file;
  for (const auto& e : fs::recursive_directory_iterator(keys)) {
    if (e.path().extension() == ".key") file = e.path();
  }
  ASSERT_FALSE(file.empty());
  const std::string bytes = read_file(file);
  const std::size_t head = 3 + 32;
  ASSERT_GT(bytes.size(), head + 2);
  const std::size_t pub_size = 2 + ((static_cast<unsigned char>(bytes[head]) << 8) |
                                    static_cast<unsigned char>(bytes[head + 1]));
  const fs::path work = dir / "stolen";
  fs::create_directories(work);
  std::ofstream(work / "key.pub", std::ios::binary) << bytes.substr(head, pub_size);
  std::ofstream(work / "key.priv", std::ios::binary) << bytes.substr(head + pub_size);
  fs::permissions(work, fs::perms::all);
  for (const auto& e : fs::directory_iterator(work)) fs::permissions(e.path(), fs::perms::all);

  // Any point will do for the key agreement: the key's own (the last 68
  // bytes of its public area are its sized x and y).
  const std::string pub = bytes.substr(head, pub_size);
  std::ofstream(work / "point", std::ios::binary) << std::string("\x00\x44", 2) << pub.substr(pub.size() - 68);
  fs::permissions(work / "point", fs::perms::all);
  const std::string tcti = tpm->tcti();
  const std::string tools = "cd " + work.string() + " && setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" +
                            "tpm2_load -T " + tcti + " -C 0x81000001 -u key.pub -r key.priv -c key.ctx && " +
                            "echo loaded && tpm2_ecdhzgen -T " + tcti + " -c key.ctx -u point -o z' >tools.log 2>&1";
  EXPECT_NE(std::system(tools.c_str()), 0) << read_file(work / "tools.log");
  // The blob loads under the storage key it was made under; its use is refused.
  EXPECT_NE(read_file(work / "tools.log").find("loaded"), std::string::npos) << read_file(work / "tools.log");
  EXPECT_FALSE(fs::exists(work / "z")) << read_file(work / "tools.log");
}

}  // namespace key_service_test
