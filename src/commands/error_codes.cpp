#include "commands/error_codes.hpp"

#include <array>
#include <utility>

#include "vault/account/unlock.hpp"
#include "vault/sync/server_account.hpp"
#include "vault_core/json.hpp"
#include "vault_native/error.hpp"

namespace app::commands {

std::string_view error_code(std::string_view text) {
  static const std::string cancelled = vault_native::Error::cancelled().text();
  const std::array<std::pair<std::string_view, std::string_view>, 3> known{{
      {vault::kDifferentAccount, kCodeDifferentAccount},
      {vault::kEmbeddedUnavailable, kCodeEmbeddedUnavailable},
      {cancelled, kCodeCancelled},
  }};
  for (const auto& [known_text, code] : known) {
    if (text == known_text) return code;
  }
  return {};
}

std::string error_answer(std::string_view text) {
  std::string out = "{";
  if (const auto code = error_code(text); !code.empty()) {
    out += "\"code\":";
    vault_core::json::append_quoted(out, code);
    out += ",";
  }
  out += "\"error\":";
  vault_core::json::append_quoted(out, text);
  out += "}";
  return out;
}

}  // namespace app::commands
