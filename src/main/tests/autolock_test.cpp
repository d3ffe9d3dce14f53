// The auto-lock watcher's decisions over a fake session and clock, and its
// hold on the real vault state.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <vector>

#include "main/autolock.hpp"
#include "tests/vault_fixture.hpp"
#include "vault/cards/card_token.hpp"
#include "vault/state/state.hpp"
#include "vault/sync/servers.hpp"

namespace autolock_test {

namespace {

using namespace app;

// Drives AutoLockWatcher tick by tick without waiting: each test holds the time in a local
// variable that the watcher reads through a lambda, moves it on and calls tick(). FakeSession
// supplies and counts the idle and session readings, while FakeVault hands its last activity to
// the watcher's decision and keeps the text it locks with. The tests call start() before the first
// tick, so the first gap is measured from a known moment. The VaultStateTarget tests use the
// process-wide vault state instead, and reset it at both ends so nothing leaks into other tests.
struct FakeSession : SessionStateProvider {
  std::optional<SessionInfo> info = SessionInfo{false, true};
  double idle = 0;
  int session_reads = 0, idle_reads = 0;
  std::optional<SessionInfo> session() override {
    ++session_reads;
    return info;
  }
  double idle_seconds() override {
    ++idle_reads;
    return idle;
  }
};

// The decision runs only while the vault is open. A returned text closes it and becomes the
// reason; nullopt leaves it open, so locked_because stays empty until something locks.
struct FakeVault : AutoLockTarget {
  bool open = true;
  std::uint64_t last_activity = 0;
  std::optional<std::string> locked_because;
  int decisions = 0;
  bool unlocked() override { return open; }
  void with_unlocked(const std::function<std::optional<std::string>(std::uint64_t)>& decide) override {
    if (!open) return;
    ++decisions;
    if (auto text = decide(last_activity)) {
      open = false;
      locked_because = *text;
    }
  }
};

// Milliseconds, the unit of last_activity too, and large enough that stepping back an hour does
// not wrap the unsigned value.
constexpr std::uint64_t kStart = 1'700'000'000'000;
const std::string A(kLockedApprovals), B(kLockedIdle), C(kLockedUnused);
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

TEST(AutoLock, DecisionTable) {
  struct Case {
    const char* what;
    bool approvals;
    std::uint64_t gap;          // ms between the two ticks
    std::uint64_t since_use;    // ms since lastActivity at the tick
    double idle;                // seconds
    std::optional<SessionInfo> session;
    std::optional<std::string> want;
  };
  const SessionInfo fine{false, true};
  // Rows sit on both sides of each limit. Disuse and idleness lock on reaching 15 minutes (900,000
  // ms, 900.0 s), but a gap must exceed 90,000 ms to count as sleep. In approval mode a session
  // that cannot be read locks, while one that is read without its two values does not.
  const Case cases[] = {
      {"in use", false, 15000, 1000, 2, fine, std::nullopt},
      {"not used for 15 minutes", false, 15000, 900000, 3, fine, C},
      {"not used for just under 15 minutes", false, 15000, 899999, 3, fine, std::nullopt},
      {"no input for 15 minutes", false, 15000, 10, 900.0, fine, B},
      {"no input for just under 15 minutes", false, 15000, 10, 899.9999, fine, std::nullopt},
      {"slept 2 minutes", false, 120000, 10, 0, fine, B},
      {"gap of exactly 90 s", false, 90000, 10, 0, fine, std::nullopt},
      {"gap of 90,001 ms", false, 90001, 10, 0, fine, B},
      {"idle unknown", false, 15000, 10, NaN, fine, std::nullopt},
      {"idle infinite", false, 15000, 10, Inf, fine, std::nullopt},
      {"idle negative", false, 15000, 10, -1000, fine, std::nullopt},
      {"idle unknown, unused", false, 15000, 900000, NaN, fine, C},
      {"screen locked without approvals", false, 15000, 10, 0, SessionInfo{true, false}, std::nullopt},
      {"approvals, idle an hour", true, 15000, 3600000, 3600, fine, std::nullopt},
      {"approvals, screen locked", true, 15000, 10, 0, SessionInfo{true, true}, A},
      {"approvals, off the console", true, 15000, 10, 0, SessionInfo{false, false}, A},
      {"approvals, slept", true, 120000, 10, 0, fine, A},
      {"approvals, session unreadable", true, 15000, 10, 0, std::nullopt, A},
      {"approvals, keys absent", true, 15000, 10, 0, SessionInfo{std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint64_t now = kStart;
    FakeSession session;
    session.info = c.session;
    session.idle = c.idle;
    FakeVault vault;
    AutoLockWatcher w(vault, [&] { return c.approvals; }, session, [&] { return now; });
    w.start();
    now += c.gap;
    // Set after the clock moves, so since_use holds at the tick itself. In the row that slept 2
    // minutes the last use is 10 ms old, so only the gap can cause the lock.
    vault.last_activity = now - c.since_use;
    w.tick();
    EXPECT_EQ(vault.locked_because, c.want);
    EXPECT_EQ(vault.open, !c.want.has_value());
    if (c.approvals) {
      EXPECT_EQ(session.idle_reads, 0);  // idleness is not looked at
    } else {
      // Normal mode decides without the session, which is why a locked screen does not matter
      // there.
      EXPECT_EQ(session.session_reads, 0);
    }
    // A sleep gap settles the matter first, so the session need not be asked.
    if (c.approvals && c.gap > kSleepGapMs) {
      EXPECT_EQ(session.session_reads, 0);
    }
  }
}

TEST(AutoLock, LockedVaultKeepsItsReasonAndSleepIsMeasuredEachTick) {
  std::uint64_t now = kStart;
  FakeSession session;
  FakeVault vault;
  vault.open = false;
  vault.locked_because = "earlier";
  AutoLockWatcher w(vault, [] { return false; }, session, [&] { return now; });
  w.start();
  now += 200000;  // asleep while locked: nothing recorded
  w.tick();
  EXPECT_EQ(vault.locked_because, "earlier");
  EXPECT_EQ(vault.decisions, 0);
  EXPECT_EQ(session.idle_reads + session.session_reads, 0);  // nothing is read for a locked vault
  // Unlocked afterwards: the next normal gap is no sleep.
  vault.open = true;
  vault.last_activity = now;
  // The tick made while locked must still have moved the watcher's last tick time. Otherwise this
  // gap would measure 215,000 ms, pass for a sleep and lock the vault.
  now += 15000;
  w.tick();
  EXPECT_TRUE(vault.open);
  EXPECT_EQ(vault.decisions, 1);
}

TEST(AutoLock, ClockSetBackwardsIsNoSleepAndNoUse) {
  std::uint64_t now = kStart;
  FakeSession session;
  FakeVault vault;
  vault.last_activity = kStart + 5'000'000;  // stamped before the clock went back
  AutoLockWatcher w(vault, [] { return false; }, session, [&] { return now; });
  w.start();
  // Both differences are now negative: the gap is -3,600,000 ms and the last use lies 8,600,000 ms
  // ahead. Plain unsigned subtraction would wrap them into huge values that look like sleep and
  // long disuse.
  now -= 3'600'000;
  w.tick();
  EXPECT_TRUE(vault.open);
  // Fifteen minutes of ticks with use: never locked; then none: locked with C.
  FakeVault v2;
  now = kStart;
  AutoLockWatcher w2(v2, [] { return false; }, session, [&] { return now; });
  w2.start();
  // Stamped once and not moved in the loop, so disuse grows from kStart: 59 ticks of 15,000 ms
  // give 885,000, and the sixtieth reaches 900,000. Idle stays 0 and each gap is short, so C is
  // the only possible reason.
  v2.last_activity = now;
  for (int i = 0; i < 59; ++i) {
    now += 15000;
    w2.tick();
  }
  EXPECT_TRUE(v2.open);  // 885 s
  now += 15000;
  w2.tick();
  EXPECT_EQ(v2.locked_because, C);
}

TEST(VaultStateTarget, LocksTheVaultStateWithTheTextAndWipesTheCardToken) {
  vault::state::reset_vault_state_for_tests();
  vault::sync::set_server_override("prod");
  auto opened = test_support::make_vault();
  opened.lastActivity = kStart;
  vault::state::install_unlocked_vault(std::move(opened));
  FakeSession session;
  VaultStateTarget target;
  // Starting 885,000 ms after the last use lets one ordinary gap reach the limit, with no sleep
  // gap to confuse the reason.
  std::uint64_t now = kStart + 885'000;
  AutoLockWatcher w(target, [] { return false; }, session, [&] { return now; });
  w.start();
  const vault_core::SecureString key("production|client-a"), token("tok-1");
  vault::cards::keep_card_token(key, token, std::numeric_limits<std::uint64_t>::max(), vault::cards::card_token_generation());
  now += 14'999;  // 899,999 ms without use
  w.tick();
  EXPECT_TRUE(vault::state::lock_vault_state()->unlocked);
  // Shows that the token really was kept, so its absence later is the work of the lock.
  EXPECT_TRUE(vault::cards::cached_card_token(key.view(), 0));
  now += 1;
  w.tick();
  {
    // The block ends the guard's life before the later calls need the vault lock again.
    auto g = vault::state::lock_vault_state();
    EXPECT_FALSE(g->unlocked);
    EXPECT_EQ(g->lockedBecause, std::string(kLockedUnused));
    EXPECT_EQ(g->selectedServer, "prod");
  }
  EXPECT_FALSE(vault::cards::cached_card_token(key.view(), 0));  // the card provider's token went with the lock
  // Already locked: a later reason is not written.
  now += 200'000;
  w.tick();
  EXPECT_EQ(vault::state::lock_vault_state()->lockedBecause, std::string(kLockedUnused));
  vault::state::reset_vault_state_for_tests();
}

// The session's D-Bus and X calls are made without the vault lock: a command
// needing the vault never waits for them.
struct ProbingSession : SessionStateProvider {
  int reads = 0, under_lock = 0;
  std::vector<std::future<void>> waiting;  // probes still blocked, released after the tick
  // Tries the vault lock from a second thread, because the ticking thread could not test a lock it
  // might hold itself. Getting it within five seconds means the tick was not holding it.
  void probe() {
    ++reads;
    auto taken = std::async(std::launch::async, [] { auto guard = vault::state::lock_vault_state(); });
    if (taken.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ++under_lock;
      // A future from std::async waits in its destructor until the task ends. Dropping it here,
      // with the tick still holding the lock, would hang, so it is kept until the session object
      // goes.
      waiting.push_back(std::move(taken));
    }
  }
  std::optional<SessionInfo> session() override {
    probe();
    return SessionInfo{false, true};
  }
  double idle_seconds() override {
    probe();
    return 0;
  }
};

TEST(VaultStateTarget, TheSessionIsReadWithoutTheVaultLock) {
  vault::state::reset_vault_state_for_tests();
  auto opened = test_support::make_vault();
  opened.lastActivity = kStart;
  vault::state::install_unlocked_vault(std::move(opened));
  // Normal mode reads idle_seconds() and approval mode reads session(), so the two passes probe
  // both calls, one read each. Neither pass locks, so one installed vault serves both.
  for (bool approvals : {false, true}) {
    SCOPED_TRACE(approvals ? "approval mode" : "normal mode");
    ProbingSession session;
    VaultStateTarget target;
    std::uint64_t now = kStart;
    AutoLockWatcher w(target, [&] { return approvals; }, session, [&] { return now; });
    w.start();
    now += 15'000;
    w.tick();
    EXPECT_EQ(session.reads, 1);
    EXPECT_EQ(session.under_lock, 0);
    EXPECT_TRUE(vault::state::lock_vault_state()->unlocked);
  }
  vault::state::reset_vault_state_for_tests();
}

}  // namespace

}  // namespace autolock_test
