#pragma once
// polkit's CheckAuthorization for a given process over a given bus
// connection: shared by the app's owner check and the key service.
#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "vault_native/auth.hpp"

namespace vault_native::backends {

// A unix-process subject, or with `bus_name` a system-bus-name one (which
// polkit resolves to the connection's process itself, free of pid reuse).
struct PolkitSubject {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  std::uint32_t uid = 0;
  std::string bus_name;
};

// The start time of a process in clock ticks since boot (field 22 of
// /proc/PID/stat); 0 when unreadable, which polkit refuses.
std::uint64_t process_start_time(pid_t pid);

// Asks polkit on `bus` whether `subject` may do `action`, the person asked
// through their authentication agent. First without asking anyone, so that
// rules that refuse are told apart from a password the person got wrong.
// `details` (root callers only) go with the check: "polkit.message" replaces
// the prompt's text. A check unanswered within `timeout`, or cancelled
// through CancelCheckAuthorization with `cancel_id` (one is made when empty),
// ends. Failures carry a text the person can act on.
AuthReply check_authorization(GDBusConnection* bus, const PolkitSubject& subject, const std::string& action,
                              std::chrono::milliseconds timeout,
                              const std::map<std::string, std::string>& details = {},
                              const std::string& cancel_id = {});

// What a person who typed a wrong password is told.
extern const std::string kWrongPassword;

}  // namespace vault_native::backends
