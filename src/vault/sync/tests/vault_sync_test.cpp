// Saving and pushing against a real development agent: one world with the
// local copy and two servers, places down, failing batches, the catch-up
// budget, and imports.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "agent_state.hpp"
#include "dev_agent.hpp"
#include "vault/state/agent.hpp"
#include "vault/state/data_dirs.hpp"
#include "vault/state/device_store.hpp"
#include "vault/state/log.hpp"
#include "vault/sync/place_sync.hpp"
#include "vault/sync/places.hpp"
#include "vault/records/sync.hpp"
#include "vault/sync/save.hpp"
#include "vault/sync/servers.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_fixture.hpp"

namespace vault_sync_test {

namespace {

using namespace vault;
using test_support::add_vault;
using test_support::login;
using test_support::make_vault;

// (serverId, number of revisions) of every push the agent saw, in order.
using Pushes = std::vector<std::pair<std::string, std::size_t>>;

class SyncTest : public ::testing::Test {
 protected:
  SyncTest() : agent({"--keep-log"}) {}
  void SetUp() override {
    ASSERT_TRUE(agent.ready());
    agent.control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"}, {"connected", true}});
    agent.control({{"op", "server_put"}, {"id", "s2"}, {"url", "https://two.test/"}, {"label", "Two"}, {"connected", true}});
    old_sink = state::set_log_sink([this](std::string_view l) { logs.emplace_back(l); });
  }
  void TearDown() override { state::set_log_sink(std::move(old_sink)); }

  Pushes pushes() {
    Pushes out;
    auto log = agent.control({{"op", "log"}, {"path", "/api/vault/push"}});
    for (const auto& e : log["entries"]) out.emplace_back(e["body"]["serverId"], e["body"]["revisions"].size());
    return out;
  }
  std::size_t push_count() { return pushes().size(); }
  // The account, this computer and its grants on the servers, so that their
  // states list the vaults' revisions.
  void put_account(const state::UnlockedVault& v, std::vector<std::string> servers) {
    for (const auto& s : servers) {
      auto sent = state::agent_server_send(s, test_support::account_put_frame(v));
      ASSERT_TRUE(sent) << sent.error();
    }
  }
  void fault(nlohmann::json f) {
    f["op"] = "fault_add";
    f["path"] = "/api/vault/push";
    f["kind"] = "status";
    f["status"] = 503;
    agent.control(f);
  }
  // Revision ids held at a place, read back from the agent.
  std::set<std::string> held_at(const std::string& place) {
    std::set<std::string> revs;
    auto state = test_support::state_values(place, 0, false);
    if (!state) return revs;
    for (const auto& e : (*state)["revisions"]) revs.insert(e["env"]["rev"].get<std::string>());
    return revs;
  }

  test_support::TempHome home;
  test_support::DevAgent agent;
  std::vector<std::string> logs;
  state::LogSink old_sink;
};

TEST_F(SyncTest, ASaveReachesEveryPlace) {
  auto v = make_vault("dev");
  // Two spellings of one server map to one place.
  add_vault(v, "a1", "Personal", std::vector<std::string>{"local", "https://ONE.test//", " https://one.test", "https://two.test"});
  put_account(v, {"s1", "s2"});
  EXPECT_EQ(sync::place_server_ids(v, "a1", sync::agent_servers()), (std::vector<std::string>{"local", "s1", "s2"}));
  auto ids = sync::save_items(v, {login("a1", "Bank", "ann", "pw1"), login("a1", "Mail", "ann", "pw2")});
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ(pushes(), (Pushes{{"local", 2}, {"s1", 2}, {"s2", 2}}));
  for (const char* place : {"local", "s1", "s2"}) EXPECT_EQ(v.place_revisions().at(place).size(), 2u) << place;
  EXPECT_EQ(held_at("s2").size(), 2u);
  // Consecutive counters, kept in the device file.
  EXPECT_EQ(v.device().counters.at("a1"), 2u);
  auto envs = v.session().envelopes("a1");
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_EQ(envs[0].counter + 1, envs[1].counter);
  auto dir = state::device_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(std::filesystem::exists(*dir / "device.json"));
}

TEST_F(SyncTest, OnePlaceDownIsCaughtUpByTheNextPush) {
  auto v = make_vault("dev");
  add_vault(v, "a1", "Personal", std::vector<std::string>{"https://one.test", "https://two.test"});
  put_account(v, {"s1", "s2"});
  fault({{"times", 1}, {"error", "One is down."}});
  auto ids = sync::save_items(v, {login("a1", "Bank", "ann", "pw")});
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_TRUE(v.session().item("a1", ids->front()));
  EXPECT_FALSE(v.place_revisions().contains("s1"));
  EXPECT_EQ(held_at("s2").size(), 1u);
  EXPECT_TRUE(held_at("s1").empty());

  // The agent logs the pushes that got through.
  EXPECT_EQ(pushes(), (Pushes{{"s2", 1}}));
  sync::push_to_places(v);
  EXPECT_EQ(pushes(), (Pushes{{"s2", 1}, {"s1", 1}}));
  EXPECT_EQ(held_at("s1").size(), 1u);
  sync::push_to_places(v);  // nothing left to offer
  EXPECT_EQ(push_count(), 2u);
  EXPECT_TRUE(logs.empty());
}

TEST_F(SyncTest, EveryPlaceDownSavesNothing) {
  auto v = make_vault("dev");
  add_vault(v, "a1", "Personal", std::vector<std::string>{"https://one.test", "https://two.test"});
  ASSERT_TRUE(sync::save_items(v, {login("a1", "Kept", "ann", "pw")}));
  const auto counters = v.device().counters;
  fault({{"times", 2}, {"error", "Busy."}});
  auto r = sync::save_items(v, {login("a1", "Bank", "ann", "pw"), login("a1", "Mail", "ann", "pw")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not saved: Busy.");
  EXPECT_EQ(v.session().items("a1").size(), 1u);  // nothing of the batch
  EXPECT_EQ(v.session().envelopes("a1").size(), 1u);
  // The counters the batch sealed with are kept, so none is used twice.
  EXPECT_EQ(v.device().counters.at("a1"), counters.at("a1") + 2);
  auto next = sync::save_items(v, {login("a1", "Bank", "ann", "pw")});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(v.session().envelopes("a1").back().counter, counters.at("a1") + 3);
}

TEST_F(SyncTest, AVaultWhosePlacesTheAgentDoesNotKnow) {
  auto v = make_vault("dev");
  add_vault(v, "a1", "Personal", std::vector<std::string>{"https://gone.test"});
  auto r = sync::save_items(v, {login("a1", "Bank", "ann", "pw")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Not saved: This Mac cannot reach any of the places this vault is kept. Connect to one of its servers "
            "first.");
  EXPECT_TRUE(v.session().items("a1").empty());
  EXPECT_EQ(push_count(), 0u);
}

TEST_F(SyncTest, ARefusedChangeTakesBackTheBatchWithTheSessionText) {
  auto v = make_vault("dev");
  add_vault(v, "a1", "Personal", std::vector<std::string>{"local"});
  auto r = sync::save_items(v, {login("a1", "Bank", "ann", "pw"), login("no-such-vault", "x", "y", "z")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("Not saved"), std::string::npos);
  EXPECT_TRUE(v.session().items("a1").empty());
  EXPECT_EQ(push_count(), 0u);
}

TEST_F(SyncTest, CountersContinueAboveWhatTheSessionSaw) {
  auto v = make_vault("local");
  add_vault(v, "a1", "Personal");
  ASSERT_TRUE(sync::save_items(v, {login("a1", "a", "u", "p")}));
  ASSERT_TRUE(sync::save_items(v, {login("a1", "b", "u", "p")}));
  v.release_counters({});  // the device file lost its counters
  ASSERT_TRUE(sync::save_items(v, {login("a1", "c", "u", "p")}));
  EXPECT_EQ(v.device().counters.at("a1"), 3u);
  // A vault kept only at "local" on a computer without a home server.
  for (const auto& [place, n] : pushes()) EXPECT_EQ(place, "local");
}

TEST_F(SyncTest, FailingBatchAndTheCatchUpBudget) {
  auto v = make_vault("dev");
  add_vault(v, "a1", "Personal", std::vector<std::string>{"https://one.test", "https://two.test"});
  std::vector<sync::ItemChange> many;
  for (int i = 0; i < 400; ++i) many.push_back(login("a1", "t" + std::to_string(i), "u", "p"));
  ASSERT_TRUE(sync::save_items(v, std::move(many)));
  EXPECT_EQ(pushes(), (Pushes{{"s1", 100}, {"s1", 100}, {"s1", 100}, {"s1", 100},
                              {"s2", 100}, {"s2", 100}, {"s2", 100}, {"s2", 100}}));
  const std::size_t before = push_count();

  // s1 lacks 250, s2 lacks all 400: one run sends 250 to s1 and 250 to s2.
  auto envs = v.session().envelopes("a1");
  v.forget_place("s1");
  v.remember_taken("s1", std::span(envs).first(150));
  v.forget_place("s2");
  sync::push_to_places(v);
  auto all = pushes();
  EXPECT_EQ(Pushes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (Pushes{{"s1", 100}, {"s1", 100}, {"s1", 50}, {"s2", 100}, {"s2", 100}, {"s2", 50}}));
  EXPECT_EQ(v.place_revisions().at("s2").size(), 250u);

  // The second batch to s2 fails: nothing is remembered for s2, and the
  // budget stays for the next place.
  fault({{"skip", 1}, {"times", 1}, {"error", "Second batch refused."}});
  const std::size_t mid = push_count();
  sync::push_to_places(v);
  all = pushes();
  EXPECT_EQ(Pushes(all.begin() + static_cast<std::ptrdiff_t>(mid), all.end()), (Pushes{{"s2", 100}}));
  EXPECT_EQ(v.place_revisions().at("s2").size(), 250u);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "[vault] could not copy to s2: Second batch refused.");
  // The next run sends the rest again, the accepted first batch included.
  const std::size_t last = push_count();
  sync::push_to_places(v);
  all = pushes();
  EXPECT_EQ(Pushes(all.begin() + static_cast<std::ptrdiff_t>(last), all.end()), (Pushes{{"s2", 100}, {"s2", 50}}));
  EXPECT_EQ(v.place_revisions().at("s2").size(), 400u);
}

TEST_F(SyncTest, AVaultKeptOnlyAtHomeIsNotPushedInTheBackground) {
  auto v = make_vault("s1");
  add_vault(v, "a1", "Personal");  // no list: kept at the home server
  add_vault(v, "a2", "Other", std::vector<std::string>{"https://one.test", "https://two.test"});
  ASSERT_TRUE(sync::save_items(v, {login("a1", "a", "u", "p"), login("a2", "b", "u", "p")}));
  v.forget_places();
  const std::size_t before = push_count();
  sync::push_to_places(v);
  auto all = pushes();
  EXPECT_EQ(Pushes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), (Pushes{{"s1", 1}, {"s2", 1}}));
  EXPECT_EQ(sync::servers_in_use(v), (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(SyncTest, ReadingTheCopiesAtOtherPlaces) {
  auto v = make_vault("s1");
  add_vault(v, "a1", "Personal", std::vector<std::string>{"https://one.test", "https://two.test"});
  put_account(v, {"s1", "s2"});
  ASSERT_TRUE(sync::save_items(v, {login("a1", "mine", "u", "p")}));
  v.forget_places();
  sync::read_place_copies(v, true);
  EXPECT_EQ(v.place_revisions().at("s2").size(), 1u);
  EXPECT_FALSE(v.place_revisions().contains("s1"));  // the home server is read elsewhere
  ASSERT_TRUE(v.place_seqs().contains("s2"));
  const auto seq = v.place_seqs().at("s2");
  EXPECT_GT(seq, 0u);

  // A place down is logged and skipped.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/state"}, {"kind", "disabled"}, {"times", 1}});
  sync::read_place_copies(v, false);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0],
            "[vault] could not read the copy kept at s2: Vault is not turned on in this computer's Telvar agent.");
  EXPECT_EQ(v.place_seqs().at("s2"), seq);

  // A copy of another account is left alone.
  auto stranger = make_vault("s1", "acct-2");
  add_vault(stranger, "a1", "Personal", std::vector<std::string>{"https://two.test"});
  stranger.forget_places();
  sync::read_place_copies(stranger, true);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1], "[vault] s2 holds another vault account; not reading it");
  EXPECT_FALSE(stranger.place_seqs().contains("s2"));
}

TEST_F(SyncTest, ImportSkipsPresentEntriesAndKeepsDuplicatesOfOneImport) {
  auto v = make_vault("local");
  add_vault(v, "a1", "Personal");
  ASSERT_TRUE(sync::save_items(v, {login("a1", " Bank ", "ann", "pw1")}));
  auto parsed = vault_core::import::csv(
      "name,url,username,password\n"
      "bank,https://bank.test,ann,pw1\n"
      "BANK,https://bank.test,ann,other\n"
      "Mail,https://mail.test,bob,pw2\n"
      "Mail,https://mail.test,bob,pw2\n");
  ASSERT_TRUE(parsed) << parsed.error().text();
  auto answer = sync::import_items(v, parsed->drafts);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (Json{{"imported", 3}, {"skipped", 1}}));
  EXPECT_EQ(v.session().items("a1").size(), 4u);

  auto none = make_vault("local");
  EXPECT_EQ(sync::import_items(none, parsed->drafts).error(), "No vault key could be opened on this device.");
}


TEST_F(SyncTest, ABatchOverTwoVaultsKeepsWhatAPlaceTook) {
  auto v = make_vault("dev");
  add_vault(v, "a1", "Personal", std::vector<std::string>{"https://one.test"});
  add_vault(v, "b2", "Work", std::vector<std::string>{"https://two.test"});
  add_vault(v, "c3", "Far", std::vector<std::string>{"https://gone.test"});
  put_account(v, {"s1", "s2"});

  // A vault without a place stops the batch before anything is pushed.
  auto r = sync::save_items(v, {login("a1", "Bank", "ann", "pw"), login("c3", "Far", "ann", "pw")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Not saved: This Mac cannot reach any of the places this vault is kept. Connect to one of its servers "
            "first.");
  EXPECT_EQ(push_count(), 0u);
  EXPECT_TRUE(v.session().items("a1").empty());

  // a1 is pushed first and taken; b2's push fails: a1's revision stays with
  // its counter, b2's is taken back, and the answer says which vault missed out.
  fault({{"skip", 1}, {"times", 1}, {"error", "Two is down."}});
  r = sync::save_items(v, {login("b2", "Mail", "ann", "pw"), login("a1", "Bank", "ann", "pw")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Saved only in part: the changes to \"Work\" were not saved. Two is down.");
  EXPECT_EQ(v.session().items("a1").size(), 1u);
  EXPECT_TRUE(v.session().items("b2").empty());
  EXPECT_EQ(held_at("s1").size(), 1u);
  ASSERT_EQ(v.session().envelopes("a1").size(), 1u);
  const std::uint64_t counter = v.session().envelopes("a1").front().counter;
  EXPECT_EQ(v.device().counters.at("a1"), counter);
  // b2's counter is kept too and never sealed with again.
  EXPECT_EQ(v.device().counters.at("b2"), 1u);
  auto kept = state::load_device_file();
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->counters["a1"], counter);
}

}  // namespace

}  // namespace vault_sync_test
