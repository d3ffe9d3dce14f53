/*
 * Clears the clipboard some time after a copy, unless it has changed since, by sleeping on a
 * detached thread.
 */
#include "main/timers.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "vault_native/clipboard.hpp"

namespace app {

void clear_clipboard_later(std::int64_t change_count, std::chrono::seconds delay) {
  std::this_thread::sleep_for(delay);
  vault_native::macos::clipboard_clear_if_unchanged(change_count);
}

void start_clipboard_clearer(std::int64_t change_count, std::chrono::seconds delay) {
  try {
    // Both arguments are copied into the thread, so the caller may return at once.
    std::thread(clear_clipboard_later, change_count, delay).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

std::chrono::seconds clipboard_clear_delay(const std::int64_t* seconds) {
  if (!seconds) return std::chrono::seconds(30);
  // For example, 5 becomes 10 and 1000 becomes 300.
  return std::chrono::seconds(std::clamp<std::int64_t>(*seconds, 10, 300));
}

}  // namespace app
