#pragma once
// The person's level, the state shared by every thread, and the prompt switch.
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace computer_use {

enum class Level { off, see, control };

int rank(Level level);
std::string_view raw(Level level);
// "off", "see" or "control"; any other text gives no level.
std::optional<Level> level_from(std::string_view text);

// Seconds on a monotonic clock; used for the time of the last posted input event.
double monotonic_seconds();

class HelperState {
 public:
  Level cap() const;
  bool stopped() const;
  double last_inject_at() const;  // -infinity until the first posted event
  void stamp_inject();             // lastInjectAt = now

  // Stores the requested level (control is held down to see while stopped);
  // answers (old, stored).
  std::pair<Level, Level> set_cap(Level requested);
  // The Stop button: control drops to see, stopped becomes true.
  void stop();

 private:
  mutable std::mutex lock_;
  Level cap_ = Level::off;
  bool stopped_ = false;
  double last_inject_ = -1.0 / 0.0;
};

namespace permissions {
// False after launch with --no-prompt: no permission prompt and no set-up window.
bool prompts_allowed();
void set_prompts_allowed(bool allowed);
}  // namespace permissions

}  // namespace computer_use
