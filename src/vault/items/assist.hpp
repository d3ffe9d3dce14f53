#pragma once
// The merge-suggestion assistant: a prompt made of the chosen entries'
// metadata only, sent to the server's model, and its answer read back as the
// entry to keep and the entry whose value wins for each field.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records/json.hpp"
#include "vault/state/state.hpp"

namespace vault::items {

inline constexpr std::string_view kAssistInstruction =
    "You help merge duplicate entries in a password manager. You see only metadata: titles, usernames, websites, "
    "dates, which fields each entry has, and whether hidden values are the same as another entry's. You never see a "
    "password or secret. Pick the entry to keep and, for each field that differs, the entry whose value should win "
    "(usually the most recently changed, the one with a username, or the one whose websites cover the others). "
    "Answer with JSON only: {\"keep\": <entry number>, \"fields\": {\"<field name>\": <entry number>}, \"reason\": "
    "\"<one or two short sentences>\"}.";

inline constexpr std::string_view kPickTwoToTen = "Pick 2 to 10 entries.";
inline constexpr std::string_view kAssistEntryGone = "An entry is gone.";
inline constexpr std::string_view kAssistNeedsServer = "Suggestions need a Telvar server. Connect this Mac to one first.";
inline constexpr std::string_view kAssistChanged = "The entries changed since the request was shown. Look at it again.";
inline constexpr std::string_view kAssistNeedsNewer = "Suggestions need a newer Telvar on this Mac and on the server.";
inline constexpr std::string_view kAssistNoSuggestion = "The model did not answer with a suggestion.";
inline constexpr std::string_view kAssistUnreadable = "The model's answer could not be read.";
inline constexpr std::string_view kAssistOutsideList = "The model picked an entry that is not in the list.";

// The prompt for the entries, in the order of the ids.
std::expected<std::string, std::string> build_assist_prompt(const state::UnlockedVault& v, std::string_view vault,
                                                            const std::vector<std::string>& ids);
// {"system", "prompt"}.
std::expected<Json, std::string> build_assist_preview(std::string_view vault, const std::vector<std::string>& ids);
// {"keep", "picks", "reason", "model"}.
std::expected<Json, std::string> send_assist_request(std::string_view vault, const std::vector<std::string>& ids,
                                                     std::string_view shown);
// The suggestion read from the server's reply (steps after the request).
std::expected<Json, std::string> read_assist_reply(const Json& reply, const std::vector<std::string>& ids);

}  // namespace vault::items
