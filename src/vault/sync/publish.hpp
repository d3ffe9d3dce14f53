#pragma once
// The one way a revision this computer makes leaves it: the next device
// counter of its vault, sealed by the session and the counter kept under the
// state lock, pushed to every place of the vault with the lock released, and
// on failure exactly the revisions no place took forgotten again.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vault/state/app_error.hpp"
#include "vault/state/state.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/session.hpp"

namespace vault::sync {

// Audit records of one vault, sealed as one revision of this computer's
// audit item there.
struct AuditRecord {
  std::string vault;
  std::vector<vault_core::session::Event> events;
};

using Revision = std::variant<vault_core::session::ItemChange, AuditRecord>;

struct PublishFailure {
  std::string text;
  // A session refusal: nothing was sealed or pushed.
  bool refused = false;
  // A place may have stored what it did not confirm (a time-out or a broken
  // connection): what it held is unknown until the places are read again.
  bool unknown = false;
  // Per revision, in order: whether a place took it (it stays in the
  // session); the others were forgotten again. Empty for a refusal.
  std::vector<bool> kept;
  // The item ids and vaults of the sealed revisions, in order.
  std::vector<std::string> ids;
  std::vector<std::string> vaults;
  // Vaults with a revision that was forgotten again.
  std::set<std::string, std::less<>> withdrawn;

  std::size_t kept_count() const { return static_cast<std::size_t>(std::count(kept.begin(), kept.end(), true)); }
};

struct Published {
  // The item ids in revision order (the audit item's id for audit records).
  std::vector<std::string> ids;
  std::vector<vault_core::Envelope> envelopes;
};

// Whether a publish writes the device file once counters moved.
enum class CounterFile : bool { Unwritten = false, Written = true };

// Publishes the revisions in order. Counters of sealed revisions are kept in
// the device file's counters whatever the pushes answer, so a counter that may have
// reached a place is never used again; with CounterFile::Written the device
// file is written before anything goes out (a failure to write it is logged).
// Under with_unlocked the pushes run with the state lock released: what the
// places answered is applied once it is taken again, and a vault locked
// meanwhile ends the body (VaultLockedMeanwhile).
std::expected<Published, PublishFailure> publish_revisions(state::UnlockedVault& v, std::vector<Revision> revisions,
                                                           CounterFile file = CounterFile::Unwritten);

// Whether an agent error leaves it unknown whether the request was carried out.
bool outcome_unknown(const state::AppError& error);
bool outcome_unknown(const std::string&) = delete;  // a text alone has lost its code

// Publishes one audit record and writes the device file when its counter
// moved; the push failure's text when no place took it.
std::expected<void, std::string> publish_audit(state::UnlockedVault& v, AuditRecord record);

}  // namespace vault::sync
