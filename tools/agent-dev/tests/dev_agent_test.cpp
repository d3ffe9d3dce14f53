// The endpoint wrappers against the development agent: its world, its relay
// queues, its faults, a restart on the same file and two Macs sharing a world.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../../../src/tests/agent_state.hpp"
#include "commands/commands_agent.hpp"
#include "server.hpp"
#include "vault/chat/chat_agent.hpp"
#include "vault/extension/ext_agent.hpp"
#include "vault/items/items_agent.hpp"
#include "vault/state/agent.hpp"
#include "vault/sync/servers.hpp"
#include "vault/sync/sync_agent.hpp"
#include "world.hpp"

namespace dev_agent_test {

namespace {

using agent_dev::Json;
using namespace std::chrono_literals;

// One development agent process: a world handle and its server.
struct Agent {
  // The members are built in the order they are declared: the server holds a reference to the
  // world, so the world must come before it and is destroyed after it. Agents in one folder share
  // world.sqlite and differ by socket, Mac name and user. The long poll is cut from the default 25
  // seconds to 300 ms so that an empty poll ends quickly.
  Agent(const std::string& dir, const std::string& name, const std::string& user)
      : socket(dir + "/" + name + ".sock"), world(dir + "/world.sqlite", {name, user}), server(world, {socket, 300ms}) {
    server.start();
  }
  // The variable belongs to the whole process, so the client wrappers talk to the agent whose
  // use() ran last. Tests with two Macs switch sides by calling it again.
  void use() const { ::setenv("AGENT_SOCKET", socket.c_str(), 1); }
  // Calls the world object directly and not through the socket, so it works for an agent that is
  // not in use, and also while a fault keeps the socket from answering.
  Json control(Json c) { return world.control(c); }
  std::string socket;
  agent_dev::World world;
  agent_dev::Server server;
};

// Every test starts with a new folder and an empty world served for alice on mac-a, with that
// agent in use. A second agent is made on request and shares the same database file.
class DevAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent-dev-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    a_ = std::make_unique<Agent>(dir_, "mac-a", "alice");
    a_->use();
  }
  // Both agents are destroyed before the folder is removed, because their sockets and the open
  // database lie in it.
  void TearDown() override {
    b_.reset();
    a_.reset();
    ::unsetenv("AGENT_SOCKET");
    std::filesystem::remove_all(dir_);
  }
  // Starts the other agent but leaves the current one in use; the caller has to call use() on the
  // result. A further call replaces the agent, which ends the life of the reference returned
  // before.
  Agent& second(const std::string& user) {
    b_ = std::make_unique<Agent>(dir_, "mac-b", user);
    return *b_;
  }

  std::string dir_;
  std::unique_ptr<Agent> a_, b_;
};

// Key and signature fields in these builders are fixed text. The tests tell records apart by their
// ids, revs and versions.
Json account(const std::string& id) { return {{"v", 1}, {"accountId", id}, {"signPub", "c2ln"}, {"kemPub", "a2Vt"}}; }
Json device(const std::string& id, const std::string& account) {
  return {{"deviceId", id}, {"accountId", account}, {"label", id}};
}
// The item, device and counter are the same in each envelope, so two envelopes for one vault
// differ by rev alone. A rev here is a text id, unlike the number in meta().
Json envelope(const std::string& vault, const std::string& rev) {
  return {{"v", 1}, {"vault", vault}, {"item", "i"}, {"rev", rev}, {"device", "d1"}, {"counter", 1},
          {"epoch", 1}, {"wik", "d2lr"}, {"ct", "Y3Q="}, {"sig", "c2ln"}};
}
Json grant(const std::string& vault, const std::string& to, const std::string& by) {
  return {{"vault", vault}, {"epoch", 1}, {"account", to}, {"by", by}, {"wrapped", "dw=="}, {"sig", "cw=="}};
}
// The rev is a number that orders the records of one vault: a put with a higher one replaces the
// record, a put with a lower one leaves it as it is.
Json meta(const std::string& vault, std::uint64_t rev, const std::string& by) {
  return {{"vault", vault}, {"rev", rev}, {"name", "N"}, {"deleted", false}, {"epoch", 1},
          {"sealed", "cw=="}, {"by", by}, {"sig", "cw=="}};
}

// Puts alice's account with one device and one vault on the server "dev".
void put_alice() {
  // The account, its first device and its grant for v1 travel in one frame. A failed ASSERT leaves
  // this helper but not the test that called it, so the later checks of that test still run.
  auto r = vault::state::agent_server_request(
      "dev", {{"type", "vault_account_put"}, {"account", account("acc-a")}, {"device", device("dev-a1", "acc-a")},
              {"grants", Json::array({grant("v1", "acc-a", "acc-a")})}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(vault::state::agent_server_send("dev", {{"type", "vault_vault_put"}, {"meta", meta("v1", 1, "acc-a")},
                                               {"grants", Json::array()}}));
}

// Keeps the order of the answer, so comparing the result with a list also checks the order in
// which revisions are served.
std::vector<std::string> revs_of(const Json& state) {
  std::vector<std::string> out;
  for (const auto& r : state["revisions"]) out.push_back(r["env"]["rev"].get<std::string>());
  return out;
}

TEST_F(DevAgent, ServerFramesAndState) {
  auto servers = vault::sync::agent_servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0], (vault::sync::ServerInfo{"dev", "https://sync.telvar.test", "Telvar development server", true}));

  // A server without an account still gives a state, with a null account. The second argument is
  // the position to read after, and the last one asks for a sync with the server first, which is
  // why lastSyncAt is a number here.
  auto empty = test_support::state_values("dev", 0, true);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE((*empty)["account"].is_null());
  EXPECT_TRUE((*empty)["lastSyncAt"].is_number_integer());

  put_alice();
  // The server holds one vault account per user, so a put with a different account id is refused
  // and acc-a stays, as the state read below shows.
  auto again = vault::state::agent_server_request("dev", {{"type", "vault_account_put"}, {"account", account("other")}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "This server already has a different vault account for you.");
  ASSERT_TRUE(vault::state::agent_server_send("dev", {{"type", "vault_device_put"}, {"device", device("dev-a2", "acc-a")}}));
  // A device must belong to the user's own account; acc-x is not alice's, so the put fails.
  auto foreign = vault::state::agent_server_send("dev", {{"type", "vault_device_put"}, {"device", device("x", "acc-x")}});
  ASSERT_FALSE(foreign);

  ASSERT_TRUE(vault::sync::agent_push("dev", {envelope("v1", "r1"), envelope("v1", "r2")}));
  ASSERT_TRUE(vault::sync::agent_push("dev", {envelope("v1", "r2"), envelope("v1", "r3")}));  // r2 kept once
  auto state = test_support::state_values("dev", 0, false);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["account"]["accountId"], "acc-a");
  EXPECT_EQ((*state)["devices"].size(), 2u);
  EXPECT_EQ((*state)["grants"].size(), 1u);
  EXPECT_EQ((*state)["vaults"][0]["vault"], "v1");
  EXPECT_EQ(revs_of(*state), (std::vector<std::string>{"r1", "r2", "r3"}));
  // seq is the position this answer reaches. Given back as the second argument it leaves out what
  // was already read: after r1 to r3, only r4 comes.
  const auto seq = (*state)["seq"].get<std::uint64_t>();
  ASSERT_TRUE(vault::sync::agent_push("dev", {envelope("v1", "r4")}));
  auto since = test_support::state_values("dev", seq, false);
  EXPECT_EQ(revs_of(*since), std::vector<std::string>{"r4"});
  EXPECT_GT((*since)["seq"].get<std::uint64_t>(), seq);
  // The largest 64-bit value lies past any revision, so the list is empty. The seq in the answer
  // is still the server's own position and not the number that was asked for.
  auto none = test_support::state_values("dev", 18446744073709551615ULL, false);
  EXPECT_TRUE((*none)["revisions"].empty());
  EXPECT_EQ((*none)["seq"], (*since)["seq"]);

  // A newer vault record replaces the older one; an older one does not.
  ASSERT_TRUE(vault::state::agent_server_send("dev", {{"type", "vault_vault_put"}, {"meta", meta("v1", 3, "acc-a")}}));
  // A put with an older rev is answered as a success and has no effect: the record went from 1 to
  // 3, and 2 does not bring it back.
  ASSERT_TRUE(vault::state::agent_server_send("dev", {{"type", "vault_vault_put"}, {"meta", meta("v1", 2, "acc-a")}}));
  EXPECT_EQ((*test_support::state_values("dev", 0, false))["vaults"][0]["rev"], 3);

  // The copy kept on this Mac is its own place.
  ASSERT_TRUE(vault::sync::agent_push("local", {envelope("v1", "r9")}));
  // The vault id is v1 here too, yet r1 to r4 do not appear: revisions are kept per place, and
  // "local" is a place beside "dev".
  auto local = test_support::state_values("local", 0, false);
  EXPECT_EQ(revs_of(*local), std::vector<std::string>{"r9"});

  // Dropping a vault takes its revisions with it as well as its record, so a read from 0 finds
  // neither.
  ASSERT_TRUE(vault::state::agent_server_send("dev", {{"type", "vault_vault_drop"}, {"vault", "v1"}}));
  auto dropped = test_support::state_values("dev", 0, false);
  EXPECT_TRUE((*dropped)["revisions"].empty());
  EXPECT_TRUE((*dropped)["vaults"].empty());

  // The refusal repeats the frame's type, which shows that it comes from the agent's choice of
  // request and not from a general failure.
  auto unknown = vault::state::agent_server_request("dev", {{"type", "vault_nonsense"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "The Telvar server does not know the request vault_nonsense.");
}

// A vault dropped from the server and placed there again is served whole
// again, to a reader that had seen it before and to a new one.
TEST_F(DevAgent, AVaultPlacedAgainAfterItsDropIsServed) {
  put_alice();
  ASSERT_TRUE(vault::sync::agent_push("dev", {envelope("v1", "r1")}));
  auto first = test_support::state_values("dev", 0, false);
  ASSERT_TRUE(first) << first.error();
  // Taken before the drop: it stands for a reader that has already received r1.
  const auto seq = (*first)["seq"].get<std::uint64_t>();
  ASSERT_TRUE(vault::state::agent_server_send("dev", {{"type", "vault_vault_drop"}, {"vault", "v1"}}));
  // A read while the vault is gone, so that the later reads also cover a client that saw the state
  // without it.
  ASSERT_TRUE(test_support::state_values("dev", 0, false));

  ASSERT_TRUE(vault::state::agent_server_send("dev", {{"type", "vault_vault_put"}, {"meta", meta("v1", 2, "acc-a")},
                                               {"grants", Json::array({grant("v1", "acc-a", "acc-a")})}}));
  ASSERT_TRUE(vault::sync::agent_push("dev", {envelope("v1", "r1"), envelope("v1", "r2")}));
  // Reading from seq is the harder case. r1 had a place at or before seq, so it reaches this
  // reader again only if the second push gives it a new place after seq and does not count it as
  // already kept.
  for (std::uint64_t since : {std::uint64_t{0}, seq}) {
    auto again = test_support::state_values("dev", since, false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(revs_of(*again), (std::vector<std::string>{"r1", "r2"})) << since;
    EXPECT_EQ((*again)["vaults"][0]["rev"], 2) << since;
  }
  // Another Mac of the same person reads through its own agent, so nothing an agent remembers for
  // mac-a can help it.
  auto& other = second("alice");
  other.use();
  auto theirs = test_support::state_values("dev", 0, false);
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_EQ(revs_of(*theirs), (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(DevAgent, APushIsKeptAsItsTextAndReadWithItsRules) {
  put_alice();
  // Each revision is stored as the text it came in, members the agent does
  // not read and characters that close a string or a container included.
  const std::string first = R"({ "v": 1, "vault": "v1", "rev": "t1", "note": "a \"]} b", "deep": [{"x": [1, 2]}] })";
  // The rev is spelled with a JSON escape for the digit 2. The agent has to decode it before using
  // it as an id, which is why the list below holds t2.
  const std::string second = R"({"vault":"v1","rev":"t\u0032","ct":"Y3Q="})";
  ASSERT_TRUE(vault::sync::agent_push_texts("dev", {first, second}));
  ASSERT_TRUE(vault::sync::agent_push_texts("dev", {second}));  // kept once
  auto state = test_support::state_values("dev", 0, false);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(revs_of(*state), (std::vector<std::string>{"t1", "t2"}));
  // Both sides are compared as parsed JSON, so a lost or changed member fails the check, while a
  // difference in spacing alone would not.
  EXPECT_EQ((*state)["revisions"][0]["env"], Json::parse(first));
  EXPECT_EQ((*state)["revisions"][1]["env"], Json::parse(second));

  struct Case {
    const char* what;
    std::string server;
    std::vector<std::string> revisions;
    const char* error;
  };
  // Each row breaks one rule of a push. The cut-off text in the first row makes the whole request
  // unreadable, not just one revision. The "no object" row puts a good revision before the bare
  // number 7: since r is absent from the state at the end, one bad entry refuses the whole push.
  const std::vector<Case> cases = {
      {"not JSON", "dev", {R"({"vault":"v1","rev":)"}, "The request could not be read."},
      {"no server", "", {R"({"vault":"v1","rev":"r"})"}, "A push needs a serverId and a list of revisions."},
      {"no rev", "dev", {R"({"vault":"v1"})"}, "A revision in the push is not readable."},
      {"a rev that is no text", "dev", {R"({"vault":"v1","rev":5})"}, "A revision in the push is not readable."},
      {"no object", "dev", {R"({"vault":"v1","rev":"r"})", "7"}, "A revision in the push is not readable."},
      {"an unknown server", "nowhere", {R"({"vault":"v1","rev":"r"})"},
       "This computer's Telvar agent does not know that server."},
  };
  for (const Case& c : cases) {
    // The views point into the strings of the row, which outlive the call.
    const std::vector<std::string_view> texts(c.revisions.begin(), c.revisions.end());
    auto pushed = vault::sync::agent_push_texts(c.server, texts);
    ASSERT_FALSE(pushed) << c.what;
    EXPECT_EQ(pushed.error().text, c.error) << c.what;
  }
  // agent_push_texts takes a list, so a body whose revisions member is plain text has to be sent
  // with the general call.
  const Json no_list = {{"serverId", "dev"}, {"revisions", "r"}};
  auto refused = vault::state::agent_call("POST", "/api/vault/push", &no_list, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "A push needs a serverId and a list of revisions.");
  // Nothing of a refused push was stored.
  EXPECT_EQ(revs_of(*test_support::state_values("dev", 0, false)), (std::vector<std::string>{"t1", "t2"}));
}

TEST_F(DevAgent, AStateLargerThanItsBlocksReadsWhole) {
  put_alice();
  // Records that cross the agent's 2 MiB answer blocks.
  std::vector<std::string> texts;
  // Counting the notes alone, two records take 1,800,000 bytes and the third ends at 2,700,000,
  // across the first block border at 2,097,152. The sixth ends at 4,500,010 and crosses the
  // second, at 4,194,304. The 10-byte record puts a very short one between the long ones.
  for (std::size_t size : {900000, 900000, 900000, 10, 900000, 900000, 900000}) {
    std::string note(size, 'a');
    // A changing letter at every 997th place makes a shifted, repeated or lost piece show up in
    // the comparison; a note of equal letters would hide a shift.
    for (std::size_t i = 0; i < size; i += 997) note[i] = static_cast<char>('b' + i % 20);
    // The rev is the number of texts so far, so the records are t0 to t6 in the order they are
    // pushed.
    texts.push_back(Json{{"vault", "v1"}, {"rev", "t" + std::to_string(texts.size())}, {"note", note}}.dump());
  }
  // The views are made once the list is complete, because a growing vector moves its strings and
  // would leave earlier views pointing at old memory.
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  ASSERT_TRUE(vault::sync::agent_push_texts("dev", views));
  for (int round = 0; round < 2; ++round) {  // the second answer is written into the blocks of the first
    auto state = test_support::state_values("dev", 0, false);
    ASSERT_TRUE(state) << state.error();
    // The count has to match before the loop below indexes the revisions by position.
    ASSERT_EQ((*state)["revisions"].size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*state)["revisions"][i]["env"], Json::parse(texts[i])) << i;
  }
}

TEST_F(DevAgent, ItsLogIsCopiedIntoTheFileOnceIdle) {
  put_alice();
  const std::filesystem::path file = dir_ + "/world.sqlite";
  // The size is taken after put_alice, so the growth measured later comes from the big push.
  const auto before = std::filesystem::file_size(file);
  // About 24 MB, kept in the log by the push's commit.
  std::vector<std::string> texts;
  // 48 notes of 524,288 bytes are 25,165,824 bytes, exactly 24 << 20. The notes alone therefore
  // account for the growth the test waits for, and ids and JSON come on top.
  for (int i = 0; i < 48; ++i) {
    std::string note(1 << 19, 'a');
    // Adding i shifts the letters from one note to the next, so neighbouring records do not have
    // the same content.
    for (std::size_t k = 0; k < note.size(); k += 991) note[k] = static_cast<char>('b' + (k + i) % 20);
    texts.push_back(Json{{"vault", "v1"}, {"rev", "big" + std::to_string(i)}, {"note", note}}.dump());
  }
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  ASSERT_TRUE(vault::sync::agent_push_texts("dev", views));
  // The push is answered before its data has to be in the main file, so the test allows 10 seconds
  // for the copy. It watches just the file's size and sends no request meanwhile, which leaves the
  // agent idle.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::file_size(file) < before + (24 << 20) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // The loop also ends at the deadline, so the size is checked once more to tell success from
  // running out of time.
  EXPECT_GE(std::filesystem::file_size(file), before + (24 << 20));
  // The revisions must still be served in full after they have moved from the log to the main
  // file.
  auto state = test_support::state_values("dev", 0, false);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["revisions"].size(), texts.size());
}

TEST_F(DevAgent, AssistAndDirectory) {
  // With nothing scripted the assistant still answers. Its text member is a string that holds
  // JSON, hence the second parse.
  auto assist = vault::state::agent_server_request("dev", {{"type", "vault_assist"}, {"system", "s"}, {"prompt", "p"}});
  ASSERT_TRUE(assist) << assist.error();
  EXPECT_EQ(Json::parse((*assist)["text"].get<std::string>())["keep"], 1);
  // A scripted text is passed on as it stands, even when it is not JSON, and the model name comes
  // with it. The request after it carries neither system nor prompt and is answered all the same.
  a_->control({{"op", "assist"}, {"text", "no json here"}, {"model", "m1"}});
  assist = vault::state::agent_server_request("dev", {{"type", "vault_assist"}});
  EXPECT_EQ((*assist)["text"], "no json here");
  EXPECT_EQ((*assist)["model"], "m1");

  put_alice();
  // Bob has his own agent on the same world file, so what he stores on "dev" can be found from
  // alice's side.
  auto& bob = second("bob");
  bob.use();
  ASSERT_TRUE(vault::state::agent_server_send("dev", {{"type", "vault_account_put"}, {"account", account("acc-b")}}));
  bob.control({{"op", "profile"}, {"server", "dev"}, {"user", "bob"}, {"name", "Bob Builder"}, {"email", "b@x"}});
  a_->use();
  // The query matches inside the name and without regard to case: "BUILD" finds "Bob Builder".
  // Alice is asking and has an account too, but the one person returned is bob.
  auto found = vault::state::agent_server_request("dev", {{"type", "vault_directory"}, {"query", "BUILD"}});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ((*found)["people"].size(), 1u);
  EXPECT_EQ((*found)["people"][0]["account"]["accountId"], "acc-b");
  EXPECT_EQ((*found)["people"][0]["name"], "Bob Builder");
  // A query that matches nobody gives an empty list and not an error.
  EXPECT_TRUE((*vault::state::agent_server_request("dev", {{"type", "vault_directory"}, {"query", "zzz"}}))["people"].empty());
}

TEST_F(DevAgent, RelayQueues) {
  // AI-chat fill requests, captures and pages leave the lists once finished.
  auto fill = a_->control({{"op", "fill_add"}, {"fill", {{"chatId", "c1"}, {"action", "fill"}}}});
  a_->control({{"op", "capture_add"}, {"capture", {{"id", "cap1"}, {"username", "u"}}}});
  a_->control({{"op", "page_add"}, {"page", {{"id", "p1"}, {"url", "https://a.test"}}}});
  auto fills = vault::chat::agent_fill_values();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0]["requestId"], fill["requestId"]);
  // Reporting a result is what takes the fill off the list; reading the list just before did not.
  ASSERT_TRUE(vault::chat::agent_fill_result(fills[0]["requestId"].get<std::string>(), true, {{"done", true}}, ""));
  EXPECT_TRUE(vault::chat::agent_fill_values().empty());
  ASSERT_EQ(vault::chat::agent_capture_values().size(), 1u);
  ASSERT_TRUE(vault::chat::agent_capture_done("cap1"));
  EXPECT_TRUE(vault::chat::agent_capture_values().empty());
  ASSERT_EQ(vault::items::agent_page_values().size(), 1u);
  ASSERT_TRUE(vault::items::agent_page_done("p1"));
  EXPECT_TRUE(vault::items::agent_page_values().empty());

  // Browser operations answer what the test scripted.
  auto refused = vault::chat::agent_browser_op("rt", {{"op", "inspect"}, {"chat", "c1"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "No browser is connected to the development agent.");
  a_->control({{"op", "browser_answer"}, {"browserOp", "inspect"},
               {"answer", {{"ok", true}, {"result", {{"url", "https://a.test/login"}, {"tabId", 4}}}}}});
  auto page = vault::chat::agent_browser_op("rt", {{"op", "inspect"}, {"chat", "c1"}});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["tabId"], 4);
  // Fill and read go only into the tab while it shows the host and the exact
  // origin they name; an operation naming only a host is checked on it.
  for (const char* name : {"fill", "read"}) {
    // Fill and read are scripted to succeed, so a refusal in the table below can come only from
    // the check of the tab and not from an absent answer.
    a_->control({{"op", "browser_answer"}, {"browserOp", name}, {"answer", {{"ok", true}, {"result", Json::object()}}}});
  }
  const std::vector<std::tuple<std::string, Json, std::string>> ops = {
      {"https://a.test/login", {{"host", "a.test"}, {"origin", "https://a.test"}}, ""},
      {"https://A.test:0443/login", {{"host", "a.test"}, {"origin", "https://a.test"}}, ""},
      {"https://a.test:8443/login", {{"host", "a.test"}, {"origin", "https://a.test:8443"}}, ""},
      {"http://a.test/login", {{"host", "a.test"}}, ""},
      {"http://a.test/login", {{"host", "a.test"}, {"origin", "https://a.test"}},
       "The tab is on http://a.test, not on https://a.test."},
      {"https://a.test:8443/login", {{"host", "a.test"}, {"origin", "https://a.test"}},
       "The tab is on https://a.test:8443, not on https://a.test."},
      {"https://a.test/login", {{"host", "a.test"}, {"origin", "https://a.test:8443"}},
       "The tab is on https://a.test, not on https://a.test:8443."},
      {"https://b.test/login", {{"host", "a.test"}, {"origin", "https://a.test"}}, "The tab is on b.test, not on a.test."},
  };
  for (const auto& [url, named, refusal] : ops) {
    // The address in the scripted inspect answer is the tab that fill and read are checked
    // against, so it is set anew for each row.
    a_->control({{"op", "browser_answer"}, {"browserOp", "inspect"},
                 {"answer", {{"ok", true}, {"result", {{"url", url}, {"tabId", 4}}}}}});
    for (const char* name : {"fill", "read"}) {
      // Works on a copy, because each row is used for both fill and read.
      Json op = named;
      op["op"] = name;
      op["chat"] = "c1";
      auto done = vault::chat::agent_browser_op("rt", op);
      if (refusal.empty()) {
        EXPECT_TRUE(done) << url << " " << op.dump() << " " << done.error();
      } else {
        ASSERT_FALSE(done) << url << " " << op.dump();
        EXPECT_EQ(done.error().text, refusal);
      }
    }
  }

  // Extension requests: long poll, reply, lock state.
  auto empty = vault::extension::agent_ext_next("locked");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  // Ten requests exceed one batch: a poll hands out at most 8, and the next one gets the remaining
  // 2.
  for (int i = 0; i < 10; ++i) a_->control({{"op", "ext_request_add"}, {"request", {{"op", "status"}}}});
  auto batch = vault::extension::agent_ext_next("unlocked");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), 8u);
  EXPECT_EQ(vault::extension::agent_ext_next("unlocked")->size(), 2u);
  // An entry's value can be empty, so it is checked before it is read for its requestId.
  ASSERT_TRUE((*batch)[0].value);
  ASSERT_TRUE(vault::extension::agent_ext_reply((*(*batch)[0].value)["requestId"].get<std::string>(), true, {{"x", 1}}, ""));
  // Requests stay in the queue after they are handed out and show how far they got: the answered
  // one is done, the next has been sent and still waits for its reply.
  auto items = a_->control({{"op", "queue"}, {"kind", "ext"}})["items"];
  EXPECT_EQ(items[0]["state"], "done");
  EXPECT_EQ(items[1]["state"], "sent");
  ASSERT_TRUE(vault::extension::agent_ext_state("locked"));
  ASSERT_TRUE(vault::chat::agent_quiet({"c1"}, 1234));
  auto relay = a_->control({{"op", "relay_state"}});
  // The last poll reported "unlocked", so "locked" here shows that the separate state call
  // replaced it.
  EXPECT_EQ(relay["extState"], "locked");
  EXPECT_EQ(relay["quiet"], (Json{{"chats", {"c1"}}, {"until", 1234}}));

  a_->control({{"op", "ext_browsers"}, {"answer", {{"browsers", {{{"browser", "Chrome"}, {"verified", true}}}}}}});
  auto browsers = app::commands::agent_ext_browsers();
  ASSERT_TRUE(browsers);
  EXPECT_EQ((*browsers)["browsers"][0]["browser"], "Chrome");
}

TEST_F(DevAgent, Faults) {
  put_alice();
  // The agent not running.
  a_->control({{"op", "fault_add"}, {"kind", "unreachable"}});
  // The fault takes effect a little after it is added, so a read may still succeed. The loop tries
  // again for up to 600 waits of 50 ms, about 30 seconds, until one fails.
  auto gone = test_support::state_values("dev", 0, false);
  for (int i = 0; i < 600 && gone; ++i) {
    std::this_thread::sleep_for(50ms);
    gone = test_support::state_values("dev", 0, false);
  }
  ASSERT_FALSE(gone);
  // The text in the brackets depends on how the connection failed, so the check stops before it.
  EXPECT_TRUE(gone.error().text.starts_with("The Telvar agent on this computer is not reachable (")) << gone.error().text;
  a_->control({{"op", "fault_clear"}});
  // Coming back takes a moment as well, so the same wait runs the other way round. The fault could
  // be cleared at all because control() does not use the socket.
  auto back = test_support::state_values("dev", 0, false);
  for (int i = 0; i < 600 && !back; ++i) {
    std::this_thread::sleep_for(50ms);
    back = test_support::state_values("dev", 0, false);
  }
  ASSERT_TRUE(back) << back.error();

  // Slow past the time-out of a single read.
  a_->control({{"op", "fault_add"}, {"path", "/api/vault/servers"}, {"kind", "slow"}, {"delayMs", 10000}, {"times", 1}});
  // The last argument is the time-out, well below the fault's delay of 10,000 ms, so the client
  // gives up before the answer comes.
  auto slow = vault::state::agent_call("GET", "/api/vault/servers", nullptr, 1);
  ASSERT_FALSE(slow);
  // This is the system's own wording for a socket read that timed out, with the number EAGAIN has
  // on Linux.
  EXPECT_EQ(slow.error().text, "The Telvar agent did not answer: Resource temporarily unavailable (os error 11)");

  struct Case {
    Json fault;
    std::function<std::string()> call;
    std::string expected;
  };
  // The calls are kept as functions, so each runs after its row's fault has been added and not
  // while the table is built.
  auto state_error = [] { return test_support::state_values("dev", 0, false).error(); };
  auto frame_error = [] { return vault::state::agent_server_request("dev", {{"type", "vault_leave"}, {"vault", "v1"}}).error(); };
  // A fault's own error text reaches the caller unchanged. Without one, a status fault gives a
  // sentence with its number, 502 here, and a refusal gives a general one. The row with a
  // frameType aims at a single kind of frame on the request path.
  const std::vector<Case> cases = {
      {{{"path", "/api/vault/state"}, {"kind", "status"}, {"status", 503}, {"error", "Agent busy."}}, state_error,
       "Agent busy."},
      {{{"path", "/api/vault/state"}, {"kind", "status"}, {"status", 502}}, state_error, "The Telvar agent answered 502."},
      {{{"path", "/api/vault/state"}, {"kind", "disabled"}}, state_error,
       "Vault is not turned on in this computer's Telvar agent."},
      {{{"path", "/api/vault/request"}, {"frameType", "vault_leave"}, {"kind", "refuse"}, {"error", "Not now."}},
       frame_error, "Not now."},
      {{{"path", "/api/vault/request"}, {"kind", "refuse"}}, frame_error, "The Telvar server refused the request."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    Json f = c.fault;
    f["op"] = "fault_add";
    // Each fault is good for one call, so it is used up by its own row and cannot reach the next.
    // The reads after the loop confirm that none is left.
    f["times"] = 1;
    a_->control(f);
    EXPECT_EQ(c.call(), c.expected);
  }
  ASSERT_TRUE(test_support::state_values("dev", 0, false));
  EXPECT_EQ(vault::sync::agent_servers().size(), 1u);

  // A push failing on its second batch only.
  a_->control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"status", 409},
               {"error", "Try again."}, {"skip", 1}, {"times", 1}});
  // With skip 1 and times 1 the first push passes, the second meets the fault and the third passes
  // again, so b1 and b3 are stored and b2 is not.
  EXPECT_TRUE(vault::sync::agent_push("dev", {envelope("v1", "b1")}));
  auto second = vault::sync::agent_push("dev", {envelope("v1", "b2")});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "Try again.");
  EXPECT_TRUE(vault::sync::agent_push("dev", {envelope("v1", "b3")}));
  EXPECT_EQ(revs_of(*test_support::state_values("dev", 0, false)), (std::vector<std::string>{"b1", "b3"}));

  // A server that is not reachable: frames refused, pushes wait in the outbox until a sync.
  a_->control({{"op", "server_put"}, {"id", "dev"}, {"connected", false}, {"lastError", "offline"}});
  auto offline = vault::state::agent_server_request("dev", {{"type", "vault_leave"}, {"vault", "v1"}});
  ASSERT_FALSE(offline);
  EXPECT_NE(offline.error().text.find("not reachable"), std::string::npos);
  // While the server is unreachable a push still succeeds, because the agent accepts it into the
  // outbox; a frame needs the server's answer and is refused.
  ASSERT_TRUE(vault::sync::agent_push("dev", {envelope("v1", "o1")}));
  // A sync is asked for here too, but the server is not connected, so o1 stays in the outbox and
  // the state reports the error set above.
  auto waiting = test_support::state_values("dev", 0, true);
  EXPECT_EQ((*waiting)["outbox"].size(), 1u);
  EXPECT_EQ((*waiting)["connected"], false);
  EXPECT_EQ((*waiting)["lastError"], "offline");
  a_->control({{"op", "server_put"}, {"id", "dev"}, {"connected", true}, {"lastError", nullptr}});
  // Now the sync can deliver: the outbox empties and o1 takes its place after b1 and b3.
  auto synced = test_support::state_values("dev", 0, true);
  EXPECT_TRUE((*synced)["outbox"].empty());
  EXPECT_EQ(revs_of(*synced), (std::vector<std::string>{"b1", "b3", "o1"}));

  // The account replaced from another device.
  auto reset = a_->control({{"op", "reset_account"}, {"server", "dev"}});
  auto after = test_support::state_values("dev", 0, false);
  EXPECT_EQ((*after)["account"]["accountId"], reset["accountId"]);
  EXPECT_NE((*after)["account"]["accountId"], "acc-a");
}

TEST_F(DevAgent, WorldSurvivesRestart) {
  put_alice();
  ASSERT_TRUE(vault::sync::agent_push("dev", {envelope("v1", "r1")}));
  ASSERT_TRUE(vault::sync::agent_push("local", {envelope("v1", "l1")}));
  // A waiting device link is stored too, so the restart is tested on more than accounts and
  // revisions.
  ASSERT_TRUE(vault::state::agent_server_send("dev", {{"type", "vault_link"}, {"action", "request"},
                                               {"link", {{"linkId", "L1"}, {"v", 1}}}}));
  // Destroying the agent closes both its server and its world. AGENT_SOCKET still names the old
  // socket, so the read that follows has to fail.
  a_.reset();
  EXPECT_FALSE(test_support::state_values("dev", 0, false));
  // The same folder, name and user bring back the same socket path, so use() is not needed again.
  // The Mac's name matters for the local revisions, which another Mac would not see.
  a_ = std::make_unique<Agent>(dir_, "mac-a", "alice");
  auto state = test_support::state_values("dev", 0, false);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["account"]["accountId"], "acc-a");
  EXPECT_EQ(revs_of(*state), std::vector<std::string>{"r1"});
  EXPECT_EQ((*state)["links"][0]["linkId"], "L1");
  EXPECT_EQ(revs_of(*test_support::state_values("local", 0, false)), std::vector<std::string>{"l1"});
}

TEST_F(DevAgent, TwoMacsOfOnePerson) {
  put_alice();
  ASSERT_TRUE(vault::sync::agent_push("dev", {envelope("v1", "r1")}));
  ASSERT_TRUE(vault::sync::agent_push("local", {envelope("v1", "l1")}));
  // The same user under another Mac name: the two agents share the account on "dev" and differ in
  // what is kept under "local".
  auto& b = second("alice");
  b.use();
  // The new Mac sees the server's copy but keeps its own local copy.
  auto seen = test_support::state_values("dev", 0, true);
  EXPECT_EQ(revs_of(*seen), std::vector<std::string>{"r1"});
  EXPECT_TRUE((*test_support::state_values("local", 0, false))["revisions"].empty());

  // Device link: request from the new Mac, answer from the open one, drop.
  ASSERT_TRUE(vault::state::agent_server_send("dev", {{"type", "vault_link"}, {"action", "request"},
                                               {"link", {{"linkId", "L1"}, {"label", "New Mac"}}}}));
  a_->use();
  // Reading from the largest position leaves out the revisions; links come regardless of the
  // position.
  auto links = (*test_support::state_values("dev", 18446744073709551615ULL, false))["links"];
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["label"], "New Mac");
  ASSERT_TRUE(vault::state::agent_server_send("dev", {{"type", "vault_link"}, {"action", "answer"}, {"linkId", "L1"},
                                               {"sealed", "c2VhbGVk"}}));
  b.use();
  // The sealed answer reaches the Mac that asked for the link. There it stands in linkAnswers, and
  // links is empty.
  auto answered = test_support::state_values("dev", 18446744073709551615ULL, true);
  EXPECT_EQ((*answered)["linkAnswers"], (Json::array({{{"linkId", "L1"}, {"sealed", "c2VhbGVk"}}})));
  EXPECT_EQ((*answered)["account"]["accountId"], "acc-a");
  EXPECT_TRUE((*answered)["links"].empty());
  // The new Mac joins the existing account acc-a as a further device, which makes two with dev-a1.
  ASSERT_TRUE(vault::state::agent_server_send("dev", {{"type", "vault_device_put"}, {"device", device("dev-b", "acc-a")}}));
  // Dropping the link also clears its answer, so a finished link leaves nothing behind in the
  // state.
  ASSERT_TRUE(vault::state::agent_server_send("dev", {{"type", "vault_link"}, {"action", "drop"}, {"linkId", "L1"}}));
  auto done = test_support::state_values("dev", 0, false);
  EXPECT_TRUE((*done)["linkAnswers"].empty());
  EXPECT_EQ(revs_of(*done), std::vector<std::string>{"r1"});
  EXPECT_EQ((*done)["devices"].size(), 2u);
}

TEST_F(DevAgent, SharingBetweenTwoPeople) {
  put_alice();
  ASSERT_TRUE(vault::sync::agent_push("dev", {envelope("v1", "r1")}));
  auto& bob = second("bob");
  bob.use();
  ASSERT_TRUE(vault::state::agent_server_send("dev", {{"type", "vault_account_put"}, {"account", account("acc-b")},
                                               {"device", device("dev-b1", "acc-b")}}));
  auto before = test_support::state_values("dev", 0, false);
  EXPECT_TRUE((*before)["revisions"].empty());
  // Bob's position before anything is shared with him. The world already holds alice's r1, so this
  // reader counts as having passed it.
  const auto bob_seq = (*before)["seq"].get<std::uint64_t>();

  a_->use();
  // A role is an object with the role's name as its key and null as its value. The owner is named
  // by account id as well as by role.
  Json list = {{"v", 1}, {"vault", "v1"}, {"version", 1}, {"epoch", 1}, {"owner", "acc-a"},
               {"members", {{{"account", "acc-a"}, {"role", {{"owner", nullptr}}}},
                            {{"account", "acc-b"}, {"role", {{"editor", nullptr}}}}}},
               {"sig", "cw=="}};
  // The membership and bob's grant go in one frame, so he does not become a member without the
  // grant that goes with it.
  ASSERT_TRUE(vault::state::agent_server_send("dev", {{"type", "vault_membership_put"}, {"membership", list},
                                               {"grants", Json::array({grant("v1", "acc-b", "acc-a")})}}));
  // memberDevices lists the devices of the other members: alice finds bob's here, and bob finds
  // alice's below.
  auto owner_view = test_support::state_values("dev", 0, false);
  EXPECT_EQ((*owner_view)["memberDevices"][0]["deviceId"], "dev-b1");

  bob.use();
  // The shared vault's older revisions reach a member who already read past them.
  auto member_view = test_support::state_values("dev", bob_seq, false);
  EXPECT_EQ((*member_view)["memberships"][0]["version"], 1);
  EXPECT_EQ(revs_of(*member_view), std::vector<std::string>{"r1"});
  // A member sees all grants of the vault: alice's own from put_alice and the one made for him.
  EXPECT_EQ((*member_view)["grants"].size(), 2u);
  EXPECT_EQ((*member_view)["memberDevices"][0]["deviceId"], "dev-a1");
  // The older revisions come once: reading on from the seq of that answer brings nothing more.
  EXPECT_TRUE((*test_support::state_values("dev", (*member_view)["seq"].get<std::uint64_t>(), false))["revisions"].empty());
  ASSERT_TRUE(vault::state::agent_server_send("dev", {{"type", "vault_leave"}, {"vault", "v1"}}));

  a_->use();
  // Leaving is reported to the owner as a pair of vault and account. The membership list itself is
  // changed by the owner's next put.
  EXPECT_EQ((*test_support::state_values("dev", 0, false))["left"],
            (Json::array({{{"vault", "v1"}, {"account", "acc-b"}}})));

  // Removed, Bob's devices still reach the owner: what he wrote before stays readable.
  list["version"] = 2;
  // Version 2 names alice as the one member and moves bob to the removed list.
  list["members"] = Json::array({{{"account", "acc-a"}, {"role", {{"owner", nullptr}}}}});
  list["removed"] = Json::array({{{"account", "acc-b"}, {"lastEpoch", 0}}});
  ASSERT_TRUE(vault::state::agent_server_send("dev", {{"type", "vault_membership_put"}, {"membership", list}, {"grants", Json::array()}}));
  const auto owner_after = test_support::state_values("dev", 0, false);
  // The count comes first, so that the index below is valid and alice's own device is shown not to
  // be in the list.
  ASSERT_EQ((*owner_after)["memberDevices"].size(), 1u) << owner_after->dump();
  EXPECT_EQ((*owner_after)["memberDevices"][0]["deviceId"], "dev-b1");
}

}  // namespace

}  // namespace dev_agent_test
