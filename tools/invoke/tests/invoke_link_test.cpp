// Linking a second computer: two HOMEs, each with its own development agent on
// one world, driven through running telvar-invoke processes; the racing polls
// and the expiry run the new computer's side in this process.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "../../../src/tests/agent_state.hpp"
#include "../../../src/tests/dev_agent.hpp"
#include "../../../src/tests/owner_double.hpp"
#include "../../../vault-native/tests/test_session.hpp"
#include "invoke_process.hpp"
#include "vault/state/agent.hpp"
#include "vault/state/data_dirs.hpp"
#include "vault/linking/device_link.hpp"
#include "vault/state/device_store.hpp"
#include "vault/account/devices.hpp"
#include "vault/account/unlock.hpp"
#include "vault/records/sync.hpp"
#include "vault/state/state.hpp"
#include "vault_core/b64.hpp"
#include "vault_core/link.hpp"
#include "vault_native/auth.hpp"
#include "vault_native/keychain.hpp"

namespace invoke_link_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::InvokeProcess;

// The place that set_up_first puts the first vault in, which is how a computer that joins later
// can read the saved login.
constexpr const char* kServerUrl = "https://sync.telvar.test";

// Builds the whole error answer, so a comparison also fails when the answer carries anything
// besides the error.
json fails(std::string_view text) { return json{{"error", text}}; }

// Both agents work on one database, so a request sent through one can be seen through the other.
// What makes a separate computer is its HOME folder: several of them may share an agent, as the
// second and third do below.
class InvokeLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session = vault_native::test_support::TestSession::start(error); }
  static void TearDownTestSuite() { session.reset(); }
  void SetUp() override {
    ASSERT_TRUE(session) << error;
    ASSERT_TRUE(old_mac.ready());
    ASSERT_TRUE(new_mac.ready());
    char tmpl[] = "/tmp/invoke-link-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // Some tests run the linking code in this process, where the vault state and the pending link
    // outlive a test. They are cleared before and after each one so that none starts unlocked or
    // with another's link.
    vault::state::reset_vault_state_for_tests();
    vault::linking::reset_pending_link_for_tests();
  }
  void TearDown() override {
    vault::state::reset_vault_state_for_tests();
    vault::linking::reset_pending_link_for_tests();
    fs::remove_all(dir);
  }

  // The first computer: an account with one saved login, kept on the server.
  void set_up_first(InvokeProcess& mac) {
    // The order matters: set-up makes the first vault, the login is saved into it, and only then
    // is the vault placed on the server.
    ASSERT_TRUE(mac.call("vault_setup").contains("ok"));
    const json vaults = mac.call("vault_vaults");
    ASSERT_TRUE(vaults.contains("ok")) << vaults;
    const std::string vault = vaults["ok"]["vaults"][0]["id"];
    const json login = {{"vault", vault},
                        {"kind", "login"},
                        {"fields", json::array({{{"name", "title"}, {"value", "Bank"}},
                                                {{"name", "username"}, {"value", "ann"}},
                                                {{"name", "password"}, {"value", "pw-bank"}}})}};
    ASSERT_TRUE(mac.call("vault_save", {{"args", login}}).contains("ok"));
    const json put = mac.call("vault_place_add", {{"vault", vault}, {"place", kServerUrl}});
    ASSERT_TRUE(put.contains("ok")) << put;
  }

  // The server's view of this person's account, read through an agent.
  json server_state(const test_support::DevAgent& agent) {
    ::setenv("AGENT_SOCKET", agent.socket().c_str(), 1);
    // AGENT_SOCKET keeps the value set here after the return. A test that goes on to run linking
    // code in this process must set it again for the computer it plays, as the racing test does
    // before its third computer.
    auto state = test_support::state_values("dev", std::numeric_limits<std::uint64_t>::max(), false);
    // A failed read comes back as null, so the failure shows in the caller's check.
    return state ? *state : json(nullptr);
  }

  // The confirmation words of the request `link_id` as the computer answering
  // to `mac` lists them, joined by spaces.
  static std::string confirm_of(InvokeProcess& mac, const std::string& link_id) {
    const json listed = mac.call("vault_link_requests");
    for (const auto& r : listed["ok"]["requests"]) {
      if (r["linkId"] != link_id) continue;
      std::string out;
      for (const auto& w : r["confirm"]) out += (out.empty() ? "" : " ") + w.get<std::string>();
      return out;
    }
    // A text that cannot pass for the confirmation words, so a missing request shows up when the
    // words are used.
    return "(not listed)";
  }

  // Answers the pending request on the server with `sealed`, as a computer would.
  void post_answer(const std::string& link_id, const std::string& sealed) {
    ::setenv("AGENT_SOCKET", old_mac.socket().c_str(), 1);
    // Goes around the approve command, so a test can send contents that an approval would not
    // produce. Like server_state, it leaves AGENT_SOCKET pointing at the first computer's agent.
    auto sent = vault::state::agent_server_request(
        "dev", vault::linking::link_frame("answer", json{{"linkId", link_id}, {"sealed", sealed}}));
    ASSERT_TRUE(sent) << sent.error();
  }

  // The process keeps running between calls, which a link needs: start and the later polls must
  // reach the same process.
  InvokeProcess process(const char* name, const test_support::DevAgent& agent) {
    return InvokeProcess((dir / name).string(), agent.socket());
  }

  static inline std::unique_ptr<vault_native::test_support::TestSession> session;
  static inline std::string error;
  test_support::DevAgent old_mac;
  // Reads `old_mac.db()` while it is being constructed, so `old_mac` must stay declared above it;
  // members are initialized in the order of their declaration.
  test_support::DevAgent new_mac{{"--db", old_mac.db()}};
  fs::path dir;
};

std::string upper(std::string s) {
  // The cast is needed because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST_F(InvokeLinkTest, NewComputerJoinsThroughTheOtherOne) {
  auto first = process("first", old_mac);
  set_up_first(first);
  EXPECT_EQ(first.call("vault_link_requests"), (json{{"ok", {{"requests", json::array()}}}}));

  auto second = process("second", new_mac);
  // With no link started a poll is an error, but a cancel is answered as done.
  EXPECT_EQ(second.call("vault_link_poll"), fails(vault::linking::kNoLinkWaiting));
  EXPECT_EQ(second.call("vault_link_cancel"), (json{{"ok", nullptr}}));
  const json started = second.call("vault_link_start");
  ASSERT_TRUE(started.contains("ok")) << started;
  const std::string link_id = started["ok"]["linkId"];
  const std::string qr = started["ok"]["qr"];
  EXPECT_EQ(link_id.size(), 32u);
  // The prefix has 8 characters and the id 32, so with the two colons the rest starts at 9 + 32 =
  // 41. The comparison therefore checks the prefix, the id and the colon after it, and leaves the
  // tail open.
  EXPECT_EQ(qr, "KMLINK1:" + link_id + ":" + qr.substr(9 + link_id.size()));
  EXPECT_EQ(started["ok"]["words"].size(), 6u);
  EXPECT_EQ(second.call("vault_link_poll"), (json{{"ok", {{"done", false}}}}));

  // The first computer lists the request with the same words and check text.
  const json listed = first.call("vault_link_requests");
  ASSERT_EQ(listed["ok"]["requests"].size(), 1u) << listed;
  const json row = listed["ok"]["requests"][0];
  EXPECT_EQ(row["linkId"], link_id);
  EXPECT_EQ(row["words"], started["ok"]["words"]);
  EXPECT_EQ(row["check"], qr);
  EXPECT_EQ(row["platform"], "linux");
  ASSERT_EQ(row["confirm"].size(), 4u);
  const std::string confirm = confirm_of(first, link_id);
  // Both sides count from the time in the request: 600000 ms, ten minutes, after the `at` that the
  // first computer reads from the server.
  EXPECT_EQ(started["ok"]["expiresAt"], row["at"].get<std::uint64_t>() + 600000);

  std::string changed = qr;
  // Changes exactly one character, whatever the last one is: '0' becomes '1' and anything else
  // becomes '0'. The id inside stays right, so the refusal comes from comparing the text, not from
  // looking up the request.
  changed.back() = changed.back() == '0' ? '1' : '0';
  EXPECT_EQ(first.call("vault_link_approve", {{"linkId", link_id}}),
            fails("invalid args `check` for command `vault_link_approve`: command vault_link_approve missing "
                  "required key check"));
  // An id that is not on the server gets the same answer as an expired request, even with a right
  // check text.
  EXPECT_EQ(first.call("vault_link_approve", {{"linkId", std::string(32, 'a')}, {"check", qr}}),
            fails(vault::linking::kRequestExpired));
  EXPECT_EQ(first.call("vault_link_approve", {{"linkId", link_id}, {"check", changed}}),
            fails(vault::linking::kRequestChanged));
  // None of the three refusals used up the request: the new computer still waits, and the approval
  // that follows succeeds. That one is in capitals with spaces around it, so neither case nor
  // outer spaces count.
  EXPECT_EQ(second.call("vault_link_poll"), (json{{"ok", {{"done", false}}}}));
  EXPECT_EQ(first.call("vault_link_approve", {{"linkId", link_id}, {"check", "  " + upper(qr) + " "}}),
            (json{{"ok", nullptr}}));

  // The new computer shows who answered and installs nothing until the person
  // types the words the first computer shows.
  const json answered = second.call("vault_link_poll");
  EXPECT_EQ(answered["ok"]["done"], false) << answered;
  EXPECT_EQ(answered["ok"]["answered"], true);
  // The account shown before the join is the one the server holds for the approving person.
  EXPECT_EQ(answered["ok"]["account"]["accountId"], server_state(old_mac)["account"]["accountId"]);
  EXPECT_EQ(answered["ok"]["account"]["fingerprint"].get<std::string>().size(), 19u);
  // Wrong words install nothing and do not end the link either, since the right words complete it
  // below.
  EXPECT_EQ(second.call("vault_link_poll", {{"confirm", "apple banana cherry date"}}), fails(vault::linking::kLinkConfirmWrong));
  EXPECT_EQ(second.call("vault_status")["ok"]["phase"], "no-account");

  // The new computer completes the join and reads the vault.
  const json done = second.call("vault_link_poll", {{"confirm", "  " + upper(confirm) + "\n"}});
  ASSERT_TRUE(done.contains("ok")) << done;
  EXPECT_EQ(done["ok"]["done"], true);
  // Touch ID not being turned on does not fail the join; it is reported beside the success.
  EXPECT_EQ(done["ok"]["touchId"], false);
  EXPECT_TRUE(done["ok"]["touchIdError"].is_string());
  const json items = second.call("vault_list");
  ASSERT_EQ(items["ok"]["items"].size(), 1u) << items;
  EXPECT_EQ(items["ok"]["items"][0]["title"], "Bank");
  // A completed link is gone, so polling finds nothing, and a new start is refused because this
  // computer now has an account.
  EXPECT_EQ(second.call("vault_link_poll"), fails(vault::linking::kNoLinkWaiting));
  EXPECT_EQ(second.call("vault_link_start"), fails("This Mac already has Telvar Vault set up."));

  const json state = server_state(old_mac);
  EXPECT_EQ(state["devices"].size(), 2u);
  EXPECT_TRUE(state["links"].empty());
  EXPECT_TRUE(state["linkAnswers"].empty());  // dropped once used
  // Declining a request that no longer exists is answered as done, not as an error.
  EXPECT_EQ(first.call("vault_link_decline", {{"linkId", link_id}}), (json{{"ok", nullptr}}));
}

TEST_F(InvokeLinkTest, WrongAnswersAndAFailedStepLeaveTheLinkWaiting) {
  auto first = process("first", old_mac);
  set_up_first(first);
  auto second = process("second", new_mac);
  ASSERT_TRUE(second.call("vault_link_start").contains("ok"));

  const json state = server_state(old_mac);
  ASSERT_EQ(state["links"].size(), 1u);
  // The test plays the approving computer: it reads the request back from the server and, with the
  // account's public keys, can work out the words and seal answers itself.
  auto request = vault::records::link_request_from_value(state["links"][0]);
  ASSERT_TRUE(request) << request.error();
  const std::string account = state["account"]["accountId"];
  auto account_public = vault::records::account_public_from_value(state["account"]);
  ASSERT_TRUE(account_public);
  std::string words;
  // The words depend on the request and the account's two public keys, not on the sealed answer.
  // They are right for every case below, so the errors come from the answer and not from a wrong
  // confirmation.
  for (const auto& w : vault_core::link::confirm_words(*request, account_public->signPub, account_public->kemPub))
    words += (words.empty() ? "" : " ") + w;
  // Seals an answer for the right request and account in which only the key differs from case to
  // case. If sealing fails it gives an empty string.
  auto sealed_with = [&](std::string auk_b64) {
    vault_core::LinkSecret secret;
    secret.account_id = account;
    secret.auk = vault_core::SecureString(auk_b64);
    secret.secret_key = vault_core::SecureString("A3-ABCDEF-GHJKLM-NPQRST-VWXYZ2-345678-9ABCDE");
    auto sealed = vault_core::link::seal_answer(*request, secret);
    return sealed ? vault_core::b64::encode(*sealed) : std::string();
  };
  struct Case {
    std::string sealed;
    std::string_view error;
  };
  // One case for each stage an answer passes: the first cannot be opened at all, the second opens
  // but holds a key of 16 bytes, which is refused as malformed, and the third holds 32 bytes, an
  // acceptable length, that are not this account's key.
  const std::vector<Case> cases = {
      {"AAAA", vault::linking::kLinkAnswerClosed},
      {sealed_with(vault_core::b64::encode(vault_core::Bytes(16, 1))), vault::linking::kLinkBadKey},
      {sealed_with(vault_core::b64::encode(vault_core::Bytes(32, 7))), vault::linking::kLinkWrongKey},
  };
  for (const auto& c : cases) {
    post_answer(request->linkId, c.sealed);
    // Each case also shows that the one before left the link waiting; otherwise this poll would
    // report that no link is waiting.
    EXPECT_EQ(second.call("vault_link_poll", {{"confirm", words}}), fails(c.error)) << c.error;
  }

  // A second start replaces the first link; registering the device fails once
  // and the next poll completes the same link.
  const json again = second.call("vault_link_start");
  ASSERT_TRUE(again.contains("ok"));
  const std::string link_id = again["ok"]["linkId"];
  ASSERT_NE(link_id, request->linkId);
  // The control goes to the shared world, naming the new computer's agent.
  old_mac.control({{"op", "fault_add"},
                   {"instance", new_mac.socket()},
                   {"kind", "status"},
                   {"path", "/api/vault/request"},
                   {"frameType", "vault_device_put"},
                   {"status", 500},
                   {"error", "The server is resting."},
                   {"times", 1}});
  const json listed = first.call("vault_link_requests");
  // One request, not two: the second start also took the first request off the server's list.
  ASSERT_EQ(listed["ok"]["requests"].size(), 1u) << listed;
  EXPECT_EQ(listed["ok"]["requests"][0]["linkId"], link_id);
  const std::string again_words = confirm_of(first, link_id);
  ASSERT_EQ(first.call("vault_link_approve", {{"linkId", link_id}, {"check", again["ok"]["qr"]}}),
            (json{{"ok", nullptr}}));
  // The words are right and the approval is in place, so this poll gets as far as registering the
  // device, where the single fault answers with status 500. The server's text is looked for inside
  // the error, which may say more around it.
  const json failed = second.call("vault_link_poll", {{"confirm", again_words}});
  ASSERT_TRUE(failed.contains("error")) << failed;
  EXPECT_NE(failed["error"].get<std::string>().find("The server is resting."), std::string::npos) << failed;
  // The fault is used up, and the same words complete the same link without a new approval. Two
  // devices afterwards show that the failed try left no extra one behind.
  EXPECT_EQ(second.call("vault_link_poll", {{"confirm", again_words}})["ok"]["done"], true);
  EXPECT_EQ(server_state(old_mac)["devices"].size(), 2u);
}

TEST_F(InvokeLinkTest, OldAndFutureRequestsAreNotListedOrApproved) {
  auto first = process("first", old_mac);
  set_up_first(first);
  const std::uint64_t now = vault::state::now_ms();
  struct Case {
    const char* label;
    std::uint64_t at;
    bool listed;
  };
  // "stale" is 605000 ms old, 5 seconds past the ten minutes a link lasts; "ahead" is 360000 ms in
  // the future; "fresh" is one minute old. The clock runs on during the test, which makes "stale"
  // older but brings "ahead" nearer, so the latter has a whole minute to spare.
  const std::vector<Case> cases = {
      {"stale", now - 600000 - 5000, false},
      {"ahead", now + 300000 + 60000, false},
      {"fresh", now - 60000, true},
  };
  ::setenv("AGENT_SOCKET", old_mac.socket().c_str(), 1);
  std::vector<std::pair<vault_core::LinkRequest, bool>> made;
  for (const auto& c : cases) {
    // The requests are made here rather than by `vault_link_start` so that their times can be
    // chosen.
    auto link = vault_core::link::new_link(c.label, "linux", c.at);
    ASSERT_TRUE(link);
    auto sent = vault::state::agent_server_request(
        "dev", vault::linking::link_frame("request", json{{"link", vault::records::link_request_to_value(link->request)}}));
    ASSERT_TRUE(sent) << sent.error();
    made.emplace_back(link->request, c.listed);
  }
  const json listed = first.call("vault_link_requests");
  ASSERT_EQ(listed["ok"]["requests"].size(), 1u) << listed;
  EXPECT_EQ(listed["ok"]["requests"][0]["label"], "fresh");
  for (const auto& [request, ok] : made) {
    if (ok) continue;
    // The check text is the right one for each request, so only its time can be the reason for the
    // refusal. Approving thus checks the time itself and does not rely on the request having been
    // left out of the list.
    EXPECT_EQ(first.call("vault_link_approve",
                         {{"linkId", request.linkId}, {"check", vault_core::link::qr_text(request)}}),
              fails(vault::linking::kRequestExpired))
        << request.label;
  }
  first.call("vault_lock");
  EXPECT_EQ(first.call("vault_link_requests"), fails("The vault is locked."));
  // The lock is checked before the id, which here belongs to no request.
  EXPECT_EQ(first.call("vault_link_decline", {{"linkId", "x"}}), fails("The vault is locked."));
}

TEST_F(InvokeLinkTest, RacingPollsCompleteOnceAndAnOldLinkExpires) {
  auto first = process("first", old_mac);
  set_up_first(first);
  ::setenv("HOME", (dir / "second").c_str(), 1);
  ::setenv("AGENT_SOCKET", new_mac.socket().c_str(), 1);
  // The new computer runs in this process because two polls have to overlap, and a telvar-invoke
  // process answers one line before it reads the next. HOME and AGENT_SOCKET must be set before
  // this call, as they decide whose folder and agent it uses.
  auto started = vault::linking::start_device_link();
  ASSERT_TRUE(started) << started.error();
  const std::string words = confirm_of(first, (*started)["linkId"]);
  ASSERT_EQ(first.call("vault_link_approve", {{"linkId", (*started)["linkId"]}, {"check", (*started)["qr"]}}),
            (json{{"ok", nullptr}}));

  // Both polls wait in the agent, then find the same answer.
  old_mac.control({{"op", "fault_add"}, {"instance", new_mac.socket()}, {"kind", "slow"}, {"path", "/api/vault/state"}, {"delayMs", 300}, {"times", 2}});
  // Both start as an error with an empty text, so a result that was never written would fail the
  // check below instead of passing for the losing poll.
  std::vector<std::expected<json, std::string>> results(2, std::unexpected(std::string()));
  {
    // The jthreads join when this block ends, so both results are complete before they are read.
    // Each thread writes only its own element, and the vector does not grow meanwhile.
    std::vector<std::jthread> polls;
    for (auto& r : results) polls.emplace_back([&r, &words] { r = vault::linking::poll_device_link(words); });
  }
  int done = 0;
  for (const auto& r : results) {
    if (r && (*r)["done"] == true) {
      ++done;
    } else if (!r) {
      // The poll that loses may find the link already taken, or may still be told that it is not
      // done; what matters is that exactly one completes and the server gains one device, not two.
      EXPECT_EQ(r.error(), vault::linking::kNoLinkWaiting);
    }
  }
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(vault::state::lock_vault_state()->unlocked.has_value());
  EXPECT_EQ(server_state(old_mac)["devices"].size(), 2u);

  // A third computer whose link is older than ten minutes.
  vault::state::reset_vault_state_for_tests();
  ::setenv("HOME", (dir / "third").c_str(), 1);
  ::setenv("AGENT_SOCKET", new_mac.socket().c_str(), 1);
  ASSERT_TRUE(vault::linking::start_device_link());
  // Makes the link 599000 ms old, one second short of ten minutes, so the poll below still waits
  // provided it runs within that second. The further 2000 ms bring it to 601000, past the limit.
  vault::linking::age_pending_link_for_tests(599000);
  EXPECT_EQ(*vault::linking::poll_device_link(), (json{{"done", false}}));
  vault::linking::age_pending_link_for_tests(2000);
  EXPECT_EQ(vault::linking::poll_device_link().error(), vault::linking::kLinkExpired);
  // Expiry is reported once and drops the link, so the next poll finds none.
  EXPECT_EQ(vault::linking::poll_device_link().error(), vault::linking::kNoLinkWaiting);
  auto dir_now = vault::state::device_dir();
  ASSERT_TRUE(dir_now);
  // Starting and waiting leave no device file, so this computer can still be set up or linked
  // afresh.
  EXPECT_FALSE(fs::exists(*dir_now / "device.json"));
}

TEST_F(InvokeLinkTest, ApprovingAsksTheOwnerAndNeedsTheSecretKey) {
  auto first = process("first", old_mac);
  set_up_first(first);
  // This process joins as the second computer, then approves a third one.
  ::setenv("HOME", (dir / "second").c_str(), 1);
  ::setenv("AGENT_SOCKET", new_mac.socket().c_str(), 1);
  auto started = vault::linking::start_device_link();
  ASSERT_TRUE(started) << started.error();
  const std::string words = confirm_of(first, (*started)["linkId"]);
  ASSERT_EQ(first.call("vault_link_approve", {{"linkId", (*started)["linkId"]}, {"check", (*started)["qr"]}}),
            (json{{"ok", nullptr}}));
  auto joined = vault::linking::poll_device_link(words);
  ASSERT_TRUE(joined && (*joined)["done"] == true);

  auto third = process("third", new_mac);
  const json link = third.call("vault_link_start");
  ASSERT_TRUE(link.contains("ok")) << link;
  const std::string link_id = link["ok"]["linkId"];
  const std::string qr = link["ok"]["qr"];
  // Used three times on the same request: without the Secret Key, with the owner refusing, and
  // with the owner agreeing. The first two must leave the request open for the third.
  auto approve = [&] { return vault::linking::approve_device_link(link_id, qr); };
  auto listed = vault::linking::link_requests_view();
  ASSERT_TRUE(listed);
  // This process is now a computer of the account, so it lists the third one's request itself. The
  // words are collected while the request is still open, for the final poll.
  std::string third_words;
  for (const auto& r : (*listed)["requests"]) {
    if (r["linkId"] != link_id) continue;
    for (const auto& w : r["confirm"]) third_words += (third_words.empty() ? "" : " ") + w.get<std::string>();
  }

  const std::string account = vault::state::lock_vault_state()->unlocked->device().account.accountId;
  auto key = vault_native::platform::secret_get(vault::account::kSecretKeyService, account);
  // Checks both that the keychain answered and that it held a key, because the key is deleted next
  // and has to be put back from this copy.
  ASSERT_TRUE(key && *key);
  ASSERT_TRUE(vault_native::platform::secret_delete(vault::account::kSecretKeyService, account));
  // An answer carries the Secret Key to the new computer, so an approval cannot be made without
  // it.
  EXPECT_EQ(approve().error().text, vault::linking::kNoSecretKeyToLink);
  ASSERT_TRUE(vault_native::platform::secret_put(vault::account::kSecretKeyService, account, (*key)->view()));

  {
    auto guard = vault::state::lock_vault_state();
    // Changes a copy of the device file and has the open vault adopt it, which gives this computer
    // owner unlock without going through the command that turns it on. The block ends before
    // approve() runs, giving the lock back.
    vault::records::DeviceFile file = guard->unlocked->device();
    file.unlock = vault::records::UnlockMode::Owner;
    guard->unlocked->adopt_device_file(std::move(file));
  }
  auto owner = std::make_shared<test_support::OwnerDouble>();
  // The verifier holds for the whole process, so the former one is kept and put back. Only EXPECT
  // checks stand in between, which do not leave the test early.
  auto old_verifier = vault_native::set_owner_verifier(owner);
  owner->confirm = false;
  EXPECT_FALSE(approve());
  // A refused owner check sends no answer, so the third computer is still waiting.
  EXPECT_EQ(third.call("vault_link_poll"), (json{{"ok", {{"done", false}}}}));
  owner->confirm = true;
  EXPECT_TRUE(approve());
  vault_native::set_owner_verifier(old_verifier);
  // One question for each of the two approvals made in owner mode, the refused one included.
  EXPECT_EQ(owner->reasons(), (std::vector<std::string>{"add a new Mac to your vault", "add a new Mac to your vault"}));
  EXPECT_EQ(third.call("vault_link_poll", {{"confirm", third_words}})["ok"]["done"], true);
  EXPECT_EQ(server_state(old_mac)["devices"].size(), 3u);
}

// The server shows the new computer's request to Ann and to an account of its
// own, and hands the new computer that account's answer: the words Ann's
// computer shows do not match it, and nothing is installed.
TEST_F(InvokeLinkTest, AnAnswerFromAnotherAccountIsNotInstalled) {
  auto first = process("first", old_mac);
  set_up_first(first);
  // A second person on the same server: the same database under another user name, with an account
  // and a saved login of its own.
  test_support::DevAgent mal_agent{{"--db", old_mac.db(), "--user", "mal"}};
  ASSERT_TRUE(mal_agent.ready());
  auto mal = process("mal", mal_agent);
  set_up_first(mal);

  // The new computer uses the other account's agent, so its request is filed under "mal" and its
  // polls receive the answers given there.
  auto second = process("second", mal_agent);
  const json started = second.call("vault_link_start");
  ASSERT_TRUE(started.contains("ok")) << started;
  const std::string link_id = started["ok"]["linkId"];
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(old_mac.db().c_str(), &db), SQLITE_OK);
  // The running agents use the same database, so the insert waits up to five seconds for a lock
  // instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  // Copies the request to the user "me" without an answer, so Ann's computer lists it under the
  // same id and with the same check text.
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO links SELECT server, 'me', link_id, record, NULL FROM links WHERE user='mal'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);

  const std::string anns_words = confirm_of(first, link_id);
  // Both approvals succeed, since the request really is the same. Comparing the check text
  // therefore cannot tell the two accounts apart; only the confirmation words can, as they also
  // depend on the approving account's keys.
  ASSERT_EQ(first.call("vault_link_approve", {{"linkId", link_id}, {"check", started["ok"]["qr"]}}), (json{{"ok", nullptr}}));
  ASSERT_EQ(mal.call("vault_link_approve", {{"linkId", link_id}, {"check", started["ok"]["qr"]}}), (json{{"ok", nullptr}}));

  const json answered = second.call("vault_link_poll");
  EXPECT_EQ(answered["ok"]["done"], false) << answered;
  EXPECT_EQ(answered["ok"]["account"]["accountId"], server_state(mal_agent)["account"]["accountId"]);
  // Ann's words belong to her account's keys while the answer came from the other account, so they
  // do not match, and the new computer stays without an account.
  EXPECT_EQ(second.call("vault_link_poll", {{"confirm", anns_words}}), fails(vault::linking::kLinkConfirmWrong));
  EXPECT_EQ(second.call("vault_status")["ok"]["phase"], "no-account");
  EXPECT_TRUE(second.call("vault_list").contains("error"));
}

}  // namespace invoke_link_test
