/*
 * Builds the JSON error objects for the window, adding a short code only for the error kinds it
 * acts on.
 */
#include "commands/error_codes.hpp"

#include "vault_core/json.hpp"

namespace app::commands {

std::string_view error_code(vault::state::ErrorCode code) {
  switch (code) {
    case vault::state::ErrorCode::DifferentAccount: return kCodeDifferentAccount;
    case vault::state::ErrorCode::EmbeddedUnavailable: return kCodeEmbeddedUnavailable;
    case vault::state::ErrorCode::Cancelled: return kCodeCancelled;
    // All other codes give an empty view, which error_answer takes as "leave the code out".
    default: return {};
  }
}

// Cancelled with text "x" gives {"code":"cancelled","error":"x"}; Plain gives {"error":"x"}.
// Quoting goes through append_quoted, so quotes in a text cannot break the object.
std::string error_answer(std::string_view text, vault::state::ErrorCode code) {
  std::string out = "{";
  if (const auto window_code = error_code(code); !window_code.empty()) {
    out += "\"code\":";
    vault_core::json::append_quoted(out, window_code);
    out += ",";
  }
  out += "\"error\":";
  vault_core::json::append_quoted(out, text);
  out += "}";
  return out;
}

}  // namespace app::commands
