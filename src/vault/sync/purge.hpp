#pragma once
// Deleted items removed for good (on request, and after 30 days at every
// opening), and the small item and device lookups several bodies share.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records/json.hpp"
#include "vault/state/state.hpp"
#include "vault_core/item.hpp"
#include "vault_core/report.hpp"

namespace vault::sync {

inline constexpr std::uint64_t kPurgeAgeMs = 2592000000;

struct PurgeTarget {
  std::string vault;
  std::string item;
  vault_core::item::Kind kind = vault_core::item::Kind::Login;
};

std::expected<void, std::string> purge_items(state::UnlockedVault& v, const std::vector<PurgeTarget>& targets);
// How far this computer's clock may run ahead of the other devices' newest
// change before the purge goes by theirs.
inline constexpr std::uint64_t kClockLeadMs = 86400000;

// The newest stamp of a revision by a device other than this computer's
// (current and former), none when the session holds none.
std::optional<std::uint64_t> newest_stamp_of_others(const state::UnlockedVault& v);
// The time the purge goes by: `now`, unless it runs more than a day ahead of
// the other devices' newest change, then that change plus a day. The 30 days
// of Deleted items never shorten for one computer's clock.
std::uint64_t purge_clock(const state::UnlockedVault& v, std::uint64_t now);
// The targets purge_old_deleted picks at `now`.
std::vector<PurgeTarget> old_deleted_targets(const state::UnlockedVault& v, std::uint64_t now);
void purge_old_deleted(state::UnlockedVault& v);

std::optional<vault_core::item::Item> current_item(const state::UnlockedVault& v, std::string_view vault,
                                                   std::string_view item);
std::string item_title(const state::UnlockedVault& v, std::string_view vault, std::string_view item);
std::string device_label(const vault_core::Session& session, std::string_view device);
// Timeline entries from the latest to the earliest, each with "deviceLabel".
Json timeline_rows(const vault_core::Session& session, const std::vector<vault_core::report::Event>& events);

}  // namespace vault::sync
