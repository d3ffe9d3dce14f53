#pragma once
// App fills for AI chats: the approvals remembered per chat for 15 minutes,
// approving and declining a request, the access summary and the list of
// waiting requests; and the captured-login view and save.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records/json.hpp"
#include "vault/state/app_error.hpp"
#include "vault/records/relay.hpp"
#include "vault/chat/relay_save.hpp"
#include "vault/state/state.hpp"
#include "vault_native/clipboard.hpp"

namespace vault::chat {

inline constexpr std::uint64_t kAgentApprovalMs = 900'000;
inline constexpr std::string_view kPersonDeclined = "The person said no in Telvar Vault. Do not ask again in this turn.";

struct AgentApproval {
  std::string chat;  // the chat's title at approval
  std::string vault;
  std::string item;
  std::uint64_t until = 0;  // ms since the Unix epoch
  bool operator==(const AgentApproval&) const = default;
};
using AgentChatMap = std::map<std::string, std::vector<AgentApproval>, std::less<>>;

// AgentChats: in memory only, survives locking. Each call holds its lock for
// the one step.
void prune_agent_chats(std::uint64_t now);
bool approval_listed(const std::vector<AgentApproval>& approvals, std::string_view vault, std::string_view item);
void remember_agent_approval(std::string_view chat_id, AgentApproval approval);
void revoke_agent_chat(std::string_view chat_id);
AgentChatMap agent_chats_snapshot();
// Tests: forget every approval.
void clear_agent_chats_for_tests();

// The app text, trimmed and lower-cased, equals the front app's name or
// bundle id, lower-cased. An empty app text matches nothing.
bool front_app_matches(const vault_native::App& front, std::string_view app);

// The chat title as it goes into the owner-check reason: control characters
// and line breaks removed, white space runs made one space, double quotes made
// single ones, at most 80 characters.
std::string reason_chat_title(std::string_view title);

// Body of vault_fill_approve.
std::expected<void, state::AppError> approve_app_fill(std::string_view request_id, std::string_view vault,
                                                      std::string_view item, bool confirmed_twice, bool allow);
// Body of vault_fill_decline: tells the agent no, without looking the request up.
std::expected<void, std::string> decline_fill_request(std::string_view request_id);

// Body of vault_agent_access: {"allowed", "recent", "canFill"}.
Json agent_access_summary();
Json next_grant_row(std::string_view chat_id, const AgentApproval& approval);

// The row of a browser request in the request list. The relay registers a
// maker that is called for each browser request before the vault lock is
// taken (it may ask the browser) and answers the builder run under the lock.
using BrowserRowBuilder = std::function<Json(const state::UnlockedVault&)>;
using BrowserRequestView = std::function<BrowserRowBuilder(const records::FillReq&)>;
void set_browser_request_view(BrowserRequestView view);

// Body of vault_fill_requests: {"requests": rows} or "The vault is locked."
// (an empty list needs no vault).
std::expected<Json, std::string> list_fill_requests();
// Rows of the requests; `browser_rows` holds the builders of browser requests
// by request id.
std::vector<Json> fill_request_rows(const std::vector<records::FillReq>& requests,
                                    const std::map<std::string, BrowserRowBuilder, std::less<>>& browser_rows,
                                    const state::UnlockedVault& v, const AgentChatMap& chats);

// Steps under the vault lock.
struct FillChoice {
  std::string title;
  bool shared = false;
  bool candidate = false;
};
std::expected<FillChoice, std::string> check_fill_choice(const records::FillReq& request, std::string_view vault,
                                                         std::string_view item);
std::expected<vault_core::SecureString, std::string> read_fill_value(std::string_view vault, std::string_view item,
                                                                     std::string_view field);
std::expected<void, std::string> log_approved_fill(const records::FillReq& request, std::string_view vault,
                                                   std::string_view item, std::string_view title);
std::expected<std::vector<Json>, std::string> read_agent_log();

// Captured logins. Rows of captures not yet saved; the ids of those saved
// unchanged already go to `done`.
std::expected<std::vector<Json>, std::string> captures_view(const std::vector<records::Capture>& captures,
                                                            std::vector<std::string>& done);
std::expected<SavedLogin, std::string> save_capture(const records::Capture& capture, std::string_view vault,
                                                    const std::optional<std::string>& item);

// Command bodies: {"captures": rows} (telling the agent about captures that
// need nothing), {"saved", "updated"} after capture-done, and the dismissal.
std::expected<Json, std::string> captured_logins_view();
std::expected<Json, std::string> save_captured_login(std::string_view id, std::string_view vault,
                                                     const std::optional<std::string>& item);
std::expected<void, std::string> dismiss_captured_login(std::string_view id);

}  // namespace vault::chat
