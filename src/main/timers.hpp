#pragma once
// The clipboard clearing timer: one detached thread per copy of a secret.
#include <chrono>
#include <cstdint>

namespace app {

// Sleeps for the delay (resuming after signals), then clears the clipboard
// when its change count still equals the one of the copy.
void clear_clipboard_later(std::int64_t change_count, std::chrono::seconds delay);

// Starts clear_clipboard_later on a detached thread; a thread that cannot be
// started ends the process ("failed to spawn thread").
void start_clipboard_clearer(std::int64_t change_count, std::chrono::seconds delay);

// The delay for a copy: 30 s without a value, else the value kept in 10..300.
std::chrono::seconds clipboard_clear_delay(const std::int64_t* seconds);

}  // namespace app
