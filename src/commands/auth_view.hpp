#pragma once
// How long the authentication-view commands wait for the main thread.
#include <chrono>

namespace app::commands {

// 5 s unless a test changes it.
void set_main_thread_wait(std::chrono::milliseconds wait);
std::chrono::milliseconds main_thread_wait();

}  // namespace app::commands
