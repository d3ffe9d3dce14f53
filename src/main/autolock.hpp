#pragma once
// The auto-lock watcher: every 15 seconds it locks the open vault when the
// computer slept, was idle, had its screen locked, or the app was not used for
// 15 minutes; while browser sessions are approved only sleep, a locked screen
// or a session off the console count.
#include <chrono>
#include <cstdint>
#include <functional>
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

// logind over D-Bus for the session, XScreenSaver (else logind's idle hint)
// for input idleness.
std::unique_ptr<SessionStateProvider> system_session_state();

// Milliseconds since the Unix epoch (0 before it).
std::uint64_t wall_clock_ms();

// What the watcher needs of the vault state. `with_unlocked` takes the vault
// lock; when the vault is unlocked it calls `decide` with lastActivity, still
// under the lock, and when `decide` answers a text it drops the unlocked vault
// and stores the text as lockedBecause.
class AutoLockTarget {
 public:
  virtual ~AutoLockTarget() = default;
  virtual void with_unlocked(
      const std::function<std::optional<std::string>(std::uint64_t last_activity)>& decide) = 0;
};

// The decision of one tick for an unlocked vault.
std::optional<std::string> auto_lock_decision(bool slept, bool approvals, SessionStateProvider& session,
                                              const std::function<std::uint64_t()>& clock,
                                              std::uint64_t last_activity);

// The process-wide vault state as the watcher's target: a lock drops the
// unlocked record (keys wiped) as lock_vault does and keeps the text as
// lockedBecause; the selected server stays.
class VaultStateTarget final : public AutoLockTarget {
 public:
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
