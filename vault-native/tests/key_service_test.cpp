// The key service against the real parts: swtpm behind it, the real polkitd
// on a private system bus that activates it under the project's bus policy,
// and the app's key-service store run as ordinary users.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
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
const std::string kStorageKey = "restricted|decrypt|fixedtpm|fixedparent|sensitivedataorigin|userwithauth";
const std::string kNodaStorageKey = kStorageKey + "|noda";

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
    // A persistent storage key, as a provisioned computer has one (exempt
    // from dictionary-attack lockout).
    const std::string tcti = tpm->tcti();
    const std::string srk = "cd " + fs::temp_directory_path().string() + " && tpm2_createprimary -T " + tcti +
                            " -C o -G ecc256:aes128cfb -a '" + kNodaStorageKey + "' -c srk-" +
                            std::to_string(getpid()) +
                            ".ctx >/dev/null && tpm2_evictcontrol -T " + tcti + " -C o -c srk-" +
                            std::to_string(getpid()) + ".ctx 0x81000001 >/dev/null && tpm2_flushcontext -T " + tcti + " -t && rm -f srk-" +
                            std::to_string(getpid()) + ".ctx";
    ASSERT_EQ(std::system(srk.c_str()), 0);
    // The app's program here: the client, copied beside the bus below.
    polkit = Spawned::start({"bash", kSource + "/vault-native/tests/polkit_bus.sh", KEY_SERVICE, tcti,
                             fs::path(OWNER_CHECK_CLIENT).filename().string()},
                            error, false);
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

  // keys-open as `uid` (by `program`, else the client): the RESULT line.
  std::string open(int uid, const std::string& name, const std::string& sealed, const fs::path& program = {}) {
    std::string error;
    auto args = as_user(uid);
    args.insert(args.end(), {program.empty() ? client.string() : program.string(), "keys-open", bus, name, sealed});
    auto run = Spawned::start(args, error);
    if (!run) return "not started: " + error;
    if (!run->wait_for("READY")) return "not ready: " + run->seen;
    run->write_line("go");
    if (!run->wait_for("RESULT=", std::chrono::seconds(60))) return "no result: " + run->seen;
    return run->var("RESULT");
  }

  // A method of the service called with stock gdbus as `uid`: its output
  // ("(…)" or "Error: GDBus.Error:<name>: <text>").
  // Whether a Make answered a key: gdbus prints its bytes as "([byte …],)",
  // or as a byte string (b"…" or b'…') when they end in their only zero byte.
  static bool made_key(const std::string& answer) {
    return answer.starts_with("([") || answer.starts_with("(b\"") || answer.starts_with("(b'");
  }

  std::string gdbus(int uid, const std::string& method, const std::string& args) {
    const std::string command = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
                                " --clear-groups gdbus call --address " + bus +
                                " --dest com.telvar.vault.Keys --object-path /com/telvar/vault/Keys --method "
                                "com.telvar.vault.Keys1." + method + " " + args + " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buf[4096];
    for (std::size_t n; pipe && (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    if (pipe) pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // An authentication agent for process `pid` of `uid`, answering as `mode`
  // (polkit_peer.py), its notes in `log`.
  std::unique_ptr<Spawned> agent_for(int uid, const std::string& pid, const std::string& mode, const fs::path& log) {
    std::string error;
    std::ofstream(log).close();
    fs::permissions(log, fs::perms::all);
    auto args = as_user(uid);
    args.insert(args.end(), {"/usr/bin/python3", peer.string(), "agent", bus, pid, mode, log.string()});
    auto agent = Spawned::start(args, error);
    if (!agent || !agent->wait_for("READY")) return nullptr;
    return agent;
  }

  // keys-open as `uid` with an agent answering as `mode`: the RESULT line.
  std::string open_asked(int uid, const std::string& name, const std::string& sealed, const std::string& mode,
                         const fs::path& program = {}) {
    std::string error;
    auto args = as_user(uid);
    args.insert(args.end(), {program.empty() ? client.string() : program.string(), "keys-open", bus, name, sealed});
    auto run = Spawned::start(args, error);
    if (!run) return "not started: " + error;
    if (!run->wait_for("READY")) return "not ready: " + run->seen;
    auto agent = agent_for(uid, run->var("PID"), mode, dir / "agent.log");
    if (!agent) return "no agent";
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

// Only the app's own programs use a key, whoever else of the same user asks,
// and the prompt the person sees names the program that asks.
TEST_F(KeyServiceTest, OnlyTheAppUsesKeysAndThePromptNamesIt) {
  const std::string name = "com.telvar.vault.dev-1.owner";
  const std::string made = make(kUser, name);
  ASSERT_TRUE(made.starts_with("ok|")) << made;
  const std::string sealed = made.substr(3);
  answer("yes");

  // The same program, but a copy the user could have changed; and stock gdbus.
  const fs::path own = dir / "user-bin";
  fs::create_directories(own);
  ASSERT_EQ(chown(own.c_str(), kUser, kUser), 0);
  const fs::path copy = own / "owner_check_client";
  fs::copy_file(client, copy);
  ASSERT_EQ(chown(copy.c_str(), kUser, kUser), 0);
  const std::string refused = "Only the installed Telvar Vault may use its owner-unlock keys, and ";
  const std::string from_copy = open(kUser, name, sealed, copy);
  EXPECT_TRUE(from_copy.starts_with("failed|" + refused + copy.string() + " is not it")) << from_copy;
  std::string bytes = "[byte 0x04";
  for (int i = 0; i < 64; ++i) bytes += ", 0x01";
  bytes += "]";
  const std::string from_gdbus = gdbus(kUser, "Ecdh", std::string("'") + name + "' '" + bytes + "'");
  EXPECT_NE(from_gdbus.find(refused + "/usr/bin/gdbus is not it"), std::string::npos) << from_gdbus;
  EXPECT_EQ(read_file(dir / "asked"), "");

  // The app's program: the person is asked, told which program asks.
  answer("default");
  EXPECT_TRUE(open_asked(kUser, name, sealed, "dismiss").starts_with("cancelled|"));
  const std::string log = read_file(dir / "agent.log");
  EXPECT_TRUE(log.starts_with("begin com.telvar.vault.unlock Telvar Vault needs to confirm that it is you to "
                              "unlock your vault. The request comes from " + client.string() + " (process "))
      << log;
}

// Each refusal names its real cause: the rules, a wrong password, a
// dismissed prompt.
TEST_F(KeyServiceTest, RulesThatRefuseAndAWrongPasswordAreToldApart) {
  const std::string name = "com.telvar.vault.dev-1.owner";
  const std::string made = make(kUser, name);
  ASSERT_TRUE(made.starts_with("ok|")) << made;
  const std::string sealed = made.substr(3);
  struct Case {
    std::string rule, agent, result;
  };
  const std::vector<Case> cases = {
      {"no", "dismiss",
       "failed|This computer's polkit rules do not let Telvar Vault confirm it is you, so nothing was done. Ask "
       "whoever looks after this computer to allow it."},
      {"default", "fail",
       "failed|The password was not accepted, so nothing was done. Try again and type the password you log in "
       "with."},
      {"default", "dismiss", "cancelled|"},
      // The policy's own defaults: a caller in no active local session (these
      // tests', as over ssh or from cron) is refused without asking anyone.
      {"policy", "dismiss",
       "failed|This computer's polkit rules do not let Telvar Vault confirm it is you, so nothing was done. Ask "
       "whoever looks after this computer to allow it."},
  };
  for (const auto& c : cases) {
    answer(c.rule);
    const std::string result = open_asked(kUser, name, sealed, c.agent);
    EXPECT_TRUE(result.starts_with(c.result)) << c.rule << " " << c.agent << ": " << result;
  }
  // Another key in the owner key's place: it opens nothing, and says so.
  const std::string other = make(kUser, "com.telvar.vault.dev-2.owner");
  ASSERT_TRUE(other.starts_with("ok|")) << other;
  answer("yes");
  EXPECT_EQ(open(kUser, "com.telvar.vault.dev-2.owner", sealed),
            "failed|The owner-unlock key the key service keeps does not open this computer's unlock data (it was "
            "replaced). Unlock with your recovery phrase to turn owner unlock on again.");
}

// A user whose checks nobody answers holds up only themselves, up to a few
// checks, and their checks end when they leave the bus.
TEST_F(KeyServiceTest, AStalledUserHoldsUpNobodyElse) {
  const std::string name = "com.telvar.vault.dev-1.owner";
  const std::string mine = make(kUser, name);
  const std::string theirs = make(kOther, name);
  ASSERT_TRUE(mine.starts_with("ok|") && theirs.starts_with("ok|")) << mine << theirs;
  answer("default");
  std::string error;
  auto args = as_user(kUser);
  args.insert(args.end(), {client.string(), "keys-open-6", bus, name, mine.substr(3)});
  auto stalled = Spawned::start(args, error);
  ASSERT_TRUE(stalled && stalled->wait_for("READY")) << error;
  auto agent = agent_for(kUser, stalled->var("PID"), "silent", dir / "agent.log");
  ASSERT_TRUE(agent);
  stalled->write_line("go");
  // Four wait for the person; the other two are told so at once.
  ASSERT_TRUE(stalled->wait_for("DONE=", std::chrono::seconds(4))) << stalled->seen;
  // (Waiting for a line that never comes reads what does.)
  for (int i = 0; i < 40 && std::count(stalled->seen.begin(), stalled->seen.end(), '\n') < 4; ++i) {
    stalled->wait_for("never", std::chrono::milliseconds(50));
  }
  const std::string busy = "DONE=failed|Telvar Vault is already waiting for you to confirm other requests. Answer or "
                           "close those password prompts, then try again.\n";
  EXPECT_EQ(stalled->seen.substr(stalled->seen.find("DONE=")), busy + busy);

  // Another user is asked and answered meanwhile.
  answer("yes");
  EXPECT_EQ(open(kOther, name, theirs.substr(3)), "ok|" + kSecret);

  // The stalled caller goes (its checks are begun first, late on a loaded machine: over 10 s in a
  // loaded Debian 13 root): polkit cancels them well before they time out (5 s).
  const auto begun = [&] {
    const std::string log = read_file(dir / "agent.log");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("begin ", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  for (int i = 0; i < 3000 && begun() == 0; ++i) usleep(10000);
  ASSERT_GT(begun(), 0u);
  const auto gone = std::chrono::steady_clock::now();
  kill(stalled->pid(), SIGKILL);
  stalled.reset();
  std::string log;
  for (int i = 0; i < 300; ++i) {
    log = read_file(dir / "agent.log");
    if (log.find("cancel") != std::string::npos) break;
    usleep(10000);
  }
  EXPECT_NE(log.find("cancel"), std::string::npos) << log;
  EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::seconds(3));
}

// Keys are never replaced or deleted silently, each has only its own use,
// two makes of one name give one key, and a user keeps a bounded number.
TEST_F(KeyServiceTest, KeysAreNeverReplacedSilently) {
  const std::string exists = "Error: GDBus.Error:com.telvar.vault.Keys1.Error.Exists: A key of that name exists already.";
  const std::string missing = "Error: GDBus.Error:com.telvar.vault.Keys1.Error.NotFound: There is no key of that name.";
  ASSERT_TRUE(made_key(gdbus(kUser, "Make", "a 2")));
  ASSERT_TRUE(made_key(gdbus(kUser, "Make", "b 0")));
  struct Case {
    std::string method, args, answer;
  };
  const std::vector<Case> cases = {
      {"Make", "a 2", exists},
      {"Rename", "b a", exists},
      {"Delete", "nothing", missing},
      {"Rename", "nothing c", missing},
  };
  for (const auto& c : cases) EXPECT_EQ(gdbus(kUser, c.method, c.args), c.answer) << c.method << " " << c.args;
  // An owner key signs nothing, a signing key unlocks nothing (whoever asks).
  std::string digest = "[byte 0x01";
  for (int i = 0; i < 31; ++i) digest += ", 0x01";
  digest += "]";
  std::string point = "[byte 0x04";
  for (int i = 0; i < 64; ++i) point += ", 0x01";
  point += "]";
  EXPECT_NE(gdbus(kUser, "Sign", "a '" + digest + "'").find("That key unlocks the vault; it signs nothing."),
            std::string::npos);
  EXPECT_NE(gdbus(kUser, "Ecdh", "b '" + point + "'").find("That key signs; it unlocks nothing."), std::string::npos);
  EXPECT_EQ(read_file(dir / "asked"), "");
  // Both still there as they were made.
  EXPECT_TRUE(gdbus(kUser, "Find", "a").starts_with("(true, byte 0x02,")) << gdbus(kUser, "Find", "a");
  EXPECT_TRUE(gdbus(kUser, "Find", "b").starts_with("(true, byte 0x00,")) << gdbus(kUser, "Find", "b");

  // Two makes of one name at once: one key, the one answered.
  for (int round = 0; round < 3; ++round) {
    const std::string key = "same-" + std::to_string(round);
    std::string first, second;
    std::thread other([&] { second = gdbus(kUser, "Make", key + " 2"); });
    first = gdbus(kUser, "Make", key + " 2");
    other.join();
    const bool first_won = made_key(first);
    EXPECT_NE(first_won, made_key(second)) << first << "\n" << second;
    EXPECT_EQ(first_won ? second : first, exists);
    const std::string made = first_won ? first : second;
    const std::string found = gdbus(kUser, "Find", key);
    // "([byte …],)" and "(true, byte 0x02, [byte …])" (or b"…" for the bytes)
    ASSERT_TRUE(made.size() > 3 && found.starts_with("(true, byte 0x02, ") && found.ends_with(")")) << found;
    EXPECT_EQ(found.substr(18, found.size() - 19), made.substr(1, made.size() - 3)) << found << "\n" << made;
  }

  // At most 32 keys a user.
  int made = 5;
  for (int i = 0; made < 32; ++i, ++made) {
    const std::string answer = gdbus(kUser, "Make", "n" + std::to_string(i) + " 0");
    ASSERT_TRUE(made_key(answer)) << i << ": " << answer;
  }
  EXPECT_NE(gdbus(kUser, "Make", "one-too-many 0").find("The key service keeps at most 32 keys for each user"),
            std::string::npos);
  // Another user has room of their own.
  EXPECT_TRUE(made_key(gdbus(kOther, "Make", "a 2")));
}

// With no TPM behind the service, or the service's program missing where
// the bus would start it, making a key names that cause.
TEST_F(KeyServiceTest, NoTpmOrNoProgramIsToldAsSuch) {
  struct Case {
    std::string program, tcti, start, end;
  };
  const std::vector<Case> cases = {
      {KEY_SERVICE, "swtpm:host=127.0.0.1,port=1",
       "failed|Owner unlock needs a TPM 2.0, and the key service found none on this computer (",
       "). Unlock with your recovery phrase."},
      {"/nonexistent/libexec/telvar-vault-keys", tpm->tcti(),
       "failed|Owner unlock needs Telvar Vault's key service, which is not installed yet (the bus knows it, but its "
       "program is missing). Install it with scripts/install-key-service.sh",
       "or unlock with your recovery phrase."},
  };
  for (const auto& c : cases) {
    polkit.reset();
    std::string error;
    polkit = Spawned::start({"bash", kSource + "/vault-native/tests/polkit_bus.sh", c.program, c.tcti}, error, false);
    ASSERT_TRUE(polkit && polkit->wait_for("READY")) << error;
    bus = polkit->var("POLKIT_TEST_BUS");
    dir = polkit->var("POLKIT_TEST_DIR");
    client = copy_for_others(OWNER_CHECK_CLIENT, dir, true);
    const std::string made = make(kUser, "com.telvar.vault.dev-1.owner");
    EXPECT_TRUE(made.starts_with(c.start)) << made;
    EXPECT_TRUE(made.ends_with(c.end)) << made;
  }
}

// A persistent storage key that wrong tries can lock out is not used: after
// two wrong tries against it owner unlock still works. An owner password
// with no key that may be used answers what to do.
TEST_F(KeyServiceTest, AStorageKeyThatLocksOutIsNotUsed) {
  const std::string tcti = tpm->tcti();
  const std::string quiet = " >/dev/null 2>&1";
  const std::string at = "cd " + dir.string() + " && ";
  ASSERT_EQ(std::system((at + "tpm2_evictcontrol -T " + tcti + " -C o -c 0x81000001" + quiet).c_str()), 0);
  ASSERT_EQ(std::system((at + "tpm2_createprimary -T " + tcti + " -C o -G ecc256:aes128cfb -a '" + kStorageKey +
                         "' -c lockable.ctx" + quiet + " && tpm2_evictcontrol -T " + tcti +
                         " -C o -c lockable.ctx 0x81000001" + quiet + " && tpm2_flushcontext -T " + tcti + " -t" +
                         quiet + " && tpm2_dictionarylockout -T " + tcti + " -s -n 2 -t 600 -l 600" + quiet)
                            .c_str()),
            0);
  const std::string name = "com.telvar.vault.dev-1.owner";
  const std::string made = make(kUser, name);
  ASSERT_TRUE(made.starts_with("ok|")) << made;

  // Another user tries a wrong value against the storage key twice.
  for (int i = 0; i < 2; ++i) {
    const std::string wrong = at + "setpriv --reuid=1 --regid=1 --clear-groups tpm2_create -T " + tcti +
                              " -C 0x81000001 -P wrong -u /dev/null -r /dev/null" + quiet;
    EXPECT_NE(std::system(wrong.c_str()), 0);
  }
  const std::string locked = at + "tpm2_getcap -T " + tcti + " properties-variable | grep -q 'inLockout: *1'";
  ASSERT_EQ(std::system(locked.c_str()), 0);
  answer("yes");
  EXPECT_EQ(open(kUser, name, made.substr(3)), "ok|" + kSecret);

  // No persistent storage key, and the owner hierarchy has a password.
  ASSERT_EQ(std::system((at + "tpm2_evictcontrol -T " + tcti + " -C o -c 0x81000001" + quiet + " && tpm2_changeauth -T " +
                         tcti + " -c o owner-secret" + quiet)
                            .c_str()),
            0);
  const std::string refused = make(kUser, "com.telvar.vault.dev-2.owner");
  EXPECT_TRUE(refused.starts_with("failed|The TPM's owner hierarchy has a password, and the TPM holds no storage key "
                                  "that owner unlock may use without it"))
      << refused;
}

}  // namespace key_service_test
