#include "computer_use/state.hpp"

#include <atomic>
#include <chrono>

namespace computer_use {

int rank(Level level) { return static_cast<int>(level); }

std::string_view raw(Level level) {
  switch (level) {
    case Level::off: return "off";
    case Level::see: return "see";
    case Level::control: return "control";
  }
  return "off";
}

std::optional<Level> level_from(std::string_view text) {
  if (text == "off") return Level::off;
  if (text == "see") return Level::see;
  if (text == "control") return Level::control;
  return std::nullopt;
}

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Level HelperState::cap() const {
  std::lock_guard g(lock_);
  return cap_;
}

bool HelperState::stopped() const {
  std::lock_guard g(lock_);
  return stopped_;
}

double HelperState::last_inject_at() const {
  std::lock_guard g(lock_);
  return last_inject_;
}

void HelperState::stamp_inject() {
  double now = monotonic_seconds();
  std::lock_guard g(lock_);
  last_inject_ = now;
}

std::pair<Level, Level> HelperState::set_cap(Level requested) {
  std::lock_guard g(lock_);
  Level old = cap_;
  if (stopped_) {
    if (requested == Level::control)
      requested = Level::see;
    else
      stopped_ = false;
  }
  cap_ = requested;
  return {old, cap_};
}

void HelperState::stop() {
  std::lock_guard g(lock_);
  if (cap_ == Level::control) cap_ = Level::see;
  stopped_ = true;
}

namespace permissions {
namespace {
std::atomic<bool> g_prompts{true};
}
bool prompts_allowed() { return g_prompts.load(); }
void set_prompts_allowed(bool allowed) { g_prompts.store(allowed); }
}  // namespace permissions

}  // namespace computer_use
