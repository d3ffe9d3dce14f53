#include "vault/account/refresh.hpp"

#include <optional>

#include "vault/account/devices.hpp"
#include "vault/account/open.hpp"
#include "vault/account/verified_file.hpp"
#include "vault/state/agent.hpp"
#include "vault/sync/place_sync.hpp"
#include "vault/sync/withheld_epochs.hpp"
#include "vault/state/state.hpp"

namespace vault::account {
namespace {

Json locked_answer() { return Json{{"locked", true}}; }

Json member_or_null(const Json& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  return it == reply.end() ? Json(nullptr) : *it;
}

// The installed record is the one a state was fetched for: same server,
// account and device.
bool same_record(const state::UnlockedVault& v, std::string_view server, std::string_view account, std::string_view device) {
  return v.server_id() == server && v.device().account.accountId == account && v.device().deviceId == device;
}

using Answer = std::expected<Json, std::string>;

// One pull, or none when another record was installed while the agent was
// asked (its state then goes to no record).
std::optional<Answer> refresh_once() {
  std::string server;
  std::uint64_t since = 0;
  std::string account;
  std::string device;
  {
    auto guard = state::lock_vault_state();
    if (!guard->unlocked) return locked_answer();
    server = guard->unlocked->server_id();
    since = guard->unlocked->seenSeq;
    account = guard->unlocked->device().account.accountId;
    device = guard->unlocked->device().deviceId;
  }

  auto streamed = state::agent_state(server, {since, false}).read();
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  const Json& reply = streamed->rest;

  if (server != state::kLocalPlace) {
    if (auto id = records::read_state_members(reply).account_id; id && *id != account) {
      std::optional<state::UnlockedVault> dropped;
      auto guard = state::lock_vault_state();
      if (guard->unlocked && !same_record(*guard->unlocked, server, account, device)) return std::nullopt;
      dropped = state::lock_vault(*guard, std::string(kResetFromAnotherDevice));
      return locked_answer();
    }
  }

  // Read before the reply moves into the session.
  const bool local = server == state::kLocalPlace;
  Json answer{{"locked", false},
              {"localOnly", local},
              {"connected", local ? Json(false) : member_or_null(reply, "connected")},
              {"lastSyncAt", member_or_null(reply, "lastSyncAt")},
              {"lastError", member_or_null(reply, "lastError")},
              {"outbox", streamed->outbox.size()}};
  {
    auto guard = state::lock_vault_state();
    if (!guard->unlocked) return locked_answer();
    auto& v = *guard->unlocked;
    if (!same_record(v, server, account, device)) return std::nullopt;
    // The other places are read and pushed to with the lock released, as a
    // save's pushes are; a lock or another record meanwhile starts it over.
    state::state_lock::ReleasableScope scope(v);
    try {
      const bool resend = state_lacks_device(reply, account, device);
      const std::uint64_t checked = v.session().signature_checks().checked;
      ingest_agent_state(v, std::move(*streamed));
      answer["deviceRecordWaiting"] = resend && !resend_device_record(v);
      sync::read_place_copies(v, false);
      sync::push_to_places(v);
      sync::reseal_under_granted_epoch(v);
      if (v.session().signature_checks().checked != checked) keep_verified_signatures(v);
    } catch (const state::VaultLockedMeanwhile&) {
      return std::nullopt;
    }
  }
  // A due automatic backup (the app registers it); its result is not reported.
  state::run_after_install_step(state::AfterInstall::AutoBackup);
  return answer;
}

}  // namespace

std::expected<Json, std::string> refresh_vault() {
  // The refresh starts over for a record installed while the agent was asked.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto answer = refresh_once()) return std::move(*answer);
  }
  return std::unexpected(std::string("The vault changed while it was refreshed. Try again."));
}

}  // namespace vault::account
