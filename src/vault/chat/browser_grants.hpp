#pragma once
// Browser sessions the person approved for an AI chat: for a set of sites and
// action kinds, until they expire or are revoked. Held in memory only.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records/json.hpp"
#include "vault_native/peer.hpp"

namespace vault::chat {

// One approved session.
struct BrowserGrant {
  std::optional<std::uint64_t> until;  // ms since the epoch; none: until revoked
  std::string id;
  std::string chatId;
  std::string chat;
  std::vector<std::string> sites;    // base domains
  std::vector<std::string> actions;  // capabilities
  std::string last;
  std::vector<std::uint64_t> recentUses;  // ms, the last 60 s
  std::uint64_t at = 0;
  std::uint32_t uses = 0;
};

inline constexpr std::array<std::string_view, 5> kGrantActions = {"fill", "keys", "cards", "create", "new_cards"};
// Uses allowed per session within 60 s.
inline constexpr std::size_t kGrantUsesPerMinute = 60;

// The clock of sessions, the browser relay and its quiet messages: ms since
// the epoch (0 before it). Tests put their own in place.
std::uint64_t browser_now_ms();
void set_browser_clock(std::function<std::uint64_t()> clock);

// The capability a request action needs; none for "session" and unknown names.
std::optional<std::string_view> grant_capability(std::string_view action);

// Drops sessions whose end has come.
void prune_browser_grants();
// Prunes, then whether any session remains.
bool has_browser_grants();
// The id of the first session of the chat that covers the capability and the
// site and was used fewer than 60 times in the last 60 s.
std::optional<std::string> find_session_grant(std::string_view chat_id, std::string_view capability,
                                              std::string_view site);
// Counts one use of the session with that id; `text` says what it did.
void record_grant_use(std::string_view id, std::string_view text);
// Only the known capabilities, in order.
std::vector<std::string> retain_known_grant_actions(const std::vector<std::string>& actions);
// Replaces the chat's session with `grant`, appended at the end.
void approve_browser_grant(BrowserGrant grant);
// Removes every session with that id.
void remove_browser_grant(std::string_view id);
// Copies of the sessions, in order of approval.
std::vector<BrowserGrant> browser_grants_snapshot();
// The chat id of every session, in order.
std::vector<std::string> browser_grant_chats();
// One row per session: id, chatId, chat, sites, actions, until, at, uses, last.
Json browser_grant_rows(const std::vector<BrowserGrant>& grants);

// The login session's dictionary ("CGSSessionScreenIsLocked",
// "kCGSSessionOnConsoleKey"), none when it cannot be read. The app puts the
// desktop's reader in place; without one the session reads as none.
using SessionDictionarySource = std::function<std::optional<vault_native::Dictionary>()>;
void set_session_dictionary_source(SessionDictionarySource source);
std::optional<vault_native::Dictionary> current_session_dictionary();
inline constexpr std::string_view kScreenLockedKey = "CGSSessionScreenIsLocked";
inline constexpr std::string_view kOnConsoleKey = "kCGSSessionOnConsoleKey";
// True when no dictionary comes back, the screen is locked, or the session
// is not on the console.
bool session_screen_locked(const std::optional<vault_native::Dictionary>& dictionary);

// Body of vault_grants: prunes, then {grants, screenLocked}.
Json browser_grants_view();
// Body of vault_grant_revoke: removes the session, then tells the agent the
// chats that remain, quiet for 60 s.
void revoke_browser_grant(std::string_view id);

// Tests: no sessions, the wall clock, no session reader.
void reset_browser_grants_for_tests();

}  // namespace vault::chat
