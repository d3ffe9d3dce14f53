#pragma once
// polkit's CheckAuthorization for a given process over a given bus
// connection: shared by the app's owner check and the key service.
#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "vault_native/auth.hpp"

namespace vault_native::backends {

// A unix-process subject.
struct PolkitSubject {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  std::uint32_t uid = 0;
};

// The start time of a process in clock ticks since boot (field 22 of
// /proc/PID/stat); 0 when unreadable, which polkit refuses.
std::uint64_t process_start_time(pid_t pid);

// Asks polkit on `bus` whether `subject` may do `action`, the person asked
// through their authentication agent; no details. A check unanswered within
// `timeout` is cancelled. Failures carry a text the person can act on.
AuthReply check_authorization(GDBusConnection* bus, const PolkitSubject& subject, const std::string& action,
                              std::chrono::milliseconds timeout);

}  // namespace vault_native::backends
