#pragma once
// Threads that run for the life of the process. A thread the system refuses
// to start is fatal.
#include <system_error>
#include <thread>
#include <utility>

namespace vault::state {

// Writes "failed to spawn thread" and aborts.
[[noreturn]] void spawn_failed();

template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    spawn_failed();
  }
}

}  // namespace vault::state
