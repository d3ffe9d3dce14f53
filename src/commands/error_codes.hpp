#pragma once
// Short stable codes beside the error texts the window acts on. The text of
// an answer stays exactly as the command gave it; the window branches on the
// code, never on the words.
#include <string>
#include <string_view>

#include "vault/state/app_error.hpp"

namespace app::commands {

inline constexpr std::string_view kCodeDifferentAccount = "different-account";
inline constexpr std::string_view kCodeEmbeddedUnavailable = "embedded-unavailable";
inline constexpr std::string_view kCodeCancelled = "cancelled";

// The window's code of an error's code, or empty when the window has nothing
// particular to do.
std::string_view error_code(vault::state::ErrorCode code);

// The JSON object {"error": text} with "code" beside it when the error has one.
std::string error_answer(std::string_view text, vault::state::ErrorCode code);

}  // namespace app::commands
