#pragma once
// The agent log: what AI chats and browser sessions used, kept in the
// settings (newest last, at most 200), and for an entry of a shared vault also
// an audit record the other members see.
#include <cstddef>
#include <string_view>

#include "vault/records/relay.hpp"
#include "vault/state/state.hpp"

namespace vault::chat {

inline constexpr std::size_t kAgentLogLimit = 200;

// Appends {"at", "chatId", "chat", "site", "field", "app", "vault", "item",
// "title", "device"} for `request`. Never fails: a settings save failure is
// logged, audit failures are silent. The caller holds the vault lock.
void record_agent_use(state::UnlockedVault& v, const records::FillReq& request, std::string_view vault,
                      std::string_view item, std::string_view title, std::string_view description);

}  // namespace vault::chat
