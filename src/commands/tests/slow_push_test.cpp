// Saves whose push waits on a slow place, through the dispatcher against the
// development agent: the push runs with the state lock released, so other
// commands run meanwhile, and what they do is taken into account when the
// push answers.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "unlocked_app.hpp"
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
  auto file = vault::load_device_file();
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
  with_vault([&](vault::UnlockedVault& v) {
    std::set<std::uint64_t> counters;
    for (const auto& e : v.session.envelopes("a1")) {
      counters.insert(e.counter);
      EXPECT_TRUE(v.placeRevisions["s1"].contains(e.rev)) << e.rev;
    }
    EXPECT_EQ(counters, (std::set<std::uint64_t>{1, 2}));
    EXPECT_EQ(v.device.counters.at("a1"), 2u);
  });
  auto file = vault::load_device_file();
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
  with_vault([&](vault::UnlockedVault& v) {
    const auto items = v.session.items("a1");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().resolved.item.title(), "Mail");
  });
}

}  // namespace

}  // namespace slow_push_test
