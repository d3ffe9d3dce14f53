/*
 * Holds the process's one window shell behind a mutex. The function-local statics are built on
 * first use, whatever the start-up order of other static objects.
 */
#include "vault/state/window.hpp"

#include <mutex>

namespace vault::state {
namespace {

std::mutex& shell_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<WindowShell>& shell_slot() {
  static std::shared_ptr<WindowShell> s;
  return s;
}

}  // namespace

std::shared_ptr<WindowShell> set_window_shell(std::shared_ptr<WindowShell> shell) {
  std::lock_guard lock(shell_mutex());
  auto old = std::move(shell_slot());
  shell_slot() = std::move(shell);
  return old;
}

std::shared_ptr<WindowShell> window_shell() {
  // The copy handed out keeps the shell alive even if another is registered meanwhile.
  std::lock_guard lock(shell_mutex());
  return shell_slot();
}

}  // namespace vault::state
