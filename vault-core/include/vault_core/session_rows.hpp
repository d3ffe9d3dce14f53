#pragma once
// Rows in which an opened account reports on its devices and revisions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vault_core::session {

// One device of the account as the session sees it.
struct DeviceView {
  std::string deviceId;
  std::string label;
  std::string platform;
  std::uint64_t createdAt = 0;
  std::optional<std::uint64_t> revokedAt;
  bool verified = false;
  std::optional<std::string> problem;  // why the record did not verify
  bool operator==(const DeviceView&) const = default;
};

// Revision counters of one device in one vault missing below the highest seen.
struct CounterGap {
  std::string deviceId;
  std::string vault;
  std::vector<std::uint64_t> missing;  // ascending, at most 50
  bool operator==(const CounterGap&) const = default;
};

// One refused revision.
struct Rejected {
  std::string rev;
  std::string reason;
  bool operator==(const Rejected&) const = default;
};

}  // namespace vault_core::session
