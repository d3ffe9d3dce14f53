#pragma once
// Linking a new computer to the account without the Emergency Kit: the new
// computer publishes a one-time key through a server both use, the other
// computer seals the account's keys to it, and the new one opens the answer.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records/json.hpp"
#include "vault/state/app_error.hpp"
#include "vault_core/link.hpp"

namespace vault::linking {

inline constexpr std::uint64_t kLinkLifetimeMs = 600000;

inline constexpr std::string_view kLinkNeedsServer =
    "Adding this Mac from another one needs a Telvar server both Macs use. Connect this Mac to it first.";
inline constexpr std::string_view kLinkNeedsNewer =
    "Linking needs a newer Telvar on this Mac and on the server. Use your Emergency Kit instead.";
inline constexpr std::string_view kNoLinkWaiting = "No link is waiting. Start again.";
inline constexpr std::string_view kLinkExpired = "The link expired. Start again.";
inline constexpr std::string_view kLinkNoAccount = "This server has no vault for you.";
inline constexpr std::string_view kLinkAnswerClosed = "The answer did not open. Start again on this Mac.";
inline constexpr std::string_view kLinkBadKey = "The answer is not a valid key.";
inline constexpr std::string_view kLinkWrongKey = "The other Mac sent a key that does not open this account.";
inline constexpr std::string_view kApproveNeedsServer =
    "Adding a Mac needs a vault kept on a Telvar server. Choose Sync & sharing on a vault first.";
inline constexpr std::string_view kRequestExpired = "That request expired. Start again on the new Mac.";
inline constexpr std::string_view kRequestChanged =
    "The request changed after its words were shown. Start again on the new Mac.";
inline constexpr std::string_view kDeclineNeedsServer = "There is no Telvar server to answer on.";
inline constexpr std::string_view kAddMacReason = "add a new Mac to your vault";

// {"type": "vault_link", "action": action} plus the members of `members`
// (ignored when it is not an object).
Json link_frame(std::string_view action, const Json& members);
// The "newer Telvar" sentence for servers that do not know linking.
std::string link_error_text(state::AppError text);
std::string link_error_text(const std::string&) = delete;  // a text alone has lost its code

// New computer: {"linkId", "words", "qr", "expiresAt"}.
std::expected<Json, std::string> start_device_link();
inline constexpr std::string_view kLinkConfirmWrong =
    "These are not the words your other Mac shows. Check them there and type them again.";

// {"done": false}; once an answer came, {"done": false, "answered": true,
// "account": {"accountId", "name", "fingerprint"}} until `confirm` holds the
// words the approving computer shows for it; then {"done": true, "touchId",
// "touchIdError"} once joined. Nothing is installed before the words match.
std::expected<Json, std::string> poll_device_link(const std::optional<std::string>& confirm = std::nullopt);
// Forgets the pending link and asks its server to drop it.
void cancel_device_link();

// Approving computer: the still valid requests listed on the server.
std::vector<vault_core::LinkRequest> fetch_link_requests(std::string_view server_id);
// {"requests": [{"linkId", "label", "platform", "at", "words", "check", "confirm"}]}:
// "confirm" the words the person types on the new computer once approved.
std::expected<Json, std::string> link_requests_view();
std::expected<void, state::AppError> approve_device_link(std::string_view link_id, std::string_view check);
std::expected<void, std::string> decline_device_link(std::string_view link_id);

inline constexpr std::string_view kNoSecretKeyToLink =
    "This Mac does not have your Secret Key. Lock and unlock with your Emergency Kit once, then try again.";
// Seals the account id, unlock key and Secret Key to the request's key and
// sends the answer through the server, all under the vault lock.
std::expected<void, std::string> seal_link_answer(const vault_core::LinkRequest& request, std::string_view server_id,
                                                  std::string_view link_id);

// Empties the pending link (tests run several links in one process).
void reset_pending_link_for_tests();
// Moves the pending link's creation time back by `ms` (expiry tests).
void age_pending_link_for_tests(std::uint64_t ms);

}  // namespace vault::linking
