/*
 * Reads server entries from the agent's JSON and keeps the id of the one in use in selectedServer,
 * in the vault state behind lock_vault_state. set_server_override and select_server write that id;
 * current_server_id returns it, or asks the agent once and stores the choice for later calls.
 */
#include "vault/sync/servers.hpp"

#include "vault/state/agent.hpp"
#include "vault/state/state.hpp"

namespace vault::sync {

// Only a text "id" is required. {"id": "s1", "connected": "yes"} gives s1 with empty url and label
// and connected false, because a value of the wrong type counts as missing.
std::optional<ServerInfo> server_info_from_value(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  auto text = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto connected = value.find("connected");
  return ServerInfo{id->get<std::string>(), text("url"), text("label"),
                    connected != value.end() && connected->is_boolean() && connected->get<bool>()};
}

std::vector<ServerInfo> read_server_entries(const Json& entries) {
  std::vector<ServerInfo> out;
  if (!entries.is_array()) return out;
  for (const auto& entry : entries) {
    if (auto info = server_info_from_value(entry)) out.push_back(std::move(*info));
  }
  return out;
}

std::vector<ServerInfo> agent_servers() {
  std::vector<ServerInfo> out;
  for (const auto& entry : state::agent_list_values("/api/vault/servers", "servers")) {
    if (auto info = server_info_from_value(entry)) out.push_back(std::move(*info));
  }
  return out;
}

void set_server_override(std::string_view value) {
  if (value.empty() || value.size() > 120) return;
  auto guard = state::lock_vault_state();
  guard->selectedServer = std::string(value);
}

void select_server(std::string server_id) {
  auto guard = state::lock_vault_state();
  guard->selectedServer = std::move(server_id);
}

std::expected<std::string, std::string> current_server_id() {
  {
    // The inner block releases the lock before the agent is called, so other users of the state do
    // not wait for its answer.
    auto guard = state::lock_vault_state();
    if (guard->selectedServer) return *guard->selectedServer;
  }
  auto answer = state::agent_call("GET", "/api/vault/servers", nullptr, 10);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json* chosen = nullptr;
  if (answer->is_object()) {
    auto it = answer->find("servers");
    if (it != answer->end() && it->is_array() && !it->empty()) {
      for (const auto& entry : *it) {
        if (entry.is_object()) {
          auto c = entry.find("connected");
          if (c != entry.end() && c->is_boolean() && c->get<bool>()) {
            chosen = &entry;
            break;
          }
        }
      }
      // Reached when no entry says connected: true. An unconnected s1 before a connected s2 yields
      // s2; with neither connected, s1 is taken.
      if (!chosen) chosen = &it->front();
    }
  }
  // The fallback entry was not checked in the loop, so its shape is tested here; without a text id
  // the answer is kNoServer and nothing is stored.
  if (chosen && chosen->is_object()) {
    auto id = chosen->find("id");
    if (id != chosen->end() && id->is_string()) {
      std::string value = id->get<std::string>();
      auto guard = state::lock_vault_state();
      guard->selectedServer = value;
      return value;
    }
  }
  return std::unexpected(std::string(kNoServer));
}

}  // namespace vault::sync
