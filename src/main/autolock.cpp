/*
 * Locks an open vault after sleep, idleness or disuse. Each tick measures the time since the one
 * before, reads the session without holding the vault lock, then takes the lock and lets
 * auto_lock_decision choose a reason or none. With browser approvals in force, idleness and disuse
 * are ignored and the session state counts instead. start() must run before the first tick.
 */
#include "main/autolock.hpp"

#include <cmath>
#include <thread>

#include "vault/state/state.hpp"

namespace app {

std::uint64_t wall_clock_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

// A wall clock set back gives 0 here, where unsigned subtraction would wrap to a huge gap and lock
// at once.
std::uint64_t since(std::uint64_t later, std::uint64_t earlier) {
  return later > earlier ? later - earlier : 0;
}

}  // namespace

std::optional<std::string> auto_lock_decision(bool slept, bool approvals, const SessionReading& read,
                                              std::uint64_t now, std::uint64_t last_activity) {
  if (approvals) {
    // Sleep is tested first because tick() does not read the session after a sleep.
    if (slept) return std::string(kLockedApprovals);
    const auto& info = read.session;
    if (!info) return std::string(kLockedApprovals);
    // A missing single answer does not lock: an unknown screen counts as unlocked, an unknown
    // console as present. Only a wholly missing session locks.
    if (info->screen_locked.value_or(false)) return std::string(kLockedApprovals);
    if (!info->on_console.value_or(true)) return std::string(kLockedApprovals);
    return std::nullopt;
  }
  const double idle = read.idle;
  // Unknown (NaN) or negative idleness never counts as idle. Whole milliseconds are compared:
  // 899.9999 s floors to 899,999 and stays open, 900 s locks.
  bool is_idle = std::isfinite(idle) && idle >= 0 &&
                 std::floor(idle * 1000.0) >= static_cast<double>(kIdleLockMs);
  if (slept || is_idle) return std::string(kLockedIdle);
  if (since(now, last_activity) >= kIdleLockMs) return std::string(kLockedUnused);
  return std::nullopt;
}

AutoLockWatcher::AutoLockWatcher(AutoLockTarget& target, std::function<bool()> has_browser_grants,
                                 SessionStateProvider& session, std::function<std::uint64_t()> clock)
    : target_(target),
      has_browser_grants_(std::move(has_browser_grants)),
      session_(session),
      clock_(std::move(clock)) {}

// Without this, last_tick_ would be 0 and the first tick would look like a wake from a very long
// sleep.
void AutoLockWatcher::start() { last_tick_ = clock_(); }

void AutoLockWatcher::tick() {
  // Ticks are normally about 15 seconds apart, so a gap above 90,000 ms is taken as sleep; exactly
  // 90,000 is not.
  bool slept = since(clock_(), last_tick_) > kSleepGapMs;
  // Updated even when the vault turns out to be locked, so that time is not mistaken for sleep
  // after the next unlock.
  last_tick_ = clock_();
  // The session's D-Bus and X calls can take seconds; commands wait for the
  // vault lock, so everything is read first and the lock is held only to decide.
  if (!target_.unlocked()) return;
  const bool approvals = has_browser_grants_();
  SessionReading read;
  if (approvals) {
    if (!slept) read.session = session_.session();
  } else {
    read.idle = session_.idle_seconds();
  }
  // The clock is read again inside, as the session calls may have taken a while and the vault may
  // have been used meanwhile.
  target_.with_unlocked([&](std::uint64_t last_activity) {
    return auto_lock_decision(slept, approvals, read, clock_(), last_activity);
  });
}

bool VaultStateTarget::unlocked() { return vault::state::lock_vault_state()->unlocked.has_value(); }

void VaultStateTarget::with_unlocked(
    const std::function<std::optional<std::string>(std::uint64_t last_activity)>& decide) {
  std::optional<vault::state::UnlockedVault> dropped;  // wiped after the lock is released
  // Declared after dropped, so it is destroyed first and the lock is free before the old record
  // goes.
  auto guard = vault::state::lock_vault_state();
  // Checked again because the vault may have been locked since unlocked() let go of the lock.
  if (!guard->unlocked) return;
  if (auto text = decide(guard->unlocked->lastActivity)) dropped = vault::state::lock_vault(*guard, std::move(*text));
}

void register_auto_lock_watcher(std::function<bool()> has_browser_grants) {
  vault::state::register_background_thread(
      vault::state::BackgroundThread::AutoLockWatcher, [grants = std::move(has_browser_grants)](vault::state::AppHandle&) {
        std::thread([grants] {
          // The watcher keeps references to both objects, and statics outlive the start-up
          // callback.
          static VaultStateTarget target;
          static auto session = system_session_state();
          AutoLockWatcher watcher(target, grants, *session);
          watcher.run();
        }).detach();
      });
}

void AutoLockWatcher::run() {
  start();
  for (;;) {
    // sleep_for resumes after a signal until the whole pause has passed.
    std::this_thread::sleep_for(kAutoLockTick);
    tick();
  }
}

}  // namespace app
