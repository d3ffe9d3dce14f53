#pragma once
// The browser extension's requests, fetched from the agent by a long poll and
// run on a bounded pool of workers; each gets exactly one reply. A state
// reporter tells the agent whether the vault is locked.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "vault/records/json.hpp"

namespace vault::extension {

inline constexpr std::size_t kExtensionWorkers = 16;
inline constexpr std::string_view kUnknownExtensionRequest = "Telvar Vault does not know that request.";

// Runs the request's operation and posts its reply.
void handle_extension_request(Json request);
// The operation's answer or error text (no reply posted); its arguments are
// read once into the operation's record (records/ext_args.hpp).
std::expected<Json, std::string> run_extension_op(const std::string& op, Json args);

// Hands the request to a worker; at most kExtensionWorkers run at once, the
// rest wait in order.
void submit_extension_request(Json request);

// "locked" or "unlocked", read under the vault-state lock.
std::string extension_lock_state();
// One cycle of the reporter: posts the state when it differs from `last`;
// answers the new last accepted state.
std::string report_extension_state_once(const std::string& last);
// One poll: false when the agent call failed.
bool poll_extension_once();

// Starts the reporter and the poller (detached, for the life of the process).
void start_extension_threads();
void register_extension_relay();

}  // namespace vault::extension
