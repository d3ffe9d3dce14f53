#pragma once
// Reading the copies kept at a vault's other places, and pushing revisions to
// every place of their vaults.
#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/state/agent.hpp"
#include "vault/state/state.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/vault_key.hpp"

namespace vault::sync {

inline constexpr std::size_t kPushBatch = 100;
inline constexpr std::size_t kPushBudget = 500;
inline constexpr std::string_view kNoPlaceReachable =
    "This Mac cannot reach any of the places this vault is kept. Connect to one of its servers first.";

// Copies of other places asked ahead, by place server id: the agent makes
// each answer while the session is built, and it is read once it can be cut
// by what the session holds.
using AskedCopies = std::map<std::string, state::AskedState>;
// Asks, from seq 0, every place read_place_copies would read now.
AskedCopies ask_place_copies(const state::UnlockedVault& v);
// Reads every other place's copy (from seq 0 when full) into the session; a
// full read takes the answers of `asked` it has, and asks the others.
void read_place_copies(state::UnlockedVault& v, bool full, AskedCopies* asked = nullptr);
// Adds the account's device records a place lists to those the session knows.
void add_known_devices(state::UnlockedVault& v, std::vector<vault_core::DeviceRecord> devices);
// Reads one place's copy from `since` into the session, the read with the
// state lock released.
state::AgentResult<void> read_place_copy(state::UnlockedVault& v, std::string_view place, std::uint64_t since,
                                         state::AskedState* asked = nullptr);
std::vector<vault_core::vault_key::VaultKeyGrant> keep_grants_by(
    const std::vector<vault_core::vault_key::VaultKeyGrant>& grants, std::string_view account);
std::vector<vault_core::vault_key::VaultKeyGrant> drop_known_grants(
    const std::vector<vault_core::vault_key::VaultKeyGrant>& grants, std::string_view account,
    const std::set<std::string, std::less<>>& vaults);

// This computer's revisions a place served, as (vault, revision id).
using OwnServed = std::vector<std::pair<std::string, std::string>>;
OwnServed own_revisions(const state::UnlockedVault& v, const std::vector<vault_core::Envelope>& envelopes);
// Per vault, the highest counter of this computer's revisions a place confirmed taking.
using TakenTops = std::map<std::string, std::uint64_t>;
// After a whole read of `place`: where it serves less of this computer's
// revisions of a vault (those of `served` the session took) than it confirmed
// taking (by the time the read went out, when `taken_at_read` is given), says
// so (a refusal line, and a gap while some are still missing) and pushes it
// again what the session holds of them, with the state lock released.
void check_place_took(state::UnlockedVault& v, std::string_view place, const OwnServed& served,
                      const TakenTops* taken_at_read = nullptr);

// Offers every place the revisions it is not known to hold (at most 500 a run),
// with the state lock released.
void push_to_places(state::UnlockedVault& v);
// Gives each place (server ids) every revision of the vault it is not known
// to hold, with no budget; the first failing push is the answer.
std::expected<void, std::string> fill_vault_places(state::UnlockedVault& v, std::string_view vault,
                                                   const std::vector<std::string>& places);
// What the places of one save took.
struct PushOutcome {
  // Revisions at least one place confirmed.
  std::set<std::string, std::less<>> taken;
  // A place of the failing vault may have stored revisions without saying so
  // (a time-out or a broken connection).
  bool unknown = false;
  // What the places confirmed taking of this computer's revisions moved in
  // the device file (`taken`), which is not written here.
  bool taken_moved = false;
};

// How a run of pushes meets a vault that no place took whole.
enum class PushMode : bool {
  // A save: the run ends there, and the batches a place confirmed count.
  Save = false,
  // Catching places up: the failure is noted and the run goes on; a place
  // that failed counts as holding none of what it was offered.
  CatchUp = true,
};

// Pushes planned under the state lock and run with it released: per vault (in
// vault order) its places and its envelopes, pointers into the save's own list
// or into the plan's copies of what the session held.
struct PushPlan {
  struct VaultPush {
    std::vector<std::string> places;
    std::vector<const vault_core::Envelope*> envelopes;
  };
  std::vector<VaultPush> vaults;
  PushMode mode = PushMode::Save;
  // CatchUp: how many revisions the run sends at most, counted as places take them.
  std::size_t budget = static_cast<std::size_t>(-1);
  std::deque<vault_core::Envelope> copies;
};
// What the pushes of a plan answered, to be applied under the lock again.
struct PushRun {
  // Per place, the revisions it confirmed.
  std::map<std::string, std::vector<std::string>, std::less<>> confirmed;
  // The failure of the first vault no place took whole, if one failed.
  std::optional<std::string> error;
  bool unknown = false;
  // CatchUp: each vault push no place took whole (its index in the plan), and
  // its last failure.
  std::vector<std::pair<std::size_t, std::string>> failed;
};

// The plan for one save's envelopes; fails when a vault has no place.
std::expected<PushPlan, std::string> plan_vault_pushes(const state::UnlockedVault& v,
                                                       const std::vector<vault_core::Envelope>& envelopes);
// Pushes the plan, vault by vault; a Save stops at the first vault that no
// place took whole. Reads no vault state, so it runs without the state lock.
PushRun run_vault_pushes(const PushPlan& plan);
// Keeps what the places confirmed as held there; `outcome`, when given, gets
// what was taken. The run's failure text, if it failed.
std::expected<void, std::string> apply_vault_pushes(state::UnlockedVault& v, const PushRun& run,
                                                    PushOutcome* outcome = nullptr);

// Plans, runs and applies one save's pushes under the caller's lock.
std::expected<void, std::string> sync_vault_places(state::UnlockedVault& v, const std::vector<vault_core::Envelope>& envelopes,
                                                   PushOutcome* outcome = nullptr);

}  // namespace vault::sync
