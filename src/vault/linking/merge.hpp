#pragma once
// Joining a main account: the preview that opens the main account with its
// Emergency Kit and keeps it pending, the plan of what moves, the backup
// written first, the copy of the owned vaults and the apply that makes this
// computer a device of the main account.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records/json.hpp"
#include "vault/state/state.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_core/account.hpp"
#include "vault_core/secure.hpp"
#include "vault_core/session.hpp"

namespace vault::linking {

inline constexpr std::string_view kMergeNoVaultOnServer =
    "That server has no Telvar Vault for you, or this Mac has not synced it yet. Try again in a moment, or pick "
    "another server.";
inline constexpr std::string_view kMergeSameAccount = "This Mac already uses that vault.";
inline constexpr std::string_view kMergeOlderKit = "That Emergency Kit is an older one: type its Secret Key too.";
inline constexpr std::string_view kMergeWordsMismatch =
    "Those words do not open the vault on that server. Check them against its Emergency Kit.";
inline constexpr std::string_view kMergeStartAgain = "Start again: type your main vault's Emergency Kit.";
inline constexpr std::string_view kMergeTooLate = "That took too long. Type your main vault's Emergency Kit again.";
inline constexpr std::string_view kMergeNotSetUp = "This Mac is not set up.";
// How long a preview stays usable, in ms.
inline constexpr std::uint64_t kMergeLifetimeMs = 600'000;

// The opened main account waiting for the apply step; its keys and Secret
// Key text are wiped when it goes.
struct PendingMerge {
  std::string server;
  vault_core::AccountPublic account;
  state::UnlockedKeys keys;  // the main account's unlock key and seeds
  vault_core::SecureString secretKey;  // display form
  std::uint64_t createdAt = 0;
};

// One owned vault that moves, with its items as the session holds them.
struct MovedVault {
  sync::VaultRow row;
  std::vector<vault_core::session::CurrentItem> live;
  std::vector<vault_core::session::CurrentItem> deleted;
};

struct MergePlan {
  std::vector<MovedVault> moves;
  std::vector<std::string> sharedWithMe;
  std::vector<std::string> wasShared;
  std::uint64_t unmovable = 0;
};

// What moving the unlocked account would carry, in vault-list order.
MergePlan merge_plan(const state::UnlockedVault& v);
// [{name, items, deleted}] of the moved vaults.
Json move_rows(const std::vector<MovedVault>& moves);
// The live vault names of a main account's state reply, sorted, unique.
std::vector<std::string> main_vault_names(const Json& reply);
// The agent's "servers" list; empty on any failure.
std::vector<Json> agent_server_values();
// Each server id's label in the agent's list (one request per id), else the id.
std::vector<std::string> published_on_labels(const std::vector<std::string>& ids);

// Bodies run under the vault lock ("The vault is locked." while locked).
std::expected<std::string, std::string> current_account_id();
// {server, serverLabel, mainVaults, moves, sharedWithMe, wasShared, unmovable, drafts, publishedOn}.
std::expected<Json, std::string> merge_preview_object(std::string_view server, const Json& main_vaults);
std::expected<MergePlan, std::string> locked_merge_plan();
// A backup of the open account under the main account's automatic backup
// passphrase, named "... (before joining main vault).age"; its path.
std::expected<std::string, std::string> backup_before_joining(std::string_view main_account_id,
                                                              const vault_core::account::Keyset& main_keyset);

// Opens the main account on the server and keeps it pending; the preview object.
std::expected<Json, std::string> preview_merge(std::string_view server, vault_core::SecureString kit_text,
                                               std::optional<vault_core::SecureString> typed_key);
// Empties the pending slot.
void cancel_pending_merge();
// Takes the pending merge out of its slot; too old at `now` (ms, 0 before the
// epoch) it is dropped.
std::expected<PendingMerge, std::string> take_pending_merge();
std::expected<PendingMerge, std::string> take_pending_merge_at(std::uint64_t now);
// When the pending merge was made, if one is pending.
std::optional<std::uint64_t> pending_merge_created_at();
// Makes this computer a device of the main account; {copied, backup, touchId, touchIdError}.
std::expected<Json, std::string> apply_merge(PendingMerge merge);

// Copies the plan's vaults into new vaults of the (not yet installed) main
// account kept on this computer only; the number of items created.
std::expected<std::uint64_t, std::string> copy_vaults_to_main(state::UnlockedVault& v, const MergePlan& plan);
// Sends the revocation of the new device record; failures are ignored.
void revoke_new_device(state::UnlockedVault& v, std::string_view server);
// Deletes the new device's platform key; "Nothing changed on this Mac: {message}".
std::string discard_new_device_key(std::string_view device_id, std::string_view message);

}  // namespace vault::linking
