// One account on several computers through telvar-invoke: each computer has a
// HOME folder and a development agent of its own, all agents on one world.
// Every run is a new process that unlocks first; a computer kept running (one
// that has not refreshed yet) is an InvokeProcess.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../src/tests/dev_agent.hpp"
#include "../../../vault-native/tests/test_session.hpp"
#include "invoke_process.hpp"

namespace invoke_computers_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Computer {
  fs::path home;
  std::unique_ptr<test_support::DevAgent> agent;
};

json cmd(const std::string& name, json args = json::object()) { return {{"cmd", name}, {"args", std::move(args)}}; }

json save(const std::string& vault, const std::string& title) {
  return cmd("vault_save", {{"args",
                             {{"vault", vault},
                              {"kind", "login"},
                              {"fields", {{{"name", "title"}, {"value", title}}, {{"name", "password"}, {"value", "pw-" + title}}}}}}});
}

class InvokeComputersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session = vault_native::test_support::TestSession::start(error); }
  static void TearDownTestSuite() { session.reset(); }
  void SetUp() override {
    ASSERT_TRUE(session) << error;
    char tmpl[] = "/tmp/invoke-computers-XXXXXX";
    dir = ::mkdtemp(tmpl);
    first = std::make_unique<test_support::DevAgent>();
    ASSERT_TRUE(first->ready());
    world({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"}, {"connected", true}});
    world({{"op", "profile"}, {"server", "s1"}, {"user", "me"}, {"name", "Ann"}, {"email", "ann@x.test"}});
  }
  void TearDown() override {
    computers.clear();
    first.reset();
    fs::remove_all(dir);
  }

  json world(const json& op) { return first->control(op); }

  // A computer of the account with an agent of its own on the world.
  Computer& computer(const std::string& name) {
    auto agent = computers.empty() ? nullptr
                                   : std::make_unique<test_support::DevAgent>(std::vector<std::string>{"--db", first->db()});
    computers.push_back({dir / name, std::move(agent)});
    return computers.back();
  }
  const test_support::DevAgent& agent_of(const Computer& c) const { return c.agent ? *c.agent : *first; }

  // One run with the unlock line first (once there is an account); answers
  // one per line, the unlock's left out.
  std::vector<json> run(const Computer& c, std::vector<json> lines) {
    const bool unlock = !phrase.empty() && fs::exists(device_file(c));
    if (unlock) lines.insert(lines.begin(), cmd("vault_unlock", {{"password", phrase}}));
    std::vector<json> answers = test_support::run_invoke(dir, c.home, agent_of(c).socket(), lines);
    EXPECT_EQ(answers.size(), lines.size());
    answers.resize(lines.size());
    if (unlock) {
      EXPECT_TRUE(answers[0].contains("ok")) << answers[0];
      answers.erase(answers.begin());
    }
    return answers;
  }

  // The account, set up on `c` with its first vault kept on the server; the vault's id.
  std::string set_up(const Computer& c) {
    auto made = run(c, {cmd("vault_setup"), cmd("vault_vaults")});
    phrase = made[0]["ok"]["recoveryPhrase"];
    const std::string vault = made[1]["ok"]["vaults"][0]["id"];
    auto placed = run(c, {cmd("vault_place_add", {{"vault", vault}, {"place", "https://one.test"}})});
    EXPECT_TRUE(placed[0].contains("ok")) << placed[0];
    return vault;
  }
  // `c` joins the account with the Emergency Kit.
  void join(const Computer& c) {
    auto kit = run(c, {cmd("vault_select_server", {{"serverId", "s1"}}),
                       cmd("vault_join", {{"password", phrase}, {"secretKey", ""}})});
    ASSERT_TRUE(kit[1].contains("ok")) << kit[1];
  }

  static fs::path device_file(const Computer& c) { return c.home / ".local/share/Telvar/vault/mac/device.json"; }
  static json read_json(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return json::parse(s.str(), nullptr, false);
  }

  // The titles `c` lists after a refresh, in a new run.
  std::set<std::string> titles(const Computer& c) {
    auto listed = run(c, {cmd("vault_refresh"), cmd("vault_list")});
    std::set<std::string> out;
    for (const auto& it : listed[1]["ok"]["items"]) out.insert(it["title"].get<std::string>());
    return out;
  }

  static inline std::unique_ptr<vault_native::test_support::TestSession> session;
  static inline std::string error;
  std::unique_ptr<test_support::DevAgent> first;
  std::vector<Computer> computers;
  std::string phrase;
  fs::path dir;
};

}  // namespace

// A's platform key is lost and replaced while the server refuses the new
// device record: the record goes again at the next unlock or refresh, and the
// status says it waits until the server holds it.
TEST_F(InvokeComputersTest, ANewDeviceRecordIsSentAgainUntilTheHomeServerHoldsIt) {
  computers.reserve(3);
  Computer& a = computer("a");
  Computer& b = computer("b");
  const std::string vault = set_up(a);
  ASSERT_TRUE(run(a, {save(vault, "Bank")})[0].contains("ok"));
  join(b);
  EXPECT_EQ(titles(b), std::set<std::string>{"Bank"});

  // The platform key A's device file names is gone.
  json file = read_json(device_file(a));
  const std::string old_device = file["deviceId"];
  file["key"] = {{"kind", "enclave"}};
  std::ofstream(device_file(a)) << file.dump(2);

  // The server refuses the new record at the unlock that makes it, at the
  // unlock's own resend and at the next refresh.
  world({{"op", "fault_add"}, {"instance", agent_of(a).socket()}, {"path", "/api/vault/request"},
         {"frameType", "vault_device_put"}, {"kind", "refuse"},
         {"times", 3}});
  auto renewed = run(a, {save(vault, "Mail"), cmd("vault_status"), cmd("vault_refresh")});
  ASSERT_TRUE(renewed[0].contains("ok")) << renewed[0];
  EXPECT_EQ(renewed[1]["ok"]["deviceRecordWaiting"], true) << renewed[1];
  EXPECT_EQ(renewed[2]["ok"]["deviceRecordWaiting"], true) << renewed[2];
  file = read_json(device_file(a));
  ASSERT_NE(file["deviceId"], old_device);
  ASSERT_EQ(file["formerRecords"].size(), 1u);

  // The next refresh sends it; the status no longer waits.
  auto sent = run(a, {cmd("vault_refresh"), cmd("vault_status"), save(vault, "Shop")});
  EXPECT_EQ(sent[0]["ok"]["deviceRecordWaiting"], false) << sent[0];
  EXPECT_EQ(sent[1]["ok"]["deviceRecordWaiting"], false) << sent[1];
  ASSERT_TRUE(sent[2].contains("ok")) << sent[2];

  // Both computers read every item after refresh and after reopening, and so
  // does a computer joined later with the Emergency Kit.
  const std::set<std::string> all = {"Bank", "Mail", "Shop"};
  EXPECT_EQ(titles(a), all);
  EXPECT_EQ(titles(b), all);
  EXPECT_EQ(titles(b), all);
  Computer& c = computer("c");
  join(c);
  EXPECT_EQ(titles(c), all);
}

// A deletes "Work" while B, not yet refreshed, saves a new item into it: the
// item B answered as saved stays in view, in B's default vault with a line
// saying where it came from; what A had seen stays deleted, and a save into
// the vault once its deletion is known is refused.
TEST_F(InvokeComputersTest, AnItemSavedIntoAVaultDeletedElsewhereStaysInView) {
  computers.reserve(2);
  Computer& a = computer("a");
  Computer& b = computer("b");
  const std::string personal = set_up(a);
  auto made =
      run(a, {cmd("vault_vault_create", {{"args", {{"name", "Work"}, {"kind", "personal"}, {"color", nullptr}}}})});
  ASSERT_TRUE(made[0].contains("ok")) << made[0];
  const std::string work = made[0]["ok"]["id"];
  auto placed = run(a, {cmd("vault_place_add", {{"vault", work}, {"place", "https://one.test"}}), save(work, "Seen"),
                        save(work, "Edited")});
  ASSERT_TRUE(placed[2].contains("ok")) << placed[2];
  const std::string edited = placed[2]["ok"]["id"];
  join(b);
  EXPECT_EQ(titles(b), (std::set<std::string>{"Seen", "Edited"}));

  {
    test_support::InvokeProcess running(b.home.string(), agent_of(b).socket());
    ASSERT_TRUE(running.call("vault_unlock", {{"password", phrase}}).contains("ok"));
    auto deleted = run(a, {cmd("vault_vault_delete", {{"vault", work}, {"typedName", "Work"}})});
    ASSERT_TRUE(deleted[0].contains("ok")) << deleted[0];
    // B changes an item A had seen, and makes a new one.
    json change = save(work, "Edited");
    change["args"]["args"]["item"] = edited;
    change["args"]["args"]["fields"][1]["value"] = "pw-changed";
    ASSERT_TRUE(running.call("vault_save", change["args"]).contains("ok"));
    const json saved = running.call(
        "vault_save",
        {{"args",
          {{"vault", work},
           {"kind", "login"},
           {"fields", {{{"name", "title"}, {"value", "Fresh"}}, {{"name", "notes"}, {"value", "door code 4411"}}}}}}});
    ASSERT_TRUE(saved.contains("ok")) << saved;
    ASSERT_TRUE(running.call("vault_refresh").contains("ok"));

    // B lists what it changed in its default vault, the notes saying where it
    // came from; what A had seen as it was stays deleted.
    const json listed = running.call("vault_list");
    ASSERT_EQ(listed["ok"]["items"].size(), 2u) << listed;
    json row;
    for (const auto& it : listed["ok"]["items"]) {
      EXPECT_EQ(it["vault"], personal) << it;
      if (it["title"] == "Fresh") row = it;
      if (it["title"] != "Edited") continue;
      const json kept = running.call("vault_item", {{"vault", personal}, {"id", it["id"]}});
      for (const auto& f : kept["ok"]["fields"]) {
        if (f["name"] == "password") {
          EXPECT_EQ(f["value"], "pw-changed") << kept;
        }
      }
    }
    ASSERT_TRUE(row.is_object()) << listed;
    const json item = running.call("vault_item", {{"vault", personal}, {"id", row["id"]}});
    std::string notes;
    for (const auto& f : item["ok"]["fields"]) {
      if (f["name"] == "notes") notes = f["value"];
    }
    EXPECT_EQ(notes, "door code 4411\n\nKept from the vault \"Work\", which was deleted on another computer.") << item;

    // A save into the vault now known to be deleted is refused.
    const json refused = running.call(
        "vault_save",
        {{"args", {{"vault", work}, {"kind", "login"}, {"fields", {{{"name", "title"}, {"value", "Late"}}}}}}});
    EXPECT_EQ(refused, (json{{"error", "The vault \"Work\" was deleted. Save into another vault."}}));
  }

  // After reopening and on the other computer alike.
  EXPECT_EQ(titles(b), (std::set<std::string>{"Fresh", "Edited"}));
  EXPECT_EQ(titles(a), (std::set<std::string>{"Fresh", "Edited"}));
}

// Two processes on one data folder: the second is refused, naming the first,
// so it cannot write a device file that drops what the first made; once the
// first ends, everything it made is there.
TEST_F(InvokeComputersTest, ASecondProcessOnOneDataFolderIsRefused) {
  Computer& a = computer("a");
  set_up(a);
  std::string local;
  {
    test_support::InvokeProcess first(a.home.string(), agent_of(a).socket());
    ASSERT_TRUE(first.call("vault_unlock", {{"password", phrase}}).contains("ok"));
    const json made = first.call("vault_vault_create", {{"args", {{"name", "Here"}, {"kind", "personal"}, {"color", nullptr}}}});
    ASSERT_TRUE(made.contains("ok")) << made;
    local = made["ok"]["id"];
    ASSERT_TRUE(first.call("vault_save", save(local, "Kept")["args"]).contains("ok"));

    const fs::path in = dir / "second-in", err = dir / "second-err";
    std::ofstream(in) << cmd("vault_unlock", {{"password", phrase}}).dump() << "\n" << save("", "Other").dump() << "\n";
    const std::string program = std::string(VAULT_BINARY_DIR) + "/tools/invoke/telvar-invoke";
    const std::string line = "AGENT_SOCKET='" + agent_of(a).socket() + "' '" + program + "' --home '" + a.home.string() +
                             "' < '" + in.string() + "' > /dev/null 2> '" + err.string() + "'";
    const int status = std::system(line.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    std::stringstream text;
    text << std::ifstream(err).rdbuf();
    EXPECT_EQ(text.str(), "telvar-invoke: Another Telvar Vault process, process " + std::to_string(first.pid()) +
                              " (telvar-invoke), is using the data folder " +
                              (a.home / ".local/share/Telvar/vault").string() + ". Quit it, then try again.\n");
  }
  auto reopened = run(a, {cmd("vault_list")});
  ASSERT_EQ(reopened[0]["ok"]["items"].size(), 1u) << reopened[0];
  EXPECT_EQ(reopened[0]["ok"]["items"][0]["title"], "Kept");
  EXPECT_EQ(reopened[0]["ok"]["items"][0]["vault"], local);
}

// A's clock runs 40 days ahead: at opening it keeps in Deleted items what B
// deleted a minute ago, so it can still be restored; once another computer's
// stamps show the time has come, the purge happens.
TEST_F(InvokeComputersTest, AClockFarAheadPurgesNothingTheOthersDeletedRecently) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "libfaketime's clock and the address sanitizer's allocator call into each other";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "libfaketime's clock and the address sanitizer's allocator call into each other";
#endif
#endif
  computers.reserve(2);
  Computer& a = computer("a");
  Computer& b = computer("b");
  const std::string vault = set_up(a);
  join(b);
  auto made = run(b, {save(vault, "Gone")});
  ASSERT_TRUE(made[0].contains("ok")) << made[0];
  const std::string id = made[0]["ok"]["id"];
  json gone = save(vault, "Gone");
  gone["args"]["args"]["item"] = id;
  gone["args"]["args"]["delete"] = true;
  ASSERT_TRUE(run(b, {gone})[0].contains("ok"));

  // The clock of A's processes alone, through libfaketime.
  const auto ahead = [&](const char* offset, auto body) {
    ::setenv("FAKETIME", offset, 1);
    ::setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
    ::setenv("LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1", 1);
    body();
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("FAKETIME");
    ::unsetenv("FAKETIME_DONT_FAKE_MONOTONIC");
  };
  const auto password_of = [&](const Computer& c) {
    auto read = run(c, {cmd("vault_refresh"), cmd("vault_item", {{"vault", vault}, {"id", id}})});
    std::string out = "(none)";
    for (const auto& f : read[1]["ok"]["fields"]) {
      if (f["name"] == "password") out = f["value"];
    }
    EXPECT_EQ(read[1]["ok"]["deleted"], true) << read[1];
    return out;
  };
  ahead("+40d", [&] { EXPECT_EQ(password_of(a), "pw-Gone"); });
  EXPECT_EQ(password_of(b), "pw-Gone");
  EXPECT_EQ(password_of(a), "pw-Gone");

  // B's clock, 40 days ahead too, agrees: the purge is due.
  ahead("+40d", [&] {
    EXPECT_TRUE(run(b, {save(vault, "Later")})[0].contains("ok"));
    EXPECT_EQ(password_of(a), "(none)");
  });
}

}  // namespace invoke_computers_test
