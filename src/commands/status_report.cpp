// Vault status.
#include "commands/status_report.hpp"

#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "vault/account/devices.hpp"
#include "vault/chat/relay_requests.hpp"
#include "vault/state/agent.hpp"
#include "vault/state/data_dirs.hpp"
#include "vault/state/device_key.hpp"
#include "vault/state/device_store.hpp"
#include "vault/state/state.hpp"
#include "vault/sync/servers.hpp"
#include "vault_native/enclave.hpp"
#include "vault_native/keychain.hpp"

namespace app::commands {

using vault::Json;

namespace {

// Gathers one JSON object describing the vault on this computer. It asks the agent for its servers
// first, and an unreachable agent or a disabled service ends the report early with the
// "agent-missing" phase, which is an ordinary answer and not an error. Otherwise it loads the
// device file, reads the home server's state if there is one, takes a glance at the lock state and
// merges the three. Fields that depend on a device or a state turn false or null when that source
// is absent.
Json agent_missing(std::string error) {
  return Json{{"phase", "agent-missing"}, {"error", std::move(error)}, {"platform", vault::state::kPlatformName}};
}

// Tries the data-protection lookup first and then the other one. A lookup that fails counts as not
// found, so an error in the first still lets the second decide.
bool secret_key_on_device(std::string_view account) {
  for (bool data_protection : {true, false}) {
    auto found = vault_native::secret_exists(vault::account::kSecretKeyService, account, data_protection);
    if (found && *found) return true;
  }
  return false;
}

// drafts.json is looked up without creating any folder.
bool drafts_waiting() {
  auto base = vault::state::app_support_dir();
  if (!base) return false;
  std::error_code ec;
  // With the error_code overload a failed check reads as "no drafts" and does not throw out of the
  // status report.
  return std::filesystem::exists(*base / "vault" / "mac" / "drafts.json", ec);
}

}  // namespace

std::optional<std::uint64_t> state_last_sync_at(const Json& state) {
  if (!state.is_object()) return std::nullopt;
  auto it = state.find("lastSyncAt");
  if (it == state.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned numbers are returned directly, so values above the signed 64-bit maximum survive.
  // Signed ones pass only from 0 up: 5 gives 5, while -1 gives nothing, as does 1.5, which is no
  // integer.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto n = it->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::optional<std::string> state_last_error(const Json& state) {
  if (!state.is_object()) return std::nullopt;
  auto it = state.find("lastError");
  if (it == state.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<Json, std::string> status_report() {
  const auto caps = vault::state::enclave_capabilities();
  auto servers = vault::state::agent_call("GET", "/api/vault/servers", nullptr, 10);
  if (!servers) return agent_missing(servers.error());
  // Only a JSON true enables the service: a missing key yields null and the text "true" is another
  // type, and both compare unequal. The object check comes first because value() works on objects
  // only.
  if (!servers->is_object() || servers->value("enabled", Json()) != Json(true)) {
    return agent_missing(std::string(kVaultServiceOff));
  }
  auto file = vault::state::load_device_file();
  if (!file) return std::unexpected(file.error());
  const auto& device = *file;

  Json server = nullptr;
  std::optional<Json> state;
  std::optional<std::string> state_account;
  // Three cases: with no device the current server id is shown if there is one; a device with a
  // home server shows that one; a device without one leaves server null and sets localOnly below.
  if (!device) {
    if (auto id = vault::sync::current_server_id()) server = *id;
  } else if (device->homeServer) {
    server = *device->homeServer;
    if (auto read = vault::state::agent_state(*device->homeServer, {std::numeric_limits<std::uint64_t>::max(), false}).read(vault::state::kStateValues)) {
      // The account id must be read before the next line moves the state out of the result. If the
      // read failed, both stay unset and the fields built from them come out false.
      state_account = vault::records::read_state_members(read->rest).account_id;
      state = std::move(read->rest);
    }
  }

  // Asked before the lock is taken: it may answer unreadable requests.
  const std::size_t fills_waiting = vault::chat::agent_fill_requests().size();
  const vault::state::StateGlance glance = vault::state::glance_at_state();
  const bool set_up = device.has_value();
  const Json empty_state = Json::object();
  // A state that was not read, or is not an object, reads as an empty object. The named
  // empty_state keeps the reference valid for the rest of the function.
  const Json& st = state && state->is_object() ? *state : empty_state;
  const bool connected = st.value("connected", Json()) == Json(true);
  std::size_t outbox = 0;
  if (auto it = st.find("outbox"); it != st.end() && it->is_array()) outbox = it->size();
  auto last_sync = state_last_sync_at(st);
  auto last_error = state_last_error(st);

  Json out = Json::object();
  // The device decides first, so glance.unlocked counts only once an account is set up.
  out["phase"] = !set_up ? "no-account" : (glance.unlocked ? "unlocked" : "locked");
  out["platform"] = vault::state::kPlatformName;
  if (auto it = servers->find("servers"); it != servers->end()) {
    out["servers"] = *it;
  } else {
    out["servers"] = nullptr;
  }
  out["server"] = server;
  out["localOnly"] = set_up && !device->homeServer;
  out["connected"] = connected;
  out["lastSyncAt"] = last_sync ? Json(*last_sync) : Json(nullptr);
  out["lastError"] = last_error ? Json(*last_error) : Json(nullptr);
  out["outbox"] = outbox;
  // Needs both ids: a device of acct-1 beside a state of acct-2 gives true, while a state without
  // an account gives false here and is reported by the next field.
  out["serverAccountMismatch"] = set_up && state_account && *state_account != device->account.accountId;
  out["serverHasNoAccount"] = set_up && device->homeServer && state && !state_account && connected;
  // A home server without this computer's record refuses what it saves.
  out["deviceRecordWaiting"] =
      set_up && device->homeServer && state && vault::account::state_lacks_device(*state, device->account.accountId, device->deviceId);
  out["touchIdAvailable"] = caps.can_keep;
  out["secureEnclave"] = caps.can_make;
  out["touchIdOn"] = set_up && device->touchId.has_value() && caps.can_keep;
  if (set_up) {
    // Owner unlock is offered only where owner keys can be kept (the key
    // service); device.json keeps the choice, so the recovery words turn it
    // on again once they can.
    out["unlockMode"] = device->unlock == vault::records::UnlockMode::Owner && caps.can_keep ? "owner" : "password";
    out["deviceKey"] = device->key.kind == vault::records::KeyForm::Kind::Enclave ? "secure-enclave" : "software";
  } else {
    out["unlockMode"] = nullptr;
    out["deviceKey"] = nullptr;
  }
  // The set_up test has to come first, since device is empty without it and must not be
  // dereferenced.
  out["secretKeyOnDevice"] = set_up && secret_key_on_device(device->account.accountId);
  out["lockedBecause"] = glance.lockedBecause ? Json(*glance.lockedBecause) : Json(nullptr);
  // What this computer refused of what servers served, and why.
  Json refused = Json::array();
  for (const auto& line : glance.refusals) refused.push_back(line);
  out["refused"] = std::move(refused);
  out["fillsWaiting"] = fills_waiting;
  out["draftsWaiting"] = drafts_waiting();
  return out;
}

}  // namespace app::commands
