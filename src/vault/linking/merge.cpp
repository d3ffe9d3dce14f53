// Joining a main account: the pending merge, the preview, the plan, the
// backup written first, and the apply.
#include "vault/linking/merge.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include "vault/account/backups.hpp"
#include "vault/state/agent.hpp"
#include "vault/state/data_dirs.hpp"
#include "vault/state/desktop.hpp"
#include "vault/state/device_key.hpp"
#include "vault/state/device_store.hpp"
#include "vault/state/log.hpp"
#include "vault/account/open.hpp"
#include "vault/sync/places.hpp"
#include "vault/records/sync.hpp"
#include "vault/account/revoke.hpp"
#include "vault/account/setup.hpp"
#include "vault/account/unlock.hpp"
#include "vault_core/utf8.hpp"
#include "vault_core/backup.hpp"
#include "vault_core/device.hpp"
#include "vault_core/membership.hpp"
#include "vault_core/random.hpp"
#include "vault_core/secret_key.hpp"
#include "vault_native/enclave.hpp"
#include "vault_native/keychain.hpp"

namespace vault::linking {
namespace {

namespace fs = std::filesystem;
using vault_core::SecureString;
using vault_core::item::Kind;

// Holds the process's one pending merge; its pending member is read or swapped only while mutex is
// held.
struct MergeSlot {
  std::mutex mutex;
  std::optional<PendingMerge> pending;
};

// The function-local static is built on first use, which C++ makes thread-safe, and each caller
// gets the same slot.
MergeSlot& merge_slot() {
  static MergeSlot slot;
  return slot;
}

// Swaps the slot's content; whatever was there is dropped outside the lock.
void put_pending(std::optional<PendingMerge> next) {
  // Declared outside the locked block so that it is destroyed after the mutex is released; wiping
  // the old keys then keeps no other thread waiting.
  std::optional<PendingMerge> old;
  {
    std::lock_guard lock(merge_slot().mutex);
    // The first swap empties the slot into old, the second moves next in. With nullopt as next,
    // the slot simply ends up empty.
    old.swap(merge_slot().pending);
    merge_slot().pending.swap(next);
  }
}

// Gives nullopt both when the id is not listed and when its entry has no string label, so each
// caller picks its own fallback: an empty string in the preview, the id itself in
// published_on_labels.
std::optional<std::string> label_of(const std::vector<Json>& servers, std::string_view id) {
  for (const auto& s : servers) {
    if (!s.is_object()) continue;
    auto sid = s.find("id");
    // The type is checked before get_ref, which needs a string; a malformed entry is passed over
    // rather than ending the search.
    if (sid == s.end() || !sid->is_string() || sid->get_ref<const std::string&>() != id) continue;
    auto label = s.find("label");
    if (label != s.end() && label->is_string()) return label->get<std::string>();
    // The first entry with this id decides; a later duplicate is not consulted.
    return std::nullopt;
  }
  return std::nullopt;
}

// The error_code overload keeps a file system error from throwing; such an error, like a missing
// device directory, reads as no drafts.
bool drafts_file_exists() {
  auto dir = state::device_dir();
  if (!dir) return false;
  std::error_code ec;
  return fs::exists(*dir / "drafts.json", ec);
}

// Binary mode keeps the bytes unchanged, so the copy apply_merge sets aside matches device.json;
// an empty file gives an empty string.
std::expected<std::string, int> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errno ? errno : ENOENT);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected(EIO);
  return std::move(out).str();
}

}  // namespace

// Sorts the vaults into those that move and those only named in the preview. The vault is const
// here: planning changes nothing, so it can run for the preview and again for the apply.
MergePlan merge_plan(const state::UnlockedVault& v) {
  MergePlan plan;
  for (auto& row : sync::vault_rows(v)) {
    // Only owned vaults move. For any other role just the name is kept, and its items are never
    // read.
    if (v.session().role(row.id) != vault_core::Role::Owner) {
      plan.sharedWithMe.push_back(row.name);
      continue;
    }
    // A vault with a membership record is listed here and still moves like the others, so its name
    // appears in both wasShared and moves.
    if (v.session().membership(row.id)) plan.wasShared.push_back(row.name);
    MovedVault moved;
    for (auto& item : v.session().items(row.id)) {
      const Kind kind = item.resolved.item.kind;
      // These two kinds stay behind without being counted; unmovable covers only items of unknown
      // kind. A vault with three logins, one Prefs and one Unknown item gives three live items and
      // adds 1 to unmovable.
      if (kind == Kind::Prefs || kind == Kind::Audit) continue;
      if (kind == Kind::Unknown) {
        ++plan.unmovable;
        continue;
      }
      // An item without fields has nothing to copy, so it enters neither the lists nor the count.
      if (item.resolved.item.fields.empty()) continue;
      (item.resolved.deleted ? moved.deleted : moved.live).push_back(std::move(item));
    }
    // Moved out last, because the loop above still needs row.id. A vault with no items is kept too
    // and becomes an empty vault in the main account.
    moved.row = std::move(row);
    plan.moves.push_back(std::move(moved));
  }
  return plan;
}

// The numbers are sizes of the plan's lists, so items the plan left out do not show: two live and
// one deleted item give items 2, deleted 1.
Json move_rows(const std::vector<MovedVault>& moves) {
  Json rows = Json::array();
  for (const auto& m : moves) {
    rows.push_back({{"name", m.row.name}, {"items", m.live.size()}, {"deleted", m.deleted.size()}});
  }
  return rows;
}

// Merges two lists of the reply, "vaults" and "names". With Work and a deleted Home in the first,
// and Work and Bills in the second, the result is Bills, Work.
std::vector<std::string> main_vault_names(const Json& reply) {
  std::vector<std::string> names;
  if (!reply.is_object()) return names;
  if (auto vaults = reply.find("vaults"); vaults != reply.end() && vaults->is_array()) {
    for (const auto& e : *vaults) {
      if (!e.is_object()) continue;
      auto deleted = e.find("deleted");
      // Only an explicit boolean true hides a vault; a missing or oddly typed flag counts as live.
      if (deleted != e.end() && deleted->is_boolean() && deleted->get<bool>()) continue;
      auto name = e.find("name");
      if (name != e.end() && name->is_string()) names.push_back(name->get<std::string>());
    }
  }
  if (auto list = reply.find("names"); list != reply.end() && list->is_array()) {
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      auto name = e.find("name");
      if (name != e.end() && name->is_string()) names.push_back(name->get<std::string>());
    }
  }
  // unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Callers cannot tell a failed request from an empty list; both lead them to their fallback label,
// so a label problem never stops a preview.
std::vector<Json> agent_server_values() {
  auto reply = state::agent_call("GET", "/api/vault/servers", nullptr, 10);
  if (!reply || !reply->is_object()) return {};
  auto servers = reply->find("servers");
  if (servers == reply->end() || !servers->is_array()) return {};
  return std::vector<Json>(servers->begin(), servers->end());
}

// The result has the same length and order as ids, since an id without a label stands for itself.
std::vector<std::string> published_on_labels(const std::vector<std::string>& ids) {
  std::vector<std::string> labels;
  labels.reserve(ids.size());
  for (const auto& id : ids) labels.push_back(label_of(agent_server_values(), id).value_or(id));
  return labels;
}

// The id is returned as a string of its own, so nothing refers to the vault's record once
// with_unlocked has returned.
std::expected<std::string, std::string> current_account_id() {
  return state::with_unlocked(state::Activity::Unchanged, [](state::UnlockedVault& v) -> std::expected<std::string, std::string> {
    return v.session().account_public().accountId;
  });
}

// The plan built here serves only the counts and names and is then dropped. The apply makes a new
// one, so what is copied can differ from what was shown if items were saved in between.
std::expected<Json, std::string> merge_preview_object(std::string_view server, const Json& main_vaults) {
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    const MergePlan plan = merge_plan(v);
    Json answer = {{"server", std::string(server)},
                   {"serverLabel", label_of(agent_server_values(), server).value_or(std::string())},
                   {"mainVaults", main_vaults},
                   {"moves", move_rows(plan.moves)},
                   {"sharedWithMe", plan.sharedWithMe},
                   {"wasShared", plan.wasShared},
                   {"unmovable", plan.unmovable},
                   {"drafts", drafts_file_exists()},
                   {"publishedOn", published_on_labels(sync::servers_in_use(v))}};
    return answer;
  });
}

// The plan holds its items by value, so the copying can go on after the vault lock is released.
std::expected<MergePlan, std::string> locked_merge_plan() {
  return state::with_unlocked(state::Activity::Unchanged,
                              [](state::UnlockedVault& v) -> std::expected<MergePlan, std::string> { return merge_plan(v); });
}

std::expected<std::string, std::string> backup_before_joining(std::string_view main_account_id,
                                                              const vault_core::account::Keyset& main_keyset) {
  // The content comes from the open account that is being left, while the passphrase is derived
  // from the main account's keyset and id. Whoever holds the main account can therefore open it
  // without the old account's words.
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> std::expected<std::string, std::string> {
    const SecureString passphrase =
        vault_core::backup::auto_passphrase(main_keyset, vault_core::as_bytes(main_account_id));
    return account::write_sealed_backup(v, passphrase.view(), account::load_backup_settings().dir, account::joining_backup_file_name(state::now_ms()));
  });
}

// Checks run from cheap to costly, and the slot is filled only after all of them pass, so a failed
// preview leaves an earlier pending merge in place.
std::expected<Json, std::string> preview_merge(std::string_view server, SecureString kit_text,
                                               std::optional<SecureString> typed_key) {
  // Asked first, so that a locked vault ends the preview before a request goes out.
  auto own = current_account_id();
  if (!own) return std::unexpected(std::move(own.error()));
  auto state = state::agent_state(server, {std::numeric_limits<std::uint64_t>::max(), true}).read(state::kStateValues);
  if (!state) return std::unexpected(std::move(state.error()));
  std::optional<vault_core::AccountPublic> account = records::read_state_members(state->rest).account;
  if (!account) return std::unexpected(std::string(kMergeNoVaultOnServer));
  // Compared before the words are looked at, so a computer already on that account gets this
  // answer whatever was typed.
  if (account->accountId == *own) return std::unexpected(std::string(kMergeSameAccount));

  auto password = account::normalize_unlock_text(kit_text.view());
  if (!password) return std::unexpected(std::move(password.error()));
  auto key = account::secret_key_from_inputs(password->view(), typed_key);
  if (!key) return std::unexpected(std::move(key.error()));
  // Three outcomes are possible: an error, handled above; no key, when neither the kit text nor
  // the typed key supplies one; or a key. Only the second asks for the Secret Key.
  if (!*key) return std::unexpected(std::string(kMergeOlderKit));
  // This is the real test of the words: the account record from the server must open with them.
  // Every failure gives the same message.
  auto unlocked = vault_core::account::unlock(*account, password->view(), (*key)->bytes());
  if (!unlocked) return std::unexpected(std::string(kMergeWordsMismatch));

  // Built before the slot is touched, as it can still fail.
  auto preview = merge_preview_object(server, main_vault_names(state->rest));
  if (!preview) return std::unexpected(std::move(preview.error()));

  // The account is moved only now because unlock needed it above. The lifetime starts here, after
  // the server's answer and the opening, not when the words were typed.
  PendingMerge merge{std::string(server), std::move(*account), state::UnlockedKeys::of(unlocked->auk.view(), unlocked->keyset),
                     (*key)->display(), state::now_ms()};
  put_pending(std::move(merge));
  return preview;
}

// Calling it with nothing pending is harmless.
void cancel_pending_merge() { put_pending(std::nullopt); }

std::optional<std::uint64_t> pending_merge_created_at() {
  std::lock_guard lock(merge_slot().mutex);
  if (!merge_slot().pending) return std::nullopt;
  return merge_slot().pending->createdAt;
}

// Reads the clock here so that the variant below can be driven with a chosen time.
std::expected<PendingMerge, std::string> take_pending_merge() { return take_pending_merge_at(state::now_ms()); }

std::expected<PendingMerge, std::string> take_pending_merge_at(std::uint64_t now) {
  std::optional<PendingMerge> taken;
  {
    std::lock_guard lock(merge_slot().mutex);
    // The slot is emptied before the age is checked, so a merge can be taken once only, and one
    // that is too old is gone as well: the next call answers kMergeStartAgain.
    taken.swap(merge_slot().pending);
  }
  if (!taken) return std::unexpected(std::string(kMergeStartAgain));
  // The limit itself still passes: created at 1,000,000, a merge is accepted at 1,600,000 and
  // refused at 1,600,001. Adding to createdAt, rather than subtracting it from now, avoids
  // unsigned wraparound when the clock was set back.
  if (now != 0 && taken->createdAt + kMergeLifetimeMs < now) return std::unexpected(std::string(kMergeTooLate));
  return std::move(*taken);
}

// Meant for failures before device.json is touched, since the text promises that nothing changed.
std::string discard_new_device_key(std::string_view device_id, std::string_view message) {
  // Cleanup after the failure the answer names; its own failure is only logged.
  if (auto gone = vault_native::EnclaveKey::delete_key(state::device_sign_key_name(device_id)); !gone) {
    state::log_line("[vault] the new device's key stays in the key store: " + gone.error().text());
  }
  return "Nothing changed on this Mac: " + std::string(message);
}

void revoke_new_device(state::UnlockedVault& v, std::string_view server) {
  const vault_core::DeviceRecord* held = v.session().own_device(v.device().deviceId);
  // Without a record of its own device in the session there is nothing to revoke.
  if (!held) return;
  // The session's record is const, so a copy is revoked and sent; the session itself keeps the
  // unrevoked one.
  vault_core::DeviceRecord record = *held;
  record.revoke(v.session().account_keyset(), state::now_ms(),
                account::device_last_counters(v.session(), record.deviceId, vault_core::session::session_vault_ids(v.session())));
  const Json frame{{"type", "vault_device_put"}, {"device", records::device_record_to_value(record)}};
  (void)state::agent_server_request(server, frame);
}

// The order is what keeps a failure harmless: backup, enrolment and copying come first, and the
// old device file stays in force until save_device_file. The merge is taken by value, so its keys
// go when this returns, and a retry needs a new preview.
std::expected<Json, std::string> apply_merge(PendingMerge merge) {
  auto loaded = state::load_device_file();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(std::string(kMergeNotSetUp));
  // Kept to the end, because it names the old device's keys and the old account that are removed
  // after the new file is written.
  const records::DeviceFile old_file = std::move(**loaded);
  const std::string main_id = merge.account.accountId;

  // Comes before a device key exists or the server hears of this computer, so its failure leaves
  // nothing to undo.
  auto backup = backup_before_joining(main_id, merge.keys.keyset());
  if (!backup) return std::unexpected("Nothing changed: the backup could not be written first (" + backup.error() + ").");

  auto device = account::enrol_this_computer(merge.keys.keyset(), merge.keys.auk.view(), main_id);
  if (!device) return std::unexpected(std::move(device.error()));
  // Copied out now, as the device is moved into the file below while later failures still need the
  // id.
  const std::string device_id = device->deviceId;

  const Json frame = {{"type", "vault_device_put"}, {"device", records::device_record_to_value(device->record)}};
  // The server must take the new device first. On refusal it is enough to drop the local key.
  if (auto sent = state::agent_server_send(merge.server, frame); !sent) {
    return std::unexpected(discard_new_device_key(device_id, sent.error().text));
  }

  records::DeviceFile file = account::enrolled_device_file(std::move(*device), merge.account, merge.server);
  // Opening and filling the new record would write its device file over this
  // computer's; it is written once, after the old one is set aside.
  std::optional<state::HeldDeviceFile> held(std::in_place);
  // Opens the main account as a second record beside the installed one, which stays available to
  // other commands until the end.
  auto opened = account::open_unlocked_vault(file, merge.keys.keyset(), vault_core::SecureBytes(merge.keys.auk.view()));
  if (!opened) return std::unexpected(discard_new_device_key(device_id, opened.error()));
  state::UnlockedVault& fresh = *opened;

  // Joins two sources of failure, a locked vault and a failed copy, so that one branch undoes
  // both. The plan is made afresh here.
  auto copied = [&]() -> std::expected<std::uint64_t, std::string> {
    auto plan = locked_merge_plan();
    if (!plan) return std::unexpected(std::move(plan.error()));
    return copy_vaults_to_main(fresh, *plan);
  }();
  if (!copied) {
    // The server already has the device's record by now, so deleting the local key alone would
    // leave an active device listed there.
    revoke_new_device(fresh, merge.server);
    return std::unexpected(discard_new_device_key(
        device_id, "the copy failed (" + copied.error() + "). Your vault on this Mac is as it was; a backup is at " +
                        *backup + "."));
  }
  held.reset();

  // The file was made before the copy. Without these three members it would name the main account
  // but lack the keys, counters and details of the vaults just created.
  file.grants = fresh.device().grants;
  file.counters = fresh.device().counters;
  file.metas = fresh.device().metas;

  Json touch_id_error = nullptr;
  // A failure here does not stop the joining; it is reported in touchId and touchIdError.
  const auto owner = state::enable_owner_unlock(file, merge.keys.auk.view());
  if (!owner) touch_id_error = owner.error();

  auto dir = state::device_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  // From here until the new record is installed, the old one (still open for
  // other commands) writes no device file over the new one.
  state::DeviceFileHandover handover(file.deviceId);
  {
    // The old file is copied, not renamed, so device.json stays in place until the new one is
    // written.
    auto bytes = read_whole(*dir / "device.json");
    if (!bytes) return std::unexpected("Could not set the old device file aside: " + state::errno_text(bytes.error()));
    // The time in the name keeps an earlier set-aside file from being replaced.
    const fs::path aside = *dir / ("device.json.replaced-" + std::to_string(state::now_ms()));
    if (auto written = state::write_file_atomic(aside, *bytes); !written) {
      return std::unexpected("Could not set the old device file aside: " + written.error());
    }
  }
  // Without the Secret Key in the keyring the next unlock could not open the
  // account, so it is kept before the device file names that account.
  if (auto kept = account::keep_secret_key(main_id, merge.secretKey.view()); !kept) return std::unexpected(std::move(kept.error()));
  // This write decides which account the computer belongs to. Failures below it are logged or
  // ignored, never returned.
  if (auto saved = state::save_device_file(file); !saved) return std::unexpected(std::move(saved.error()));

  // Past this point the new account is this computer's; what follows only tidies up.
  {
    // Drafts may not exist, so the result does not matter.
    std::error_code ignored;
    fs::remove(*dir / "drafts.json", ignored);
  }
  // The names come from old_file; file already carries the new device's id. One key that cannot be
  // deleted does not keep the others.
  for (const auto& name : {state::device_sign_key_name(old_file.deviceId), state::older_unlock_key_name(old_file.deviceId),
                           state::owner_unlock_key_name(old_file.deviceId)}) {
    if (auto gone = vault_native::EnclaveKey::delete_key(name); !gone) {
      state::log_line("[vault] the old device's key " + name + " stays in the key store: " + gone.error().text());
    }
  }
  // Left until now because the old account would need this key if an earlier step had failed.
  if (auto gone = vault_native::platform::secret_delete(account::kSecretKeyService, old_file.account.accountId); !gone) {
    state::log_line("[vault] the old account's Secret Key stays in the keyring: " + gone.error().text());
  }

  // Gives the open record the same content that was just saved, including what was added after it
  // was opened.
  fresh.adopt_device_file(std::move(file));
  state::lock_vault();  // the old account's record and card token go first
  state::install_unlocked_vault(std::move(fresh));

  // The backup path is made valid UTF-8 because JSON text cannot carry other bytes. copied counts
  // deleted items too.
  return Json{{"copied", *copied},
              {"backup", vault_core::utf8::lossy(*backup)},
              {"touchId", owner.has_value()},
              {"touchIdError", touch_id_error}};
}

}  // namespace vault::linking
