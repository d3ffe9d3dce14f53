/*
 * Sends diagnostic lines to the installed sink, or to standard error when there is none, one at a
 * time under a mutex.
 */
#include "vault/state/log.hpp"

#include <cstdio>
#include <mutex>

namespace vault::state {
namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

LogSink& sink_slot() {
  static LogSink s;
  return s;
}

}  // namespace

void log_line(std::string_view line) {
  std::lock_guard lock(log_mutex());
  if (auto& sink = sink_slot()) {
    // Runs under the lock, so a sink must not log itself.
    sink(line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(log_mutex());
  LogSink old = std::move(sink_slot());
  sink_slot() = std::move(sink);
  return old;
}

}  // namespace vault::state
