// Saves whose push waits on a slow place, through the dispatcher against the
// development agent: the push runs with the state lock released, so other
// commands run meanwhile, and what they do is taken into account when the
// push answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "unlocked_app.hpp"
#include "vault/state/agent.hpp"
#include "vault/state/device_store.hpp"

namespace slow_push_test {

namespace {

using test_support::UnlockedApp;
using Json = vault::Json;
using namespace std::chrono_literals;

Json save_args(const std::string& title) {
  return {{"args",
           {{"vault", "a1"},
            {"item", nullptr},
            {"kind", "login"},
            {"fields", Json::array({{{"name", "title"}, {"value", title}}})}}}};
}

class SlowPush : public UnlockedApp {
 protected:
  void slow_pushes(int delay_ms, int times) {
    agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "slow"}, {"delayMs", delay_ms},
                   {"times", times}});
  }
  // Saves `title` on a thread of its own; `answer` gets the result.
  std::thread save_aside(const std::string& title, Result& answer) {
    return std::thread([title, &answer] { answer = call("vault_save", save_args(title)); });
  }
};

// The lock is not held back by the push; the save it ends answers "The vault
// is locked.", and its counter was written before the push went out.
TEST_F(SlowPush, ALockWhileAPushWaitsEndsTheSave) {
  install(fresh({{"a1", "Personal"}}));
  slow_pushes(2000, 1);
  Result saved;
  auto saving = save_aside("Mail", saved);
  std::this_thread::sleep_for(400ms);
  ok("vault_lock");
  saving.join();
  EXPECT_EQ(saved, fails("The vault is locked."));
  auto file = vault::state::load_device_file();
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->counters.at("a1"), 1u);
}

// A save made while another one's push waits takes the next counter; both
// stand, and the place is known to hold both.
TEST_F(SlowPush, ASaveWhileAnotherPushWaitsTakesTheNextCounter) {
  install(fresh({{"a1", "Personal"}}));
  slow_pushes(2000, 1);
  Result first;
  auto saving = save_aside("One", first);
  std::this_thread::sleep_for(400ms);
  ok("vault_save", save_args("Two"));
  saving.join();
  EXPECT_TRUE(first.first) << first.second;
  with_vault([&](vault::state::UnlockedVault& v) {
    std::set<std::uint64_t> counters;
    for (const auto& e : v.session().envelopes("a1")) {
      counters.insert(e.counter);
      EXPECT_TRUE(v.place_revisions().at("s1").contains(e.rev)) << e.rev;
    }
    EXPECT_EQ(counters, (std::set<std::uint64_t>{1, 2}));
    EXPECT_EQ(v.device().counters.at("a1"), 2u);
  });
  auto file = vault::state::load_device_file();
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->counters.at("a1"), 2u);
}

// The push and its re-sending time out, but the place stored the first: a
// refresh meanwhile reads it back, so the save stands instead of being
// forgotten (a later refresh from the seq it read would never bring it back).
TEST_F(SlowPush, ARevisionReadBackWhileItsPushTimedOutStays) {
  install(fresh({{"a1", "Personal"}}));
  slow_pushes(11000, 2);
  Result saved;
  auto saving = save_aside("Mail", saved);
  std::this_thread::sleep_for(12500ms);
  ok("vault_refresh");
  saving.join();
  EXPECT_TRUE(saved.first) << saved.second;
  ok("vault_refresh");
  with_vault([&](vault::state::UnlockedVault& v) {
    const auto items = v.session().items("a1");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().resolved.item.title(), "Mail");
  });
}

// Vault "a1" kept at "s1", the home server, and at "s2"; a refresh poll reads
// the copy at s2 and pushes there what it lacks, with the state lock released.
class SlowRefresh : public SlowPush {
 protected:
  void SetUp() override {
    SlowPush::SetUp();
    agent.control({{"op", "server_put"}, {"id", "s2"}, {"url", "https://two.test"}, {"label", "Two"},
                   {"connected", true}});
  }
  void install_at_two_places() {
    auto v = test_support::make_vault("s1");
    test_support::add_vault(v, "a1", "Personal", std::vector<std::string>{"https://one.test", "https://two.test"});
    auto sent = vault::state::agent_server_send("s2", test_support::account_put_frame(v));
    ASSERT_TRUE(sent) << sent.error();
    install(std::move(v));
  }
  // The next refresh's read of s2 waits: its first state read is the home server's.
  void slow_read_at_s2(int delay_ms) {
    agent.control({{"op", "fault_add"}, {"path", "/api/vault/state"}, {"kind", "slow"}, {"delayMs", delay_ms},
                   {"skip", 1}, {"times", 1}});
  }
  // Refreshes on a thread of its own; `done` is set once it answered.
  static Json answer_of(const Result& r) {
    EXPECT_TRUE(r.first) << r.second;
    return r.first ? Json::parse(r.second) : Json(nullptr);
  }
  // A refresh on a thread of its own, given 400 ms to reach the slow place.
  struct RefreshAside {
    Result answer;
    std::atomic<bool> done{false};
    std::thread thread;
    Json join() {
      thread.join();
      return answer_of(answer);
    }
  };
  static std::unique_ptr<RefreshAside> refresh_aside() {
    auto r = std::make_unique<RefreshAside>();
    r->thread = std::thread([r = r.get()] {
      r->answer = call("vault_refresh", Json::object());
      r->done = true;
    });
    std::this_thread::sleep_for(400ms);
    return r;
  }
  // The revision ids of vault a1 a place holds, read from the agent.
  static std::set<std::string> held_at(const std::string& place) {
    std::set<std::string> out;
    auto state = vault::state::agent_state(place).read();
    EXPECT_TRUE(state) << state.error().text;
    if (state) {
      for (const auto& e : state->revisions) {
        if (e.vault == "a1") out.insert(e.rev);
      }
    }
    return out;
  }
  // Every counter of this computer's revisions of a1, each revision known to
  // be held at s1 and s2 and held there, no gap and no refusal line.
  std::set<std::uint64_t> counters_everywhere() {
    std::set<std::uint64_t> counters;
    std::set<std::string> revs;
    with_vault([&](vault::state::UnlockedVault& v) {
      for (const auto& e : v.session().envelopes("a1")) {
        counters.insert(e.counter);
        revs.insert(e.rev);
        for (const char* place : {"s1", "s2"}) {
          EXPECT_TRUE(v.place_revisions().contains(place) && v.place_revisions().at(place).contains(e.rev)) << place;
        }
      }
      EXPECT_TRUE(v.place_gaps().empty());
      EXPECT_EQ(v.refusals(), std::vector<std::string>{});
    });
    for (const char* place : {"s1", "s2"}) EXPECT_EQ(held_at(place), revs) << place;
    return counters;
  }
};

// The lock does not wait for the refresh's read of a slow place, and the
// refresh then answers locked.
TEST_F(SlowRefresh, ALockWhileARefreshReadsASlowPlaceEndsTheRefresh) {
  install_at_two_places();
  ok("vault_save", save_args("Mail"));
  slow_read_at_s2(2000);
  auto refreshing = refresh_aside();
  ok("vault_lock");
  EXPECT_FALSE(refreshing->done) << "the lock waited for the refresh";
  EXPECT_EQ(refreshing->join()["locked"], true);
}

// A save while the refresh reads a slow place takes the next counter and
// reaches both places; the refresh's keeping of what s2 holds loses nothing
// of it, in the session or in the device file.
TEST_F(SlowRefresh, ASaveWhileARefreshReadsASlowPlaceTakesTheNextCounter) {
  install_at_two_places();
  ok("vault_save", save_args("One"));
  slow_read_at_s2(2000);
  auto refreshing = refresh_aside();
  ok("vault_save", save_args("Two"));
  EXPECT_FALSE(refreshing->done) << "the save waited for the refresh";
  EXPECT_EQ(refreshing->join()["locked"], false);
  ok("vault_save", save_args("Three"));
  EXPECT_EQ(counters_everywhere(), (std::set<std::uint64_t>{1, 2, 3}));
  auto file = vault::state::load_device_file();
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->counters.at("a1"), 3u);
  EXPECT_EQ((*file)->taken.at("s2").at("a1"), 3u);
}

// Another save of this item reached only s2 (its push to s1 failed), and this
// computer changes the item while the refresh reads s2: both changes stay,
// each with its own counter, and the refresh brings the other one to s1.
TEST_F(SlowRefresh, AnItemChangedWhileARefreshReadsASlowPlaceKeepsBothChanges) {
  install_at_two_places();
  const std::string id = ok("vault_save", save_args("Mail"))["id"];
  const Json opened = ok("vault_item", {{"vault", "a1"}, {"id", id}})["heads"];
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"status", 503},
                 {"error", "Busy."}, {"times", 1}});
  with_vault([&](vault::state::UnlockedVault& v) {
    auto other = test_support::login("a1", "Mail", "ann", "elsewhere");
    other.item = id;
    auto saved = vault::sync::save_items(v, {std::move(other)});
    ASSERT_TRUE(saved) << saved.error();
    // Known only to s2, as another computer's save would be.
    const auto envelopes = v.session().envelopes("a1");
    v.forget("a1", envelopes.back().rev);
  });
  slow_read_at_s2(2000);
  auto refreshing = refresh_aside();
  Json edit = save_args("Mail")["args"];
  edit["item"] = id;
  edit["fields"].push_back({{"name", "notes"}, {"value", "here"}});
  edit["base"] = opened;
  ok("vault_save", {{"args", edit}});
  EXPECT_FALSE(refreshing->done) << "the save waited for the refresh";
  EXPECT_EQ(refreshing->join()["locked"], false);
  EXPECT_EQ(counters_everywhere(), (std::set<std::uint64_t>{1, 2, 3}));
  const Json view = ok("vault_item", {{"vault", "a1"}, {"id", id}});
  std::map<std::string, std::string> fields;
  for (const auto& f : view["fields"]) fields[f["name"]] = f["value"];
  EXPECT_EQ(fields["password"], "elsewhere");
  EXPECT_EQ(fields["notes"], "here");
}

// A refresh catching s2 up waits on its slow push while a save goes to both
// places: the save does not wait, and what s2 took is kept for both.
TEST_F(SlowRefresh, ASaveWhileARefreshPushesToASlowPlaceIsKeptThere) {
  install_at_two_places();
  // s2 refuses the first save's push (s1 takes it): the refresh offers it again.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"status", 503},
                 {"error", "Busy."}, {"skip", 1}, {"times", 1}});
  ok("vault_save", save_args("One"));
  with_vault([&](vault::state::UnlockedVault& v) {
    EXPECT_TRUE(!v.place_revisions().contains("s2") || v.place_revisions().at("s2").empty());
  });
  slow_pushes(2000, 1);
  auto refreshing = refresh_aside();
  ok("vault_save", save_args("Two"));
  EXPECT_FALSE(refreshing->done) << "the save waited for the refresh";
  EXPECT_EQ(refreshing->join()["locked"], false);
  EXPECT_EQ(counters_everywhere(), (std::set<std::uint64_t>{1, 2}));
  auto file = vault::state::load_device_file();
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->counters.at("a1"), 2u);
  EXPECT_EQ((*file)->taken.at("s2").at("a1"), 2u);
}

}  // namespace

}  // namespace slow_push_test
