#pragma once
// Short stable codes beside the error texts the window acts on. The text of
// an answer stays exactly as the command gave it; the window branches on the
// code, never on the words.
#include <string>
#include <string_view>

namespace app::commands {

inline constexpr std::string_view kCodeDifferentAccount = "different-account";
inline constexpr std::string_view kCodeEmbeddedUnavailable = "embedded-unavailable";
inline constexpr std::string_view kCodeCancelled = "cancelled";

// The code of an error text, or empty when the window has nothing particular to do.
std::string_view error_code(std::string_view text);

// The JSON object {"error": text} with "code" beside it when the text has one.
std::string error_answer(std::string_view text);

}  // namespace app::commands
