#pragma once
// The auto-lock watcher: every 15 seconds it locks the open vault when the
// computer slept, was idle, had its screen locked, or the app was not used for
// 15 minutes; while browser sessions are approved only sleep, a locked screen
// or a session off the console count. The session (D-Bus, X) is read before
// the vault lock is taken, never under it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app {

inline constexpr std::chrono::seconds kAutoLockTick{15};
inline constexpr std::uint64_t kSleepGapMs = 90'000;
inline constexpr std::uint64_t kIdleLockMs = 900'000;

inline constexpr std::string_view kLockedApprovals =
    "Locked because this Mac was locked or asleep. Session approvals resume when you unlock.";
inline constexpr std::string_view kLockedIdle = "Locked because this Mac was idle or asleep.";
inline constexpr std::string_view kLockedUnused = "Locked after 15 minutes without use.";

// The login session as the desktop reports it; a missing answer is none.
struct SessionInfo {
  std::optional<bool> screen_locked;
  std::optional<bool> on_console;
};

class SessionStateProvider {
 public:
  virtual ~SessionStateProvider() = default;
  // None when the session cannot be read.
  virtual std::optional<SessionInfo> session() = 0;
  // Seconds since the last keyboard or pointer input (NaN when unknown).
  virtual double idle_seconds() = 0;
};

// The login session from logind over the system bus: the session of this
// process, else the one named by XDG_SESSION_ID, else logind's "auto" session
// (the user's graphical session). Input idleness from the first of: the
// desktop's idle monitor on the session bus; logind's IdleHint and
// IdleSinceHint, when the desktop keeps them; XScreenSaver, only outside a
// Wayland session (under XWayland it sees none of the input to other
// windows). `x_idle` replaces the X server reading, for tests.
std::unique_ptr<SessionStateProvider> system_session_state(std::function<std::optional<double>()> x_idle = {});

// Milliseconds since the Unix epoch (0 before it).
std::uint64_t wall_clock_ms();

// What the watcher needs of the vault state. `unlocked` looks under the vault
// lock and lets it go. `with_unlocked` takes the vault lock; when the vault is
// unlocked it calls `decide` with lastActivity, still under the lock, and
// when `decide` answers a text it drops the unlocked vault and stores the text
// as lockedBecause.
class AutoLockTarget {
 public:
  virtual ~AutoLockTarget() = default;
  virtual bool unlocked() = 0;
  virtual void with_unlocked(
      const std::function<std::optional<std::string>(std::uint64_t last_activity)>& decide) = 0;
};

// What one tick read of the session, before taking the vault lock: the
// session (approval mode, unless the computer slept) or the input idleness in
// seconds (normal mode; NaN when unknown).
struct SessionReading {
  std::optional<SessionInfo> session;
  double idle = std::numeric_limits<double>::quiet_NaN();
};

// The decision of one tick for an unlocked vault; `now` is the wall clock.
std::optional<std::string> auto_lock_decision(bool slept, bool approvals, const SessionReading& read,
                                              std::uint64_t now, std::uint64_t last_activity);

// The process-wide vault state as the watcher's target: a lock drops the
// unlocked record (keys wiped) as lock_vault does and keeps the text as
// lockedBecause; the selected server stays.
class VaultStateTarget final : public AutoLockTarget {
 public:
  bool unlocked() override;
  void with_unlocked(const std::function<std::optional<std::string>(std::uint64_t last_activity)>& decide) override;
};

class AutoLockWatcher {
 public:
  AutoLockWatcher(AutoLockTarget& target, std::function<bool()> has_browser_grants,
                  SessionStateProvider& session, std::function<std::uint64_t()> clock = wall_clock_ms);
  // Step 1 of the loop: remember the time.
  void start();
  // One check, after the pause.
  void tick();
  // start(), then a check after every pause of 15 seconds; never returns.
  [[noreturn]] void run();

 private:
  AutoLockTarget& target_;
  std::function<bool()> has_browser_grants_;
  SessionStateProvider& session_;
  std::function<std::uint64_t()> clock_;
  std::uint64_t last_tick_ = 0;
};

// Registers the watcher over the vault state and the desktop session as one of
// the vault's background threads: started once at set-up, on a detached thread.
void register_auto_lock_watcher(std::function<bool()> has_browser_grants);

}  // namespace app
