/*
 * Sends prefixed log lines to a sink if one is set, otherwise to syslog, which is opened on first
 * need.
 */
#include "computer_use/log.hpp"

#include <syslog.h>

#include <mutex>

namespace computer_use::log {
namespace {
std::mutex g_lock;
std::function<void(const std::string&)> g_sink;
std::once_flag g_open;
}  // namespace

void line(std::string_view text) {
  std::string full = "[computer-use] ";
  full.append(text);
  std::lock_guard g(g_lock);
  // The sink runs with g_lock held, so it must not call line() or set_sink() itself.
  if (g_sink) {
    g_sink(full);
    return;
  }
  std::call_once(g_open, [] { openlog("telvar-computer-use", LOG_PID, LOG_USER); });
  syslog(LOG_NOTICE, "%s", full.c_str());
}

void set_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard g(g_lock);
  g_sink = std::move(sink);
}

}  // namespace computer_use::log
