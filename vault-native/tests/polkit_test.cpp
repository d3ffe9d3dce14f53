// Owner verification against the real polkitd on a private system bus: the
// app's own back end runs as an ordinary user (polkit confirms root without
// asking), polkit's answer comes from a test rule or from an authentication
// agent that plays the person. Also the program verifier that test tools use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "spawned.hpp"
#include "vault_core/random.hpp"
#include "vault_native/auth.hpp"
#include "vault_native/backends.hpp"

namespace polkit_test {

using namespace vault_native;
using test_support::copy_for_others;
using test_support::Spawned;
namespace fs = std::filesystem;

namespace {

// A file that does not exist reads as an empty string, so callers can poll a log that its writer
// has not created yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the old content. The temporary stream is closed at the end of the statement, so the
// text is on file before the next check starts.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// The ordinary user the client and the agent run as.
const std::vector<std::string> kAsUser = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

const std::string kSource = VAULT_SOURCE_DIR;

// The tests compare these texts whole, after the "failed|" that the client prints before them, so
// a change of wording in the verifier has to be made here too.
const std::string kRefused =
    "This computer's polkit rules do not let Telvar Vault confirm it is you, so nothing was done. Ask whoever "
    "looks after this computer to allow it.";
const std::string kNoAgent =
    "Telvar Vault could not confirm it is you: no password prompt could be shown. Log in to a desktop session "
    "with a polkit authentication agent, then try again.";
const std::string kTimedOut =
    "Nobody answered the request to confirm it is you in time, so it was cancelled. Try again and answer the "
    "password prompt.";
const std::string kNoPolkit =
    "Telvar Vault could not confirm it is you because polkit is not running. Install and start polkitd "
    "(Debian package polkitd), then try again.";
const std::string kNoBus =
    "Telvar Vault could not reach the system message bus to confirm it is you. Check that D-Bus is running "
    "(systemctl status dbus), then try again.";

// Each test starts its own bus script in SetUp and reads the addresses and the working folder from
// the script's output. The tests then steer polkit through the "answer" file or an agent, and
// compare the "asked" and "agent.log" files whole, so anything left there by an earlier check in
// the same test counts as well.
class PolkitBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "the private polkitd needs root";
    std::string error;
    // With false for terminate, the destructor sends no SIGTERM: it closes the script's pipes and
    // waits, so the script has to end by itself once its input closes.
    polkit = Spawned::start({"bash", kSource + "/vault-native/tests/polkit_bus.sh"}, error, false);
    ASSERT_TRUE(polkit) << error;
    // var() only searches output already read, so the script must print its variables before
    // READY.
    ASSERT_TRUE(polkit->wait_for("READY")) << polkit->seen;
    bus = polkit->var("POLKIT_TEST_BUS");
    bare_bus = polkit->var("POLKIT_TEST_BARE_BUS");
    dir = polkit->var("POLKIT_TEST_DIR");
    // The build folder and the checkout need not be open to the ordinary user.
    client = copy_for_others(OWNER_CHECK_CLIENT, dir, true);
    // Python reads this script as a file, so it needs no execute permission.
    peer = copy_for_others(kSource + "/vault-native/tests/polkit_peer.py", dir, false);
  }

  // Runs one owner check as the ordinary user; with `agent_mode`, an agent of
  // that user answers for the person (and stays until the next check).
  // Answers the client's RESULT line.
  std::string check(const std::string& reason, const std::string& agent_mode = {}, const std::string& on_bus = {},
                    long timeout_ms = 20000) {
    std::string error;
    auto args = kAsUser;
    args.insert(args.end(), {client.string(), on_bus.empty() ? bus : on_bus, std::to_string(timeout_ms), reason});
    auto run = Spawned::start(args, error);
    if (!run) return "not started: " + error;
    // The client prints PID before READY and then blocks on its input, so its process id is known
    // here while no check has begun.
    if (!run->wait_for("READY")) return "client not ready: " + run->seen;
    // The agent of an earlier check is ended even when this one wants none; otherwise it could
    // answer in place of nobody.
    agent.reset();
    if (!agent_mode.empty()) {
      auto agent_args = kAsUser;
      // The agent is started for the client's process id, and on the private bus even when on_bus
      // sends the client elsewhere.
      agent_args.insert(agent_args.end(), {"/usr/bin/python3", peer.string(),
                                           "agent", bus, run->var("PID"), agent_mode, (dir / "agent.log").string()});
      agent = Spawned::start(agent_args, error);
      if (!agent || !agent->wait_for("READY")) return "agent not ready: " + (agent ? agent->seen : error);
    }
    // Sent only after the agent is ready, so that the check cannot reach polkit before there is
    // somebody to answer.
    run->write_line("go");
    // Allows ten seconds beyond the verifier's own limit, so its timeout error arrives before this
    // wait gives up: a limit of 1500 ms is waited on for 11500 ms.
    if (!run->wait_for("RESULT=", std::chrono::milliseconds(timeout_ms + 10000))) return "no result: " + run->seen;
    return run->var("RESULT");
  }

  // Members are destroyed in reverse order, so the agent ends before the bus script it depends on.
  std::unique_ptr<Spawned> polkit;
  std::unique_ptr<Spawned> agent;
  std::string bus;
  std::string bare_bus;  // no polkit on it
  fs::path dir;
  fs::path client;
  fs::path peer;
};

}  // namespace

TEST_F(PolkitBusTest, RuleAnswersYesAndNo) {
  write_file(dir / "answer", "yes\n");
  EXPECT_EQ(check("unlock your vault"), "ok");
  write_file(dir / "answer", "no\n");
  // A refusal by the rules must come back as failed, not as cancelled, since no person turned it
  // down.
  EXPECT_EQ(check("unlock your vault"), "failed|" + kRefused);
  // polkit saw each check for the ordinary user, under the purpose's own action.
  EXPECT_EQ(read_file(dir / "asked"), "com.telvar.vault.unlock nobody\ncom.telvar.vault.unlock nobody\n");
}

TEST_F(PolkitBusTest, EachPurposeHasItsActionAndFixedMessage) {
  write_file(dir / "answer", "yes\n");
  const std::pair<const char*, const char*> cases[] = {
      {"unlock your vault", "com.telvar.vault.unlock"},
      {"add a new Mac to your vault", "com.telvar.vault.add-computer"},
      {"fill your card Travel (ending 4242) on shop.example", "com.telvar.vault.fill-card"},
      {"connect Ramp so it can make cards", "com.telvar.vault.manage-cards"},
      {"close a Ramp card for good", "com.telvar.vault.manage-cards"},
      {"sign in to example.com", "com.telvar.vault.passkey"},
      {"save a passkey for example.com", "com.telvar.vault.passkey"},
      {"fill password for \"Chat\"", "com.telvar.vault.approve"},
      {"fill card for \"Chat\"", "com.telvar.vault.approve"},
      {"session for \"Chat\"", "com.telvar.vault.approve"},
      {"generate for \"Chat\"", "com.telvar.vault.approve"},
      {"use a key kept by Telvar Vault", "com.telvar.vault.use-key"},
      {"something else", "com.telvar.vault.verify-owner"},
  };
  // Gathers one line per case in the order asked. The single comparison at the end therefore
  // catches an action that is wrong, missing, repeated or out of order.
  std::string expected;
  for (const auto& [reason, action] : cases) {
    EXPECT_EQ(check(reason), "ok") << reason;
    expected += std::string(action) + " nobody\n";
  }
  EXPECT_EQ(read_file(dir / "asked"), expected);
}

// No answer file is written here, so the outcome depends on the agent, which dismisses the
// request.
TEST_F(PolkitBusTest, PersonDismissesTheDialog) {
  EXPECT_EQ(check("fill your card Travel (ending 4242) on shop.example", "dismiss"),
            "cancelled|Touch ID was cancelled or failed.");
  // The dialog showed the action's own message; the card is not named to polkit.
  EXPECT_EQ(read_file(dir / "agent.log"),
            "begin com.telvar.vault.fill-card Telvar Vault needs to confirm that it is you to fill one of your "
            "payment cards on a web page.\n");
}

TEST_F(PolkitBusTest, UnansweredCheckTimesOutAndClosesTheDialog) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(check("unlock your vault", "silent", {}, 1500), "failed|" + kTimedOut);
  // The bound also covers starting the client and the agent, so it is far wider than the 1500 ms
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  // The cancellation reached the agent, so no dialog stays open.
  for (int i = 0; i < 100 && read_file(dir / "agent.log").find("cancel") == std::string::npos; ++i) {
    // The agent writes its log independently of the client's result, so the line may come late.
    // 100 rounds of 50 ms give it about five seconds; after that the comparison below fails and
    // shows what was logged.
    usleep(50000);
  }
  EXPECT_EQ(read_file(dir / "agent.log"),
            "begin com.telvar.vault.unlock Telvar Vault needs to confirm that it is you to unlock your vault.\n"
            "cancel\n");
}

// With neither a rule's answer nor an agent, the check must fail, and with the advice about a
// missing agent rather than the text for a refusal by the rules.
TEST_F(PolkitBusTest, NobodyToAskFailsClosed) {
  EXPECT_EQ(check("unlock your vault"), "failed|" + kNoAgent);
}

TEST_F(PolkitBusTest, NoAuthorityOrNoBusFailsClosedWithoutMacWords) {
  // A bus polkit is not on, then no bus at all.
  const std::string no_polkit = check("unlock your vault", {}, bare_bus);
  EXPECT_EQ(no_polkit, "failed|" + kNoPolkit);
  // The socket path does not exist, so the connection itself fails; the case above connects but
  // finds no polkit there.
  const std::string no_bus = check("unlock your vault", {}, "unix:path=/nonexistent/vault-native-bus");
  EXPECT_EQ(no_bus, "failed|" + kNoBus);
  for (const auto& text : {no_polkit, no_bus}) {
    EXPECT_EQ(text.find("macOS"), std::string::npos) << text;
    EXPECT_EQ(text.find("Touch ID"), std::string::npos) << text;
  }
}

TEST_F(PolkitBusTest, StandInAuthorityOnTheEnvironmentBusIsNeverAsked) {
  // Any user can run an authority on a bus of their own.
  std::string error;
  const fs::path log = dir / "stand-in.log";
  auto args = kAsUser;
  args.insert(args.end(), {"/usr/bin/python3", peer.string(), "authority", bare_bus,
                           log.string()});
  auto stand_in = Spawned::start(args, error);
  ASSERT_TRUE(stand_in && stand_in->wait_for("READY")) << error;
  // It would approve when asked directly...
  EXPECT_EQ(check("unlock your vault", {}, bare_bus), "ok");
  EXPECT_EQ(read_file(log), "check com.telvar.vault.unlock\n");
  // ...but the app's default never takes the bus from the environment.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bare_bus.c_str(), 1);
  // Spawned passes on this process's environment, so the client does see the variable. "system"
  // makes it use the built-in address all the same.
  const std::string answer = check("unlock your vault", {}, "system");
  // Cleared before the assertions, so that programs started by later tests do not inherit it.
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Only "ok" is ruled out, because the exact error depends on what the machine has at its real
  // system bus address.
  EXPECT_NE(answer, "ok");
  EXPECT_EQ(read_file(log), "check com.telvar.vault.unlock\n");
}

// Only a person at an active local session is asked; nobody else (ssh, cron).
TEST(PolkitAction, EveryActionAsksThePersonWithAFixedMessage) {
  // Reads the policy from the source tree, so this test needs neither root nor a running polkit.
  const std::string policy = read_file(fs::path(VAULT_SOURCE_DIR) / "vault-native/data/com.telvar.vault.policy");
  for (const char* action : {"verify-owner", "unlock", "add-computer", "fill-card", "manage-cards", "approve",
                             "passkey", "use-key"}) {
    const auto at = policy.find("<action id=\"com.telvar.vault." + std::string(action) + "\">");
    ASSERT_NE(at, std::string::npos) << action;
    // Cut at this action's own closing tag, so that a setting of the next action cannot satisfy
    // the checks below.
    const std::string body = policy.substr(at, policy.find("</action>", at) - at);
    for (const auto& [tag, value] : {std::pair{"allow_any", "no"}, std::pair{"allow_inactive", "no"},
                                     std::pair{"allow_active", "auth_self"}}) {
      EXPECT_NE(body.find(std::string("<") + tag + ">" + value + "</" + tag + ">"), std::string::npos) << action;
    }
  }
  // polkit replaces $(name) in a message with details sent by the caller; without it the messages
  // stay fixed.
  EXPECT_EQ(policy.find("$("), std::string::npos);
}

// ---- the program verifier of the test tools

class ProgramVerifierTest : public ::testing::Test {
 protected:
  // Six random bytes give a suffix of twelve hex digits, which keeps test runs at the same time
  // out of each other's folder.
  void SetUp() override {
    auto suffix = vault_core::random::bytes(6);
    ASSERT_TRUE(suffix);
    dir = fs::temp_directory_path() / ("vault-native-program-" + vault_core::to_hex(suffix->view()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    // Null when the test ended before it replaced a verifier, and then there is nothing to put
    // back.
    if (old) set_owner_verifier(old);
    fs::remove_all(dir);
  }
  // A stand-in program that writes its arguments and ends as told.
  void use_fake(const std::string& ending) {
    const fs::path script = dir / "pkcheck";
    // The script writes one argument per line, replacing the file on each run. The ending comes
    // last, so it decides the exit status the verifier sees.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                 (dir / "args").string() + "'\n" + ending + "\n";
    fs::permissions(script, fs::perms::owner_all);
    // Keeps the verifier that was replaced, for TearDown to restore.
    old = set_owner_verifier(backends::program_verifier(script.string()));
  }
  fs::path dir;
  std::shared_ptr<OwnerVerifier> old;
};

TEST_F(ProgramVerifierTest, AnswersOfTheProgram) {
  use_fake("exit 0");
  auto ok = platform::verify_owner("unlock your vault");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->authenticated());

  const std::string args = read_file(dir / "args");
  // "--process\n" is 10 characters long, hence the two tens. From
  // "--process\n812,5931,0\n--allow-user-interaction" this takes "812,5931,0": process id, start
  // time and user id.
  const std::string process = args.substr(args.find("--process\n") + 10, args.find("\n--allow") - args.find("--process\n") - 10);
  EXPECT_EQ(process.substr(0, process.find(',')), std::to_string(getpid()));
  EXPECT_EQ(process.substr(process.rfind(',') + 1), std::to_string(getuid()));
  // The start time tells this process from a later one that is given the same id, so it must not
  // be left at 0.
  EXPECT_NE(process.substr(process.find(',') + 1, process.rfind(',') - process.find(',') - 1), "0");
  // This verifier asks for the general action even for "unlock your vault", and passes the reason
  // on as a detail.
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
    // Puts the original back first, because use_fake stores whatever it replaces in old. Without
    // this, old would hold the previous fake and TearDown would restore that.
    set_owner_verifier(old);
    use_fake(ending);
    auto r = platform::verify_owner("x");
    ASSERT_FALSE(r) << ending;
    EXPECT_EQ(r.error().text(), text) << ending;
  }
}

TEST_F(ProgramVerifierTest, MissingProgram) {
  // use_fake is not called here, so old is saved by hand for TearDown.
  old = set_owner_verifier(backends::program_verifier((dir / "absent").string()));
  auto r = platform::verify_owner("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "LocalAuthentication is not available");
}

}  // namespace polkit_test
