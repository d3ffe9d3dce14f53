#pragma once
// Reaches a session's state, to build by hand what its own calls never make.
#include "vault_core/session.hpp"

namespace vault_core::session {
struct SessionTestAccess {
  // The account's own device records, which only set_devices() writes, and the members'.
  static auto& own_records(Session& s) { return s.devices_; }
  static auto& member_records(Session& s) { return s.member_devices_; }
  static auto& vaults(Session& s) { return s.vaults; }
  static auto& counters(Session& s) { return s.counters; }
  static auto& frozen_known(Session& s) { return s.frozen_known; }
  static auto& newest_stamp(Session& s) { return s.newest_stamp; }
};
}  // namespace vault_core::session
