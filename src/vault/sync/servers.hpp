#pragma once
// The servers the agent knows, and the one this computer works with.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records/json.hpp"

namespace vault::sync {

inline constexpr std::string_view kNoServer = "This computer is not connected to any Telvar server yet.";

// One server the agent knows.
struct ServerInfo {
  std::string id;
  std::string url;
  std::string label;
  bool connected = false;
  bool operator==(const ServerInfo&) const = default;
};

std::optional<ServerInfo> server_info_from_value(const Json& value);
std::vector<ServerInfo> read_server_entries(const Json& entries);
// The agent's server list; empty on any failure.
std::vector<ServerInfo> agent_servers();

// A value of 1 to 120 bytes replaces selectedServer; others are ignored.
void set_server_override(std::string_view value);
// The server the person chose, kept as it is.
void select_server(std::string server_id);
// selectedServer, else the agent's first connected server (else its first),
// stored as selectedServer.
std::expected<std::string, std::string> current_server_id();

}  // namespace vault::sync
